/*
 * Carries out the commands that show, hide and switch between the overlay window "main" and the
 * "home" window, and answers queries about the meeting, version and session. The handlers share
 * the meeting record in the application state: the current meeting id, the pending start and the
 * parked flag. Its lock is held for short reads and writes and released before any window call.
 * open_overlay claims the meeting, stores a pending start and emits "start-meeting";
 * take_pending_autostart then hands that start out once. Failures reach the caller as
 * CommandError, or are logged where the command can still go on.
 */
#include "windows/window_commands.hpp"

#include "app/services.hpp"

#include <cmath>

#include "core/log.hpp"
#include "config/app_config.hpp"
#include "cmd/commands.hpp"
#include "home/home_window.hpp"
#include "stealth/stealth.hpp"

namespace tulor::windows {

constexpr std::string_view kTarget = "tulor_assistant_lib::windows";

// Widths are subtracted as signed numbers so that a window wider than the monitor gives a negative
// difference, which is clamped to the monitor's left edge. With a monitor at x 1920, width 1920
// and scale 1.5, and a window 800 wide, the difference is 1120, so x is 1920 + 560 = 2480 and y is
// 24 below the monitor's top.
std::pair<int, int> top_center(const shell::Monitor& m, const shell::Size& s) {
  const std::int32_t diff = static_cast<std::int32_t>(m.width) - static_cast<std::int32_t>(s.width);
  const int x = m.x + std::max<std::int32_t>(0, diff / 2);
  const int y = m.y + static_cast<int>(std::trunc(m.scale * 16.0));
  return {x, y};
}

namespace {

using cmd::ArgType;
using cmd::CommandError;

// Commands are registered even with a null shell; the absence is reported here, when one of them
// needs a window.
shell::Shell& sh(shell::Shell* s) {
  if (!s) throw CommandError("the shell is not running");
  return *s;
}

app::AppStatePtr need_state(const cmd::CallContext& ctx) {
  if (!ctx.state) throw CommandError("state not managed");
  return ctx.state;
}

// Only checks the record and discards the values. open_overlay reads the same two fields again, so
// both places must change together.
void decode_resume(const Json& v) {
  (void)json::required<std::uint64_t>(v, "elapsedSec");
  (void)json::required<std::uint64_t>(v, "capSeconds");
}

// An overlay parked off screen comes back to its place.
void unpark_overlay(app::AppState& state, shell::Window& main) {
  // The flag is read and cleared under one lock, but the window is moved after the lock is
  // released.
  bool was_parked = false;
  {
    auto f = state.meeting.lock();
    was_parked = f->overlay_parked;
    f->overlay_parked = false;
  }
  if (!was_parked) return;
  if (auto r = main.set_position(kParkedX, kParkedY); !r) {
    log::warn(kTarget, "open_overlay: возврат позиции из парковки не прошёл — откат parked=true", {{"error", r.error()}});
    // Raising the flag again lets the next open_overlay retry the move.
    state.meeting.lock()->overlay_parked = true;
  }
}

// During a meeting the overlay sits at the top centre of its monitor.
void place_at_top_center(app::AppState& state, shell::Shell& s, shell::Window& main) {
  // The overlay's current monitor is preferred; the primary one is used when the lookup fails or
  // finds none.
  std::optional<shell::Monitor> mon;
  if (auto m = main.current_monitor(); m && *m) mon = **m;
  if (!mon)
    if (auto p = s.primary_monitor(); p && *p) mon = **p;
  auto size = main.outer_size();
  if (!mon || !size) {
    log::warn(kTarget, "open_overlay: top-center пропущен — монитор/размер не получены (non-fatal)");
    return;
  }
  auto [x, y] = top_center(*mon, *size);
  // A successful move proves the overlay is on screen, so the parked flag is cleared even if
  // unpark_overlay has just failed and raised it again.
  if (auto r = main.set_position(x, y); r)
    state.meeting.lock()->overlay_parked = false;
  else
    log::warn(kTarget, "open_overlay: top-center не применился (non-fatal)", {{"error", r.error()}});
}

OJson open_overlay(rt::Runtime& runtime, shell::Shell* shp, cmd::CallContext& ctx, const cmd::Args& args) {
  auto state = need_state(ctx);
  auto meeting_id = args.opt<std::string>("meetingId");
  // Without a resume argument the default record is still stored, so a fresh start also leaves
  // something for take_pending_autostart.
  app::ResumeCtx pending;
  if (args.has("resume")) {
    const Json& r = args.values.at("resume");
    pending.elapsedSec = json::required<std::uint64_t>(r, "elapsedSec");
    pending.capSeconds = json::required<std::uint64_t>(r, "capSeconds");
  }

  // Steps 1-2: claim the slot and record the pending start; remember what to roll back.
  std::optional<std::string> old_meeting;
  std::optional<app::ResumeCtx> old_pending;
  bool meeting_current = false;
  // Set only for a new claim. Reopening the meeting that already holds the slot must not switch
  // the tray off on rollback.
  bool claimed_now = false;
  {
    // Check and claim share one lock, so two simultaneous opens cannot both take an empty slot.
    auto f = state->meeting.lock();
    old_meeting = f->current_meeting_id;
    old_pending = f->pending_autostart;
    if (f->current_meeting_id) {
      // With meeting A current, a call for A goes on, while a call for B or without an id is
      // refused before anything has been changed.
      if (!meeting_id || *meeting_id != *f->current_meeting_id) throw CommandError("Сначала завершите текущую встречу");
      f->current_meeting_id = *meeting_id;
      meeting_current = true;
    } else if (meeting_id) {
      f->current_meeting_id = *meeting_id;
      meeting_current = true;
      claimed_now = true;
    }
    // Replaces an earlier start that nobody has taken yet.
    f->pending_autostart = pending;
  }
  if (meeting_current) home::set_tray_recording(runtime, shp, true);

  // A failure before the overlay is on screen gives the slot, the pending start and the tray back:
  // otherwise the meeting stays claimed with no overlay and every later open is refused.
  auto roll_back = [&] {
    {
      auto f = state->meeting.lock();
      f->current_meeting_id = old_meeting;
      f->pending_autostart = old_pending;
    }
    if (claimed_now) home::set_tray_recording(runtime, shp, false);
  };

  auto& s = sh(shp);
  auto main = s.find_window("main");
  if (!main) {
    log::warn(kTarget, "open_overlay: window 'main' missing — recreating from config");
    auto built = s.build_window(config::overlay_window_spec());
    if (!built) {
      roll_back();
      throw CommandError("recreate overlay window 'main': " + built.error());
    }
    main = *built;
    // A newly built window gets the stealth state before it is first shown. Failure is fatal here,
    // and the window is destroyed so that a later open does not find it without that state.
    if (auto r = stealth::apply_stealth(shp, stealth::load_stealth_state()); !r) {
      (void)main->destroy();
      roll_back();
      throw CommandError("recreate overlay: apply_stealth failed: " + r.error());
    }
  }
  // This is the last step that rolls back; once the overlay is shown, later window failures are
  // only logged.
  if (auto r = main->show(); !r) {
    roll_back();
    throw CommandError(r.error());
  }

  // Unparking must come first: during a meeting the top-centre position then overrides it, and
  // without a meeting the unparked position stays.
  unpark_overlay(*state, *main);
  if (meeting_current) place_at_top_center(*state, s, *main);

  (void)main->set_focus();
  if (auto r = stealth::apply_stealth(shp, stealth::load_stealth_state()); !r)
    log::warn(kTarget, "open_overlay: apply_stealth (pre-hide) failed (non-fatal)", {{"error", r.error()}});
  if (auto home = s.find_window("home"))
    if (auto r = home->hide(); !r) log::warn(kTarget, "open_overlay: hide('home') failed", {{"error", r.error()}});
  // Sent after the pending start was stored, so a listener that answers with
  // take_pending_autostart can find it.
  state->events.emit("start-meeting", OJson(nullptr));
  return nullptr;
}

OJson take_pending_autostart(cmd::CallContext& ctx, const cmd::Args&) {
  auto state = need_state(ctx);
  std::optional<app::ResumeCtx> p;
  {
    // Reading and clearing under one lock makes the start single-use: of two calls in a row, the
    // second returns null.
    auto f = state->meeting.lock();
    p = f->pending_autostart;
    f->pending_autostart.reset();
  }
  return p ? p->to_json() : OJson(nullptr);
}

OJson meeting_active(cmd::CallContext& ctx, const cmd::Args&) {
  return need_state(ctx)->meeting.lock()->current_meeting_id.has_value();
}

OJson current_meeting_id(cmd::CallContext& ctx, const cmd::Args&) {
  // The id is copied out, so the lock is gone before the reply is built.
  auto id = need_state(ctx)->meeting.lock()->current_meeting_id;
  return id ? OJson(*id) : OJson(nullptr);
}

OJson show_home_window(shell::Shell* shp, cmd::CallContext&, const cmd::Args&) {
  home::recover_home_window(shp);
  return nullptr;
}

OJson toggle_home_window(shell::Shell* shp, cmd::CallContext& ctx, const cmd::Args&) {
  // A call from the home window itself does nothing, so that window cannot hide itself through
  // this command.
  if (ctx.window == "home") {
    log::warn(kTarget, "toggle_home_window: вызов из home-окна проигнорирован");
    return nullptr;
  }
  auto home = sh(shp).find_window("home");
  if (!home) {
    home::recover_home_window(shp);
    return nullptr;
  }
  // Tested before visibility, because a minimized window can still count as visible and would then
  // be hidden instead of restored.
  if (auto m = home->is_minimized(); m && *m) {
    home::recover_home_window(shp);
    return nullptr;
  }
  // A failed query is treated like a hidden window: home is brought back rather than hidden.
  auto v = home->is_visible();
  if (v && *v) {
    if (auto r = home->hide(); !r) log::warn(kTarget, "toggle_home_window: hide failed", {{"error", r.error()}});
  } else {
    home::recover_home_window(shp);
  }
  return nullptr;
}

// Unlike open_overlay, this neither rebuilds a missing overlay nor stores a pending start nor
// emits "start-meeting"; it only brings the existing window back.
OJson return_to_active_meeting(shell::Shell* shp, cmd::CallContext& ctx, const cmd::Args&) {
  if (!need_state(ctx)->meeting.lock()->current_meeting_id) throw CommandError("Нет активной встречи");
  auto& s = sh(shp);
  auto main = s.find_window("main");
  if (!main) throw CommandError("Окно активной встречи не найдено");
  if (auto r = main->show(); !r) throw CommandError(r.error());
  (void)main->set_focus();
  if (auto r = stealth::apply_stealth(shp, stealth::load_stealth_state()); !r)
    log::warn(kTarget, "return_to_active_meeting: stealth apply failed (non-fatal)", {{"error", r.error()}});
  if (auto home = s.find_window("home"))
    if (auto r = home->hide(); !r) throw CommandError(r.error());
  return nullptr;
}

// The overlay is only hidden and the meeting id stays set, so return_to_active_meeting can show it
// again. Home is brought up even if hiding fails.
OJson close_overlay_window(shell::Shell* shp, cmd::CallContext&, const cmd::Args&) {
  if (auto main = sh(shp).find_window("main"))
    if (auto r = main->hide(); !r) log::warn(kTarget, "close_overlay_window: hide('main') failed", {{"error", r.error()}});
  home::recover_home_window(shp);
  return nullptr;
}

// Finds the window the command came from, by the name in the call context, so the home_* commands
// act on their caller rather than on a fixed window.
shell::WindowPtr caller(shell::Shell* shp, const cmd::CallContext& ctx) {
  auto w = sh(shp).find_window(ctx.window);
  if (!w) throw CommandError("window `" + ctx.window + "` not found");
  return w;
}

OJson home_close(shell::Shell* shp, cmd::CallContext& ctx, const cmd::Args&) {
  auto& s = sh(shp);
  // A missing overlay or a failed visibility query counts as not visible.
  bool main_visible = false;
  if (auto main = s.find_window("main"))
    if (auto v = main->is_visible(); v) main_visible = *v;
  const bool meeting = need_state(ctx)->meeting.lock()->current_meeting_id.has_value();
  // The application exits only with no meeting and no visible overlay. With a meeting running
  // behind a hidden overlay, the calling window is just hidden and the meeting keeps its slot.
  if (!meeting && !main_visible) {
    s.request_exit(0);
    return nullptr;
  }
  if (auto r = caller(shp, ctx)->hide(); !r) throw CommandError(r.error());
  return nullptr;
}

OJson home_minimize(shell::Shell* shp, cmd::CallContext& ctx, const cmd::Args&) {
  if (auto r = caller(shp, ctx)->minimize(); !r) throw CommandError(r.error());
  return nullptr;
}

OJson home_toggle_maximize(shell::Shell* shp, cmd::CallContext& ctx, const cmd::Args&) {
  auto w = caller(shp, ctx);
  auto m = w->is_maximized();
  // If the state cannot be read, the window is taken as not maximized and gets maximized.
  auto r = (m && *m) ? w->unmaximize() : w->maximize();
  if (!r) throw CommandError(r.error());
  return nullptr;
}

OJson home_set_resizable(shell::Shell* shp, cmd::CallContext& ctx, const cmd::Args& args) {
  if (auto r = caller(shp, ctx)->set_resizable(args.get<bool>("resizable")); !r) throw CommandError(r.error());
  return nullptr;
}

OJson get_app_version(cmd::CallContext&, const cmd::Args&) { return config::kVersion; }

// The context is taken by value because a coroutine may outlive the call that started it.
awaitable<OJson> get_session_id(cmd::CallContext ctx, cmd::Args) {
  if (ctx.session_id.empty()) throw CommandError("state not managed for field `session_id` on command `get_session_id`");
  co_return OJson(ctx.session_id);
}

// A body that acts on the windows, given the application's shell.
cmd::SyncBody on_shell(shell::Shell* shp, OJson (*body)(shell::Shell*, cmd::CallContext&, const cmd::Args&)) {
  // Holds the bare shell pointer, so the shell must outlive the command table.
  return [shp, body](cmd::CallContext& ctx, const cmd::Args& args) { return body(shp, ctx, args); };
}

}  // namespace

void add_window_commands(cmd::CommandTable& table, const app::Services& services) {
  // The bodies keep copies of the shell and runtime pointers, not a reference to services, which
  // need not outlive this call.
  shell::Shell* const shp = services.shell;
  table.add(std::vector<cmd::Command>{
      cmd::Command{"open_overlay",
                   {{"meetingId", ArgType::Text, true}, {"resume", ArgType::Record, true, decode_resume}},
                   cmd::SyncBody([shp, runtime = services.runtime](cmd::CallContext& ctx, const cmd::Args& args) {
                     return open_overlay(*runtime, shp, ctx, args);
                   })},
      cmd::Command{"take_pending_autostart", {}, cmd::SyncBody(take_pending_autostart)},
      cmd::Command{"meeting_active", {}, cmd::SyncBody(meeting_active)},
      cmd::Command{"current_meeting_id", {}, cmd::SyncBody(current_meeting_id)},
      cmd::Command{"show_home_window", {}, on_shell(shp, show_home_window)},
      cmd::Command{"toggle_home_window", {}, on_shell(shp, toggle_home_window)},
      cmd::Command{"return_to_active_meeting", {}, on_shell(shp, return_to_active_meeting)},
      cmd::Command{"close_overlay_window", {}, on_shell(shp, close_overlay_window)},
      cmd::Command{"home_close", {}, on_shell(shp, home_close)},
      cmd::Command{"home_minimize", {}, on_shell(shp, home_minimize), cmd::kHomeWindowOperation},
      cmd::Command{"home_toggle_maximize", {}, on_shell(shp, home_toggle_maximize)},
      cmd::Command{"home_set_resizable", {{"resizable", ArgType::Bool}}, on_shell(shp, home_set_resizable),
                   cmd::kHomeWindowOperation},
      cmd::Command{"get_app_version", {}, cmd::SyncBody(get_app_version)},
      cmd::Command{"get_session_id", {}, cmd::AsyncBody(get_session_id)},
  });
}

}  // namespace tulor::windows
