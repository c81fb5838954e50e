#pragma once
// A fake shell with both windows as the start-up makes them, the application's Services (the fake
// shell, a state whose events reach the fake, a session id) and the command table built from them,
// a private configuration directory and captured log lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include "core/log.hpp"
#include "fakes/app_services.hpp"
#include "fakes/log_recorder.hpp"
#include "config/app_config.hpp"
#include "cmd/dispatch.hpp"
#include "events/events.hpp"
#include "home/home_window.hpp"
#include "fakes/fake_shell.hpp"

namespace tulor::testing {

struct Reply {
  bool ok = false;
  std::string text;  // value JSON or error text
};

class RecordingResponder : public cmd::Responder {
 public:
  void resolve(const std::string& v) override { set({true, v}); }
  void reject(const std::string& e) override { set({false, e}); }
  Reply wait() {
    auto f = promise_.get_future();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "<no reply>"};
    return f.get();
  }
  int replies() const { return count_; }

 private:
  void set(Reply r) {
    std::lock_guard lock(m_);
    if (++count_ == 1) promise_.set_value(std::move(r));
  }
  std::mutex m_;
  int count_ = 0;
  std::promise<Reply> promise_;
};

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tulor-shell-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    logs_.start();
    main = fake.add_window(config::overlay_window_spec(), false);
    main->size = {1120, 800};
    state = app::AppState::create(
        events::Emitter([this](const std::optional<std::string>& t, const std::string& n, const std::string& p) {
          fake.emit(t, n, p);
        }));
    services.shell = &fake;
    // The fake shell's main loop is the calling thread: work the modules hand to the main thread
    // is done before their call returns, as the fake's own post_to_main does it.
    testkit::runtime()->set_main_poster([](std::function<void()> fn) { fn(); });
    services.hooks.set_tray_recording = [this](bool recording) {
      home::set_tray_recording(*testkit::runtime(), &fake, recording);
    };
    services.state = state;
    services.session_id = "1700000000-42";
    services = complete_services(services);
    table = application_table(services);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<shell::FakeWindow> add_home(bool visible = true) {
    return fake.add_window(home::home_window_spec(), visible);
  }

  Reply call(const std::string& name, Json payload = Json::object(), const std::string& window = "home") {
    auto r = std::make_shared<RecordingResponder>();
    cmd::handle_call(table, cmd::Call{name, std::move(payload), window, nullptr, r});
    return r->wait();
  }

  bool logged(const std::string& text) { return logs_.count(text) > 0; }

  void write_stealth(const std::string& content) {
    auto d = dir_ / config::kIdentifier;
    std::filesystem::create_directories(d);
    std::FILE* f = std::fopen((d / "stealth.json").c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

  shell::FakeShell fake;
  app::Services services;
  cmd::CommandTable table;
  std::shared_ptr<shell::FakeWindow> main;
  app::AppStatePtr state;
  std::filesystem::path dir_;
  testkit::LogRecorder logs_{"debug", /*start_now=*/false};
  static inline int counter_ = 0;
};

}  // namespace tulor::testing
