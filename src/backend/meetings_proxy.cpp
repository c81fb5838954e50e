/*
 * Passes requests from the application's windows on to the back end with the user's access token
 * added, and closes the current meeting. `meetings_api_request` first puts method, path and window
 * through `check_meetings_request`, and fetches a token only for a request that passes.
 * `finish_current_meeting` takes the meeting's id out of the shared state before its first
 * suspension and puts it back when the token or the request fails, so the finish can be tried
 * again. Failures leave both commands as `cmd::CommandError`.
 */
#include "backend/meetings_proxy.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8_stream.hpp"
#include "backend/proxy_support.hpp"
#include "app/app_state.hpp"
#include "cmd/commands.hpp"
#include "events/events.hpp"
#include "app/services.hpp"

namespace tulor::backend {

constexpr std::string_view kTarget = "tulor_assistant_lib::backend";

namespace {

void set_tray_recording(const app::Hooks& hooks, bool recording) {
  if (hooks.set_tray_recording) hooks.set_tray_recording(recording);
}

// The root must end at a path boundary: for "/api/meetings" both "/api/meetings/5" and
// "/api/meetings?limit=5" match, while "/api/meetings2" does not.
bool class_prefix(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (path.size() > root.size() && path.substr(0, root.size()) == root)
    return path[root.size()] == '/' || path[root.size()] == '?';
  return false;
}

// The overlay reads a resumed meeting's history: /api/meetings/{id}/transcript and /turns.
bool is_meeting_history_path(std::string_view path) {
  constexpr std::string_view root = "/api/meetings/";
  if (!text::starts_with(path, root)) return false;
  auto rest = path.substr(root.size());
  const auto slash = rest.find('/');
  // An empty id, or an id with nothing after it, is not a history path.
  if (slash == 0 || slash == std::string_view::npos) return false;
  const auto id = rest.substr(0, slash);
  // A "?" before the slash means the slash belongs to the query: "/api/meetings/7?x=/turns" would
  // otherwise pass as the history of "7?x=".
  if (id.find('?') != std::string_view::npos) return false;
  const auto tail = rest.substr(slash);
  // Compared whole, so a query string or a further segment after the name is refused as well.
  return tail == "/transcript" || tail == "/turns";
}

// Writes one to three bytes, enough for code points up to 0xFFFF; `upper_method` copies four-byte
// characters itself and does not send them here. Я (0x42F) becomes D0 AF.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::uint32_t upper_cp(std::uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  // Latin-1 small letters lie 32 above their capitals; 0xF7 is the division sign and has no
  // capital.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  // The capital of ÿ lies outside Latin-1, so the fixed distance does not work for it.
  if (c == 0xFF) return 0x178;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  // The second row of small Cyrillic letters lies 80 above its capitals: ё (0x451) becomes Ё
  // (0x401).
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

}  // namespace

// Brings the method to one spelling, "get" to "GET", because the checks that follow compare it
// exactly. Letters outside the ranges of `upper_cp` stay as they are.
std::string upper_method(std::string_view method) {
  std::string out;
  if (!text::is_valid_utf8(method)) {
    // Text that is not valid UTF-8 gets only its ASCII letters raised. The decoder below reads the
    // following bytes without looking at the length, which holds only for valid text.
    for (char c : method) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return out;
  }
  for (std::size_t i = 0; i < method.size();) {
    const auto b = static_cast<unsigned char>(method[i]);
    std::uint32_t cp;
    std::size_t len;
    if (b < 0x80) { cp = b; len = 1; }
    else if (b < 0xE0) { cp = ((b & 0x1F) << 6) | (method[i + 1] & 0x3F); len = 2; }
    else if (b < 0xF0) { cp = ((b & 0x0F) << 12) | ((method[i + 1] & 0x3F) << 6) | (method[i + 2] & 0x3F); len = 3; }
    else { out.append(method.substr(i, 4)); i += 4; continue; }
    if (cp == 0xDF) {  // ß has no single upper-case letter
      out += "SS";
    } else {
      put_utf8(out, upper_cp(cp));
    }
    i += len;
  }
  return out;
}

// Returns the text of the refusal, or nothing when the request may go out. `method` must already
// be in upper case. The checks run from the path's characters to its class, and the window comes
// last.
std::optional<std::string> check_meetings_request(std::string_view method, std::string_view path,
                                                  std::string_view window) {
  // Characters that would change what the request line says are refused outright.
  for (const char ch : path) {
    // Without the cast, bytes from 0x80 up would be negative where `char` is signed and would be
    // refused as control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == ' ' || c == '#')
      return std::string("path contains forbidden characters (control characters, spaces or \"#\")");
  }
  // Only the part before "?" is searched, so dots in a query value do no harm; with no "?" the
  // whole path is taken.
  const std::string_view path_part = path.substr(0, path.find('?'));
  // Lower-casing catches "%2E" as well as "%2e". A single encoded dot is enough for a refusal, so
  // mixed forms such as ".%2e" are covered too.
  if (path_part.find("..") != std::string_view::npos ||
      text::to_lower(path_part).find("%2e") != std::string::npos)
    return "path traversal not allowed: " + std::string(path);

  const bool meetings = class_prefix(path, "/api/meetings");
  const bool profiles = class_prefix(path, "/api/profiles");
  // The legal endpoints are matched whole, so a query string makes them unknown paths.
  const bool legal = path == "/api/v1/legal/current-version" || path == "/api/v1/legal/my-consents" ||
                     path == "/api/v1/legal/accept";
  if (!meetings && !profiles && !legal) {
    const bool account_root = path == "/api/account" || text::starts_with(path, "/api/account/");
    if (!account_root)
      return "path must be /api/meetings(/…), /api/profiles(/…), /api/account(/…) or a whitelisted "
             "/api/v1/legal endpoint, got: " + std::string(path);
    // Account paths are allowed only in these pairs of method and path. Apart from the session id
    // after the last slash, each is matched exactly: GET "/api/account/usage" passes, the same
    // with a query does not.
    const bool row = (method == "GET" && (path == "/api/account/usage" || path == "/api/account/sessions")) ||
                     (method == "POST" && path == "/api/account/sessions/revoke-others") ||
                     (method == "DELETE" && (path == "/api/account" || text::starts_with(path, "/api/account/sessions/")));
    if (!row) return "method " + std::string(method) + " not allowed for " + std::string(path);
  }
  // Profiles are open to every window and the rest belongs to "home". The one exception lets
  // "main" read a meeting's history, with GET only.
  if (!profiles && window != "home") {
    const bool history_read = window == "main" && method == "GET" && is_meeting_history_path(path);
    if (!history_read) return std::string(cmd::kHomeOnly.refusal);
  }
  return std::nullopt;
}

namespace {

awaitable<OJson> meetings_api_request(backend::Link link_arg, cmd::CallContext ctx, cmd::Args args) {
  const backend::Link link = std::move(link_arg);  // a local: never pass on or capture a coroutine parameter
  const std::string method = upper_method(args.get<std::string>("method"));
  const std::string path = args.get<std::string>("path");
  // Comes before the token, so a refused request cannot set off a token renewal.
  if (auto err = check_meetings_request(method, path, ctx.window)) throw cmd::CommandError(*err);

  auto token = co_await backend::access_token(link);
  if (!token) throw cmd::CommandError(backend::token_error_message(token.error()));

  http::Request req;
  req.url = backend::backend_base() + path;
  // Needed besides the path check, which ties methods down only for account paths: "PUT" on
  // "/api/profiles" gets through there and stops here.
  if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE")
    throw cmd::CommandError("unsupported method: " + method);
  req.method = method;
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  backend::set_json_body(req, args.opt<Json>("body"));

  auto reply = co_await backend::call(link, std::move(req));
  if (!reply) throw cmd::CommandError(reply.error().text);
  co_return std::move(*reply);
}

// A meeting the back end no longer knows (404) is finished too; the reply's body is not read.
std::string finish_refused(const backend::Exchange& ex) {
  // A body that could not be read is left out of the message; otherwise the first 200 characters
  // are quoted after the status.
  const std::string body = ex.body_error ? std::string() : text::utf8_lossy(ex.body());
  return "HTTP " + std::to_string(ex.status) + ": " + std::string(text::utf8_first_chars(body, 200));
}
constexpr backend::ReplyRules kFinishReply{.refused = finish_refused, .ignore_body = true, .also_done = 404};

void put_back(const app::AppStatePtr& state, const std::string& id) {
  // A new meeting may have started while the request was under way; its id must not be overwritten
  // by the old one.
  auto g = state->meeting.lock();
  if (!g->current_meeting_id) g->current_meeting_id = id;
}

awaitable<OJson> finish_current_meeting(backend::Link link_arg, app::Hooks hooks_arg, cmd::CallContext ctx,
                                        cmd::Args args) {
  const backend::Link link = std::move(link_arg);  // a local: never pass on or capture a coroutine parameter
  const app::Hooks hooks = std::move(hooks_arg);
  std::optional<std::string> id;
  {
    // Taking the id under the lock makes a second call during the request find none and return
    // null, so a meeting is not finished twice at once. The block ends the lock before the first
    // `co_await`.
    auto g = ctx.state->meeting.lock();
    id = std::move(g->current_meeting_id);
    // A moved-from optional still holds a value; without the reset the state would seem to have a
    // meeting with an emptied id.
    g->current_meeting_id.reset();
  }
  if (!id) co_return OJson(nullptr);

  // Done before the network is tried, so the tray does not wait for the back end.
  set_tray_recording(hooks, false);

  auto token = co_await backend::access_token(link);
  if (!token) {
    put_back(ctx.state, *id);
    throw cmd::CommandError(backend::token_error_message(token.error()));
  }

  http::Request req;
  req.method = "PATCH";
  // Percent-encoded: an id holding "/", "?" or "#" must not move a request that carries the token.
  req.url = backend::backend_base() + "/api/meetings/" + text::url_encode(*id) + "/finish";
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  // Without a duration the request goes out with no body. The argument is spelled "durationSec",
  // the back end's field "duration_sec".
  if (auto d = args.opt<std::uint32_t>("durationSec")) {
    backend::set_json_body(req, Json{{"duration_sec", *d}});
  }

  auto reply = co_await backend::call(link, std::move(req), kFinishReply);
  if (!reply) {
    put_back(ctx.state, *id);
    throw cmd::CommandError(reply.error().text);
  }
  // The back end has already finished the meeting here, so a failing event is only logged; passing
  // it on would report a finished meeting as failed.
  try {
    ctx.state->events.emit("open-meeting", OJson(*id));
  } catch (const std::exception& e) {
    log::warn(kTarget, "finish_current_meeting: emit('open-meeting') failed", {{"error", e.what()}});
  }
  co_return OJson(nullptr);
}

}  // namespace

void add_meetings_proxy_commands(cmd::CommandTable& table, const app::Services& services) {
  // Link and hooks are captured by value, since the command runs long after `services`, a
  // reference, may have gone.
  auto finish = [link = backend::link_of(services), hooks = services.hooks](cmd::CallContext ctx, cmd::Args args) {
    return finish_current_meeting(link, hooks, std::move(ctx), std::move(args));
  };
  // The argument names given here must be the ones the command bodies ask `args` for.
  table.add(std::vector<cmd::Command>{
      cmd::Command{"meetings_api_request",
                   {{"method", cmd::ArgType::Text}, {"path", cmd::ArgType::Text}, {"body", cmd::ArgType::Json, true}},
                   backend::with_link(backend::link_of(services), meetings_api_request)},
      cmd::Command{"finish_current_meeting", {{"durationSec", cmd::ArgType::U32, true}},
                   cmd::AsyncBody(finish)},
  });
}

}  // namespace tulor::backend
