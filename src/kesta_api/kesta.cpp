// The user's profile on the web platform: the record, e-mail verification and the avatar.
#include "kesta_api/kesta.hpp"
#include "core/text.hpp"
#include "home_commands/meetings_proxy.hpp"
#include "kesta_api/api_base.hpp"
#include "home_commands/proxy_support.hpp"
#include "lib/commands.hpp"
#include "lib/services.hpp"

namespace tulor::kesta {

namespace {

constexpr const char* kTooBig = "Файл больше 2 МБ. Выберите картинку поменьше.";
// The largest avatar, 2097152 bytes, encodes to 699051 groups of 4, or 2796204 characters with
// padding, so it fits below this limit. The longest text let through, 2796208 characters, can
// decode to 2097156 bytes, 4 over the maximum, so the decoded size is checked as well.
constexpr std::size_t kMaxBase64Chars = 2796209;  // refused at this length, before decoding
constexpr std::size_t kMaxAvatarBytes = 2097152;

// Sends a prepared request and turns both kinds of failure, a request that was not sent and a
// reply that read_json_reply rejects, into a CommandError. The command coroutines below end here,
// so their callers see either the JSON reply or that one exception type.
awaitable<OJson> answer(svc::Backend backend_arg, http::Request req) {
  const svc::Backend backend = std::move(backend_arg);  // a local: never pass on or capture a coroutine parameter
  auto ex = co_await svc::send(std::move(backend), std::move(req));
  if (!ex.sent()) throw cmd::CommandError("network: " + http::error_text(*ex.send_error));
  auto reply = http::read_json_reply<OJson>(ex.raw);
  if (!reply) throw cmd::CommandError(reply.error());
  co_return std::move(*reply);
}

// Throws when no token is available. The commands await this before they build their request, so
// none goes out without an Authorization header.
awaitable<std::string> token_or_fail(svc::Backend backend_arg) {
  const svc::Backend backend = std::move(backend_arg);  // a local: never pass on or capture a coroutine parameter
  auto token = co_await svc::access_token(std::move(backend));
  if (!token) throw cmd::CommandError(svc::token_error_message(token.error()));
  co_return std::move(*token);
}

awaitable<OJson> kesta_api_request(svc::Backend backend_arg, cmd::CallContext ctx, cmd::Args args) {
  const svc::Backend backend = std::move(backend_arg);  // a local: never pass on or capture a coroutine parameter
  const std::string method = proxy::upper_method(args.get<std::string>("method"));
  const std::string path = args.get<std::string>("path");
  // The user's token goes with the request, so just three method and path pairs pass. The path is
  // compared as a whole: "/api/v1/users/me/" or the same path with a query is refused, and so is
  // DELETE on "/api/v1/users/me".
  const bool allowed = ((method == "GET" || method == "PUT") && path == "/api/v1/users/me") ||
                       (method == "POST" && path == "/api/v1/auth/send-verification");
  if (!allowed) throw cmd::CommandError("path not allowed: " + method + " " + path);
  const std::string token = co_await token_or_fail(backend);
  http::Request req;
  req.method = method;
  // The base carries no trailing slash and the accepted paths start with one, so plain joining
  // gives exactly one slash between them.
  req.url = kesta::resolve_kesta_api_base() + path;
  req.headers.emplace_back("Authorization", "Bearer " + token);
  svc::set_json_body(req, args.opt<Json>("body"));
  co_return co_await answer(backend, std::move(req));
}

// Checks the type, the text length, the decoding and the decoded size, in that order, before
// asking for a token, so a rejected picture causes no request to the platform.
awaitable<OJson> kesta_upload_avatar(svc::Backend backend_arg, cmd::CallContext ctx, cmd::Args args) {
  const svc::Backend backend = std::move(backend_arg);  // a local: never pass on or capture a coroutine parameter
  const std::string mime = args.get<std::string>("mime");
  if (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp")
    throw cmd::CommandError("Подойдёт PNG, JPG или WebP.");
  const std::string data = args.get<std::string>("dataBase64");
  // Tested on the text so that an oversized upload is turned away without allocating its decoded
  // bytes.
  if (data.size() >= kMaxBase64Chars) throw cmd::CommandError(kTooBig);
  std::string bytes;
  if (!text::base64_decode_strict(data, bytes))
    throw cmd::CommandError("файл не прочитался: " + svc::base64_fault(data));
  if (bytes.size() > kMaxAvatarBytes) throw cmd::CommandError(kTooBig);
  const std::string token = co_await token_or_fail(backend);
  http::Request req;
  req.method = "POST";
  req.url = kesta::resolve_kesta_api_base() + "/api/v1/users/me/avatar";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  // The bytes are moved because nothing reads them afterwards; the size check has to stay above
  // this line.
  req.multipart.push_back(http::MultipartPart{"file", std::move(bytes), args.get<std::string>("fileName"), mime});
  co_return co_await answer(backend, std::move(req));
}

// Uses the same address as the upload, with DELETE and no body; the arguments are unnamed because
// the command declares none.
awaitable<OJson> kesta_delete_avatar(svc::Backend backend_arg, cmd::CallContext ctx, cmd::Args) {
  const svc::Backend backend = std::move(backend_arg);  // a local: never pass on or capture a coroutine parameter
  const std::string token = co_await token_or_fail(backend);
  http::Request req;
  req.method = "DELETE";
  req.url = kesta::resolve_kesta_api_base() + "/api/v1/users/me/avatar";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  co_return co_await answer(backend, std::move(req));
}

}  // namespace

void add_kesta_commands(cmd::CommandTable& table, const app::Services& services) {
  // The names and argument keys here must match the strings the handlers read from args. The
  // trailing true marks "body" as optional, so a GET can leave it out.
  table.add(std::vector<cmd::Command>{
      cmd::Command{"kesta_api_request",
                   {{"method", cmd::ArgType::Text}, {"path", cmd::ArgType::Text}, {"body", cmd::ArgType::Json, true}},
                   svc::with_backend(services.backend(), kesta_api_request), cmd::kHomeOnly},
      cmd::Command{"kesta_upload_avatar",
                   {{"fileName", cmd::ArgType::Text}, {"mime", cmd::ArgType::Text}, {"dataBase64", cmd::ArgType::Text}},
                   svc::with_backend(services.backend(), kesta_upload_avatar), cmd::kHomeOnly},
      cmd::Command{"kesta_delete_avatar", {}, svc::with_backend(services.backend(), kesta_delete_avatar), cmd::kHomeOnly},
  });
}

}  // namespace tulor::kesta
