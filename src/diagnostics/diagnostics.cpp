/*
 * Checks whether the back end answers, reports which settings are in effect, and sends early
 * requests to the back-end and sign-in hosts. The two prewarm functions share get_headers_only()
 * and leave their outcome in the log alone. The two commands return JSON instead: test_backend
 * sends through the back-end link and describes a failure as data, and get_diagnostics tells where
 * each setting came from. Of the app secret it gives only the presence and the source, not the
 * value.
 */
#include "diagnostics/diagnostics.hpp"

#include <chrono>

#include "audio/vad.hpp"
#include "build_config.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8_stream.hpp"
#include "backend/proxy_support.hpp"
#include "cmd/commands.hpp"
#include "app/services.hpp"
#include "config/backend.hpp"
#include "core/log_texts.hpp"

namespace tulor::diagnostics {

namespace {

constexpr std::string_view kTarget = "tulor_assistant_lib::diagnostics";
using Clock = std::chrono::steady_clock;


std::string health_url() { return backend::backend_base() + "/health"; }

// The failure and its causes, outermost first.
std::string error_chain(const http::Error& e, const std::string& url) {
  // A timeout with the message "x" reads "error sending request for url (U): operation timed out →
  // x"; with an empty message the arrow is left out.
  std::string outer;
  switch (e.kind) {
    case http::Error::Kind::Timeout: outer = "error sending request for url (" + url + "): operation timed out"; break;
    case http::Error::Kind::InvalidUrl: outer = "builder error for url (" + url + ")"; break;
    default: outer = "error sending request for url (" + url + ")"; break;
  }
  return e.message.empty() ? outer : outer + " → " + e.message;
}

// As get_headers_only() returns it, error is set exactly when replied is false; the prewarm
// functions dereference it on that basis.
struct HeadResult {
  bool replied = false;
  long status = 0;
  std::string version;
  std::int64_t elapsed_ms = 0;
  std::optional<http::Error> error;
};

// GET that stops at the reply headers: the body is never read.
awaitable<HeadResult> get_headers_only(std::shared_ptr<http::Client> client_arg, std::string url,
                                       std::chrono::milliseconds limit) {
  const std::shared_ptr<http::Client> client = std::move(client_arg);
  const auto start = Clock::now();
  const std::string target = url;  // a local: coroutine parameters are never init-captured
  // The job owns copies of all it needs, since it runs through run_blocking() outside the
  // coroutine's own body. The hooks may refer to out because perform() is called and finished
  // inside the job.
  auto job = [client, target, limit, start] {
    HeadResult out;
    http::Request req;
    req.url = target;
    req.timeout = limit;
    http::StreamHooks hooks;
    hooks.on_version = [&](std::string_view v) { out.version = std::string(v); };
    // Time and status are taken here because stopping the transfer can make perform() itself
    // report a failure.
    hooks.on_headers = [&](long status, const http::Headers&) {
      out.replied = true;
      out.status = status;
      out.elapsed_ms = rt::ms_since(start);
      return false;  // drop the reply here
    };
    auto r = client->perform(req, &hooks);
    // Reached when the header hook did not run. A successful result still counts as a reply;
    // otherwise its error is kept. Once the hook has run, the value of r is ignored.
    if (!out.replied) {
      if (r) {
        out.replied = true;
        out.status = r->status;
        out.elapsed_ms = rt::ms_since(start);
      } else {
        out.error = r.error();
      }
    }
    return out;
  };
  co_return co_await rt::run_blocking(std::move(job));
}

awaitable<OJson> test_backend(backend::Link link_arg, cmd::CallContext, cmd::Args) {
  const backend::Link link = std::move(link_arg);  // a local: never pass on or capture a coroutine parameter
  const std::string url = health_url();
  const auto start = Clock::now();
  http::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(10);
  auto ex = co_await backend::send(std::move(link), std::move(req));
  Json report = Json::object();
  report["url"] = url;
  // No reply came at all. The failure is returned as an ordinary report with stage "send", so the
  // caller gets the same kind of object either way.
  if (!ex.sent()) {
    report["elapsed_ms"] = rt::ms_since(start);
    report["error"] = error_chain(*ex.send_error, url);
    report["ok"] = false;
    report["stage"] = "send";
    co_return OJson(report);
  }
  // A body that broke off is reported as empty, while the status still decides "ok". Invalid bytes
  // are replaced first because utf8_first_chars() expects valid UTF-8, and it counts 500
  // characters, not bytes.
  const std::string body = ex.body_error ? std::string() : text::utf8_lossy(ex.body());
  report["body"] = std::string(text::utf8_first_chars(body, 500));
  report["elapsed_ms"] = rt::ms_since(start);
  report["ok"] = http::is_success(ex.status);
  report["stage"] = "response";
  report["status"] = ex.status;
  co_return OJson(report);
}

// A variable that is set but not valid UTF-8 counts as not set.
bool set_as_unicode(const char* name) {
  auto v = env::get(name);
  return v && text::is_valid_utf8(*v);
}

awaitable<OJson> get_diagnostics(std::shared_ptr<audio::VadModels> vad) {
  Json d = Json::object();
  d["backend_url"] = config::resolve_backend_url();
  // The || is evaluated before the ?:, so either variable being set gives "runtime_env".
  d["backend_url_source"] =
      set_as_unicode("TULOR_ASSISTANT_BACKEND_URL") || set_as_unicode("VELMORA_BACKEND_URL") ? "runtime_env" : "compile_time";
  d["app_secret_present"] = config::resolve_app_secret().has_value();
  // The first variable that is set decides, and the second is then not looked at. An empty value
  // does not count as a runtime secret, so the choice falls through to the built-in one.
  std::optional<std::string> env_secret;
  if (set_as_unicode("TULOR_ASSISTANT_APP_SECRET")) env_secret = env::get("TULOR_ASSISTANT_APP_SECRET");
  else if (set_as_unicode("VELMORA_APP_SECRET")) env_secret = env::get("VELMORA_APP_SECRET");
  // A built-in secret of nothing but white space counts as missing.
  if (env_secret && !env_secret->empty()) d["app_secret_source"] = "runtime_env";
  else if (!text::trim(build::kAppSecret).empty()) d["app_secret_source"] = "compile_time";
  else d["app_secret_source"] = "missing";
  // Where voice gating's model was found; null when it is missing and gating is off.
  if (auto model = vad->finder.find()) d["vad_model"] = model->string();
  else d["vad_model"] = nullptr;
  co_return OJson(d);
}

}  // namespace

// Returns nothing, so a failure does not reach the caller. The 5 seconds passed here are also
// written out in the timeout message; change both together.
awaitable<void> prewarm_backend(std::shared_ptr<auth::Auth> auth) {
  auto r = co_await get_headers_only(auth->shared_http_client(), health_url(), std::chrono::seconds(5));
  if (r.replied) {
    log::info(kTarget, log::texts::kPrewarmBackendOk,
              {{"status", r.status}, {"elapsed_ms", r.elapsed_ms}, {"version", r.version}});
  } else if (r.error->kind == http::Error::Kind::Timeout) {
    // Reading r.error is valid here because replied was false.
    log::warn(kTarget, "prewarm_backend: timeout 5s (non-fatal — backend cold or unreachable)");
  } else {
    log::warn(kTarget, log::texts::kPrewarmBackendFailed, {{"error", http::error_text(*r.error)}});
  }
}

awaitable<void> prewarm_auth(std::shared_ptr<auth::Auth> auth) {
  // The request carries no token, and any status counts as success, a refusal included: what
  // matters is that the host answered.
  auto r = co_await get_headers_only(auth->shared_http_client(), auth->keycloak_oidc_base() + "/userinfo",
                                     std::chrono::seconds(10));
  if (r.replied) {
    log::debug(kTarget, "prewarm_auth: OK (тёплое соединение к auth-хосту)",
               {{"status", r.status}, {"elapsed_ms", r.elapsed_ms}});
  } else if (r.error->kind == http::Error::Kind::Timeout) {
    // Repeats the limit passed above as text. Unlike prewarm_backend(), failures are logged at
    // debug level only.
    log::debug(kTarget, "prewarm_auth: timeout 10s (non-fatal)");
  } else {
    log::debug(kTarget, "prewarm_auth: request failed (non-fatal)", {{"error", http::error_text(*r.error)}});
  }
}

// The handler for get_diagnostics captures its own shared pointer to the voice models, so it does
// not depend on the services reference after this call returns.
void add_diagnostics_commands(cmd::CommandTable& table, const app::Services& services) {
  table.add(std::vector<cmd::Command>{
      cmd::Command{"test_backend", {}, backend::with_link(backend::link_of(services), test_backend)},
      cmd::Command{"get_diagnostics", {},
                   cmd::AsyncBody([vad = services.vad](
                                      cmd::CallContext, cmd::Args) { return get_diagnostics(vad); })},
  });
}

}  // namespace tulor::diagnostics
