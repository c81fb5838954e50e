/*
 * Supplies bearer tokens, runs requests on the blocking pool and turns the finished exchange into
 * JSON or an error text. A replaceable provider, shared by the whole process, takes precedence
 * over the built-in token source. The rest are small helpers for base URLs, the window check,
 * base64 error texts and JSON bodies.
 */
#include "home_commands/proxy_support.hpp"

#include <mutex>

#include "build_config.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8_stream.hpp"
#include "lib/commands.hpp"
#include "lib/startup.hpp"

namespace tulor::svc {

namespace {
// Guards g_provider, which may be replaced while commands are asking for tokens.
std::mutex g_provider_mutex;
TokenProvider g_provider;
}  // namespace

void set_token_provider(TokenProvider provider) {
  std::lock_guard lock(g_provider_mutex);
  g_provider = std::move(provider);
}

awaitable<TokenResult> access_token() {
  TokenProvider p;
  {
    std::lock_guard lock(g_provider_mutex);
    // Copied so that the lock is released before co_await; a mutex held across a suspension could
    // block other threads or be unlocked on the wrong one.
    p = g_provider;
  }
  if (p) co_return co_await p();
  co_return co_await auth::get_access_token();
}

std::string token_error_message(const auth::TokenError& e) {
  // A rejection's own message is shown as it is; for a transient failure the detail goes to the
  // log and the user gets a general text.
  if (e.kind == auth::TokenError::Kind::Rejected) return e.message;
  log::warn(log::kLib, "transient token failure (UI: сервер недоступен): " + e.message);
  return "Сервер временно недоступен. Попробуйте ещё раз.";
}

namespace {
Exchange exchange_blocking(const http::Request& req) {
  Exchange ex;
  // Tells a failure before the status line (send_error) from one while reading the body
  // (body_error), which keeps the status and the pieces received so far.
  bool got_status = false;
  http::StreamHooks hooks;
  hooks.on_headers = [&](long status, const http::Headers&) {
    got_status = true;
    ex.status = status;
    return true;
  };
  hooks.on_data = [&](std::string_view piece) {
    ex.body.append(piece);
    return true;
  };
  auto r = auth::http_client().perform(req, &hooks);
  if (r) {
    ex.status = r->status;
  } else if (got_status) {
    ex.body_error = r.error();
  } else {
    ex.send_error = r.error();
  }
  return ex;
}
}  // namespace

awaitable<Exchange> send(http::Request req) {
  // The job shares ownership of the request, so copying the job does not copy the body, and the
  // request lives as long as the job.
  auto shared = std::make_shared<const http::Request>(std::move(req));
  auto job = [shared] { return exchange_blocking(*shared); };
  co_return co_await rt::run_blocking(std::move(job));
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, so the input must be valid UTF-8. The clamp below covers a
    // last character that claims more bytes than are left.
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    i += len;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

ProxyReply read_json_reply(const Exchange& ex) {
  // Check send_error before calling: an unsent exchange has status 0 and would read as "HTTP 0: ".
  if (ex.status == 204) return OJson(nullptr);
  if (ex.status >= 200 && ex.status <= 299) {
    if (ex.body_error) return unexpected("read body: " + http::error_text(*ex.body_error));
    if (ex.body.empty()) return OJson(nullptr);
    try {
      return json::parse_ordered(ex.body);
    } catch (const std::exception& e) {
      return unexpected(std::string("parse JSON: ") + e.what());
    }
  }
  const std::string body = ex.body_error ? std::string() : text::utf8_lossy(ex.body);
  return unexpected("HTTP " + std::to_string(ex.status) + ": " + first_chars(body, 500));
}

std::string resolve_kesta_api_base() {
  std::string base = build::kSiteUrl;
  if (auto v = env::get("TULOR_KESTA_API_BASE"); v && !text::trim(*v).empty()) base = *v;
  return std::string(text::trim_trailing_slashes(base));
}

std::string backend_base() { return std::string(text::trim_trailing_slashes(resolve_backend_url())); }

void require_home_window(std::string_view window) {
  if (window != "home") throw cmd::CommandError(cmd::kHomeOnlyH);
}

std::string base64_fault(std::string_view t) {
  auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  const auto first_pad = t.find('=');
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '=') continue;
    // Anything but "=" after the first "=" is a fault too: "AB=C" gives symbol 67 at offset 3.
    if (!in_alphabet(c) || (first_pad != std::string_view::npos && i > first_pad))
      return "invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(i) + ".";
  }
  if (t.size() % 4 != 0) return "invalid input length.";
  // At most two "=" may end the text: "A===" has a valid length but three of them.
  if (first_pad != std::string_view::npos && (t.size() - first_pad > 2)) return "invalid padding.";
  // Reached by elimination, so call this only for text that strict decoding has already refused.
  return "invalid last symbol (non-zero trailing bits).";
}

void set_json_body(http::Request& req, const std::optional<Json>& body) {
  if (!body || body->is_null()) return;
  req.body = json::dump(*body);
  req.headers.emplace_back("Content-Type", "application/json");
}

}  // namespace tulor::svc
