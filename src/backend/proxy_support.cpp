/*
 * Carries one back-end request from a command to its reply: a Link supplies the session and the
 * token source, `send` performs the request on the blocking pool, and `call` turns the outcome
 * into a record or a Failure by the caller's rules. Nothing here attaches a token to a request, so
 * a caller that needs one asks `access_token` first and sets it before sending.
 */
#include "backend/proxy_support.hpp"

#include "build_config.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8_stream.hpp"
#include "cmd/commands.hpp"
#include "config/backend.hpp"

namespace tulor::backend {

Link link_of(const app::Services& services) { return Link{services.auth, services.tokens}; }

awaitable<TokenResult> access_token(Link link_arg) {
  const Link link = std::move(link_arg);
  if (link.tokens) co_return co_await link.tokens();
  co_return co_await link.auth->get_access_token();
}

awaitable<Exchange> send(Link link, http::Request req) {
  const std::shared_ptr<http::Client> client = link.auth->shared_http_client();
  // The job co-owns the client and the request, so both stay alive on the pool thread
  // independently of this coroutine's frame.
  auto shared = std::make_shared<const http::Request>(std::move(req));
  auto job = [client, shared] { return http::exchange_of(client->perform(*shared)); };
  co_return co_await rt::run_blocking(std::move(job));
}

awaitable<Result<OJson, Failure>> call(Link link_arg, http::Request req_arg, ReplyRules rules) {
  const Link link = std::move(link_arg);  // locals: never pass on a coroutine parameter
  http::Request req = std::move(req_arg);
  const Exchange ex = co_await send(link, std::move(req));
  co_return read_reply(ex, rules);
}

cmd::AsyncBody with_link(Link link, LinkBody body) {
  return [link = std::move(link), body](cmd::CallContext ctx, cmd::Args args) {
    return body(link, std::move(ctx), std::move(args));
  };
}

std::string backend_base() { return std::string(text::trim_trailing_slashes(config::resolve_backend_url())); }

// For text a decoder has already refused: the last return is reached by elimination, not by a
// check. "QQ=A" gives symbol 65 at offset 3, "QUI" the length error, and "Q===" the padding error.
std::string base64_fault(std::string_view t) {
  auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  const auto first_pad = t.find('=');
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '=') continue;
    if (!in_alphabet(c) || (first_pad != std::string_view::npos && i > first_pad))
      return "invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(i) + ".";
  }
  if (t.size() % 4 != 0) return "invalid input length.";
  if (first_pad != std::string_view::npos && (t.size() - first_pad > 2)) return "invalid padding.";
  return "invalid last symbol (non-zero trailing bits).";
}

void set_json_body(http::Request& req, const std::optional<Json>& body) {
  // Returning here also leaves out the Content-Type header.
  if (!body || body->is_null()) return;
  req.body = json::dump(*body);
  req.headers.emplace_back("Content-Type", "application/json");
}

}  // namespace tulor::backend
