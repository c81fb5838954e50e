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

namespace {
Exchange exchange_blocking(http::Client& client, const http::Request& req) {
  Exchange ex;
  ex.raw = client.perform(req);
  if (ex.raw) {
    ex.status = ex.raw->status;
  } else if (ex.raw.error().status != 0) {
    ex.status = ex.raw.error().status;  // the reply came, its body broke off
    ex.body_error = ex.raw.error();
  } else {
    ex.send_error = ex.raw.error();
  }
  return ex;
}
}  // namespace

awaitable<Exchange> send(Link link, http::Request req) {
  const std::shared_ptr<http::Client> client = link.auth->shared_http_client();
  auto shared = std::make_shared<const http::Request>(std::move(req));
  auto job = [client, shared] { return exchange_blocking(*client, *shared); };
  co_return co_await rt::run_blocking(std::move(job));
}

Result<OJson, Failure> read_reply(const Exchange& ex, const ReplyRules& rules) {
  if (!ex.sent()) {
    const http::Error& e = *ex.send_error;
    return unexpected(Failure{rules.not_sent ? rules.not_sent(e) : "network: " + http::error_text(e), false});
  }
  const bool ok = ex.status >= 200 && ex.status <= 299;
  if (!ok && rules.refused) return unexpected(Failure{rules.refused(ex)});
  if (ok && rules.ignore_body) return OJson(nullptr);
  if (ok && rules.record) {
    if (ex.body_error) return unexpected(Failure{rules.unreadable + http::error_text(*ex.body_error)});
    try {
      return rules.record(json::parse(ex.body()));
    } catch (const std::exception& e) {
      return unexpected(Failure{rules.unreadable + std::string(e.what())});
    }
  }
  auto reply = http::read_json_reply<OJson>(ex.raw);
  if (!reply) return unexpected(Failure{reply.error()});
  return std::move(*reply);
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

const std::string& Exchange::body() const {
  static const std::string empty;
  return raw ? raw->body : empty;
}

std::string backend_base() { return std::string(text::trim_trailing_slashes(config::resolve_backend_url())); }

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
  if (!body || body->is_null()) return;
  req.body = json::dump(*body);
  req.headers.emplace_back("Content-Type", "application/json");
}

}  // namespace tulor::backend
