// Single instance hand-over over the Unix socket and the XDG autostart entry.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/shell/autostart.hpp"
#include "platform/shell/single_instance.hpp"

namespace tulor::testing {
namespace {

namespace fs = std::filesystem;

struct TempEnv {
  fs::path dir;
  explicit TempEnv(const char* name) {
    dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempEnv() { fs::remove_all(dir); }
};

TEST(SingleInstance, SecondLaunchHandsItsArgumentsOverAndTheLockGoesWithTheFirst) {
  TempEnv env("tulor-si");
  ::setenv("XDG_RUNTIME_DIR", env.dir.c_str(), 1);
  shell::SingleInstance first("com.example.si-test");
  ASSERT_EQ(first.acquire({}), shell::SingleInstance::Role::Primary);

  std::vector<std::string> received;
  std::thread server([&] {
    pollfd p{first.listen_fd(), POLLIN, 0};
    if (::poll(&p, 1, 30000) == 1) first.accept_one(&received);
  });
  shell::SingleInstance second("com.example.si-test");
  EXPECT_EQ(second.acquire({"--flag", "", "arg with space"}), shell::SingleInstance::Role::HandedOver);
  server.join();
  ASSERT_EQ(received.size(), 4u);
  char cwd[4096];
  EXPECT_EQ(received[0], ::getcwd(cwd, sizeof cwd));
  EXPECT_EQ(received[1], "--flag");
  EXPECT_EQ(received[2], "");
  EXPECT_EQ(received[3], "arg with space");

  // A directory others can write to is not trusted.
  {
    TempEnv open_dir("tulor-si-open");
    fs::permissions(open_dir.dir, fs::perms::all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", open_dir.dir.c_str(), 1);
    shell::SingleInstance other("com.example.si-test");
    EXPECT_EQ(other.acquire({}), shell::SingleInstance::Role::Failed);
    ::setenv("XDG_RUNTIME_DIR", env.dir.c_str(), 1);
  }

  first.release();
  shell::SingleInstance third("com.example.si-test");
  EXPECT_EQ(third.acquire({}), shell::SingleInstance::Role::Primary) << "a stale socket does not block a new primary";
}

TEST(Autostart, EntryStartsTheExecutableQuotedAndCanBeRemoved) {
  TempEnv env("tulor-autostart");
  ::setenv("XDG_CONFIG_HOME", env.dir.c_str(), 1);
  EXPECT_FALSE(shell::autostart::is_enabled());
  ASSERT_TRUE(shell::autostart::enable("/opt/my apps/tulor-assistant"));
  EXPECT_TRUE(shell::autostart::is_enabled());
  std::ifstream in(env.dir / "autostart" / "tulor-assistant.desktop");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("Exec=\"/opt/my apps/tulor-assistant\"\n"), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find("Type=Application"), std::string::npos);
  EXPECT_TRUE(shell::autostart::disable());
  EXPECT_FALSE(shell::autostart::is_enabled());

  // Characters a desktop entry would otherwise read as syntax are escaped.
  EXPECT_NE(shell::autostart::entry_text("/a\"b$c%d\\e").find(R"(Exec="/a\\"b\\$c%%d\\\\e")"), std::string::npos)
      << shell::autostart::entry_text("/a\"b$c%d\\e");
  EXPECT_FALSE(shell::autostart::enable("/bad\nExec=/bin/evil"));
}

}  // namespace
}  // namespace tulor::testing
