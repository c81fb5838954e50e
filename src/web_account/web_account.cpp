// The user's profile on the web platform: the record, e-mail verification and the avatar.
#include "web_account/web_account.hpp"
#include "core/text.hpp"
#include "backend/meetings_proxy.hpp"
#include "config/backend.hpp"
#include "backend/proxy_support.hpp"
#include "cmd/commands.hpp"
#include "app/services.hpp"

namespace tulor::web_account {

namespace {

constexpr const char* kTooBig = "Файл больше 2 МБ. Выберите картинку поменьше.";
// A file of exactly 2097152 bytes encodes to 699051 groups of four, 2796204 characters, which is
// under this limit. It is only a cheap first cut: 2097153 bytes also give 2796204 characters, so
// the decoded size has to be checked as well.
constexpr std::size_t kMaxBase64Chars = 2796209;  // refused at this length, before decoding
constexpr std::size_t kMaxAvatarBytes = 2097152;

// Turns a failed reply into a CommandError carrying the reply's error text, so the handlers below
// need no error branch of their own.
awaitable<OJson> answer(backend::Link link_arg, http::Request req) {
  const backend::Link link = std::move(link_arg);  // a local: never pass on or capture a coroutine parameter
  auto reply = co_await backend::call(link, std::move(req));
  if (!reply) throw cmd::CommandError(reply.error().text);
  co_return std::move(*reply);
}

// A token error ends the command here as a CommandError, so a handler that gets past this call has
// a token for its header.
awaitable<std::string> token_or_fail(backend::Link link_arg) {
  const backend::Link link = std::move(link_arg);  // a local: never pass on or capture a coroutine parameter
  auto token = co_await backend::access_token(std::move(link));
  if (!token) throw cmd::CommandError(backend::token_error_message(token.error()));
  co_return std::move(*token);
}

awaitable<OJson> kesta_api_request(backend::Link link_arg, cmd::CallContext ctx, cmd::Args args) {
  const backend::Link link = std::move(link_arg);  // a local: never pass on or capture a coroutine parameter
  const std::string method = backend::upper_method(args.get<std::string>("method"));
  const std::string path = args.get<std::string>("path");
  // Method and path are compared whole, so a query string or a trailing slash is refused: GET
  // /api/v1/users/me passes, GET /api/v1/users/me/ does not. The test comes before a token is
  // requested.
  const bool allowed = ((method == "GET" || method == "PUT") && path == "/api/v1/users/me") ||
                       (method == "POST" && path == "/api/v1/auth/send-verification");
  if (!allowed) throw cmd::CommandError("path not allowed: " + method + " " + path);
  const std::string token = co_await token_or_fail(link);
  http::Request req;
  req.method = method;
  req.url = config::web_api_base() + path;
  req.headers.emplace_back("Authorization", "Bearer " + token);
  backend::set_json_body(req, args.opt<Json>("body"));
  co_return co_await answer(link, std::move(req));
}

awaitable<OJson> kesta_upload_avatar(backend::Link link_arg, cmd::CallContext ctx, cmd::Args args) {
  const backend::Link link = std::move(link_arg);  // a local: never pass on or capture a coroutine parameter
  const std::string mime = args.get<std::string>("mime");
  // Exact match only: image/jpeg passes, image/jpg is refused.
  if (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp")
    throw cmd::CommandError("Подойдёт PNG, JPG или WebP.");
  const std::string data = args.get<std::string>("dataBase64");
  if (data.size() >= kMaxBase64Chars) throw cmd::CommandError(kTooBig);
  std::string bytes;
  if (!text::base64_decode_strict(data, bytes))
    throw cmd::CommandError("файл не прочитался: " + backend::base64_fault(data));
  if (bytes.size() > kMaxAvatarBytes) throw cmd::CommandError(kTooBig);
  // The token is requested only once the file has passed the local checks, so a rejected picture
  // costs no token request.
  const std::string token = co_await token_or_fail(link);
  http::Request req;
  req.method = "POST";
  req.url = config::web_api_base() + "/api/v1/users/me/avatar";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  // The decoded bytes are moved into the part, so nothing may read them after this line.
  req.multipart.push_back(http::MultipartPart{"file", std::move(bytes), args.get<std::string>("fileName"), mime});
  co_return co_await answer(link, std::move(req));
}

// Uses the same address as the upload; the method tells the two apart, and no body is set.
awaitable<OJson> kesta_delete_avatar(backend::Link link_arg, cmd::CallContext ctx, cmd::Args) {
  const backend::Link link = std::move(link_arg);  // a local: never pass on or capture a coroutine parameter
  const std::string token = co_await token_or_fail(link);
  http::Request req;
  req.method = "DELETE";
  req.url = config::web_api_base() + "/api/v1/users/me/avatar";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  co_return co_await answer(link, std::move(req));
}

}  // namespace

void add_web_account_commands(cmd::CommandTable& table, const app::Services& services) {
  // The link is taken from the services while the table is built and bound into each handler. The
  // arguments declared here must match what the handlers read: body is marked with the extra true
  // because its handler reads it with opt, while the others are read with get.
  table.add(std::vector<cmd::Command>{
      cmd::Command{"kesta_api_request",
                   {{"method", cmd::ArgType::Text}, {"path", cmd::ArgType::Text}, {"body", cmd::ArgType::Json, true}},
                   backend::with_link(backend::link_of(services), kesta_api_request), cmd::kHomeOnly},
      cmd::Command{"kesta_upload_avatar",
                   {{"fileName", cmd::ArgType::Text}, {"mime", cmd::ArgType::Text}, {"dataBase64", cmd::ArgType::Text}},
                   backend::with_link(backend::link_of(services), kesta_upload_avatar), cmd::kHomeOnly},
      cmd::Command{"kesta_delete_avatar", {}, backend::with_link(backend::link_of(services), kesta_delete_avatar), cmd::kHomeOnly},
  });
}

}  // namespace tulor::web_account
