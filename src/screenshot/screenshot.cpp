// One screenshot for an AI answer: the display the user works on, without this application's
// windows, as base64 JPEG.
#include <chrono>

#include "core/log.hpp"
#include "core/text.hpp"
#include "screenshot/screenshot.hpp"
#include "app/app_hooks.hpp"
#include "cmd/commands.hpp"
#include "app/services.hpp"
#include "platform/screen/screen.hpp"

namespace tulor::screenshot {

namespace {

constexpr std::string_view kTarget = "tulor_assistant_lib::screenshot";

// Works in three hops: asks the main thread for the application's own windows, captures and
// encodes in a blocking job, then turns the JPEG into base64 for the caller. A failed capture
// reaches the caller as a CommandError that carries the error category.
awaitable<OJson> capture_screen_base64(screen::SourceFactory make_source_arg, app::Hooks hooks_arg) {
  const app::Hooks hooks = std::move(hooks_arg);
  const screen::SourceFactory make_source = std::move(make_source_arg);  // captured below: a local
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return rt::ms_since(start); };
  std::vector<unsigned long> own;
  if (hooks.own_native_windows) {
    auto own_windows = [hook = hooks.own_native_windows] {
      return hook ? hook() : std::vector<unsigned long>{};
    };
    // The list must be ready before the job below is built, because the job copies it. Without the
    // hook it stays empty and the capture gets no windows to leave out.
    own = co_await rt::run_on_main(own_windows);
  }

  Result<std::string, screen::CaptureError> jpeg = unexpected(screen::CaptureError::Framework);
  try {
    // The job captures by value, so it holds its own copies while it runs away from this
    // coroutine. The source is created inside the job, and the X11 one is used when no factory was
    // supplied.
    auto job = [own, make_source] {
      auto source = make_source ? make_source() : screen::make_x11_source();
      return screen::capture_one_shot_jpeg(*source, own);
    };
    jpeg = co_await rt::run_blocking(std::move(job));
  } catch (const std::exception&) {
    jpeg = unexpected(screen::CaptureError::Framework);  // the blocking task itself failed
  }
  if (!jpeg) {
    const std::string category = screen::category_text(jpeg.error());
    log::warn(kTarget, "capture_screen_base64: one-shot unavailable", {{"category", category}, {"elapsed_ms", elapsed()}});
    throw cmd::CommandError("capture unavailable: " + category);
  }
  // Base64 makes 4 characters from every 3 bytes, so 300000 JPEG bytes are logged with a b64_len
  // of 400000.
  std::string b64 = text::base64_encode(*jpeg);
  log::info(kTarget, "capture_screen_base64: one-shot OK",
            {{"jpeg_bytes", jpeg->size()}, {"b64_len", b64.size()}, {"elapsed_ms", elapsed()}});
  co_return OJson(std::move(b64));
}

}  // namespace

void add_screenshot_commands(cmd::CommandTable& table, const app::Services& services) {
  table.add(std::vector<cmd::Command>{
      cmd::Command{"capture_screen_base64", {},
                   cmd::AsyncBody([make_source = services.screen_source, hooks = services.hooks](cmd::CallContext, cmd::Args) {
                     return capture_screen_base64(make_source, hooks);
                   })},
  });
}

}  // namespace tulor::screenshot
