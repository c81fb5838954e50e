#pragma once
// For tests that run the GTK shell in their own process: turn the main loop until a condition holds,
// and read a web view's title (where the test pages leave their answers).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <thread>

namespace tulor::testing {

template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

inline std::string title_of(WebKitWebView* v) {
  const char* t = webkit_web_view_get_title(v);
  return t ? t : "";
}

}  // namespace tulor::testing
