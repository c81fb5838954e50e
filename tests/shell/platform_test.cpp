// Single instance hand-over over the Unix socket, the XDG autostart entry, the shipped desktop entry
// and its icons.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/shell/autostart.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/icons.hpp"
#include "platform/shell/page_host.hpp"
#include "platform/shell/single_instance.hpp"

namespace tulor::testing {
namespace {

namespace fs = std::filesystem;

// The tests here run real shell helpers against real files, sockets and environment variables, and
// each test that writes files gets a private directory from this guard. Its constructor creates
// the directory, the test points an XDG variable at it, and the destructor deletes it with its
// contents. The hand-over tests put a first and a second launch in one process and use a thread
// for one side, because both must make progress at once. The desktop entry test reads the source
// and build trees instead, so the build must have drawn the icons before it runs.
struct TempEnv {
  fs::path dir;
  explicit TempEnv(const char* name) {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    // An earlier process with the same id may have left a directory behind; its contents would
    // otherwise leak into this run.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The mode is set outright, whatever the umask gave: acquire() answers Failed for a runtime
    // directory that others can write to, as the hand-over test below shows.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempEnv() { fs::remove_all(dir); }
};

// The window key in front of a page's message: only an exact prefix lets the message through.
TEST(BridgeKey, OnlyMessagesCarryingTheWindowKeyPass) {
  const std::string key = shell::new_bridge_key();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key, shell::new_bridge_key());
  // Differs from the key in its last character alone, so a comparison that stops early would let
  // it through.
  std::string other = key;
  other.back() = other.back() == '0' ? '1' : '0';
  const std::string json = R"({"cmd":"auth_session","args":{}})";
  struct Case {
    const char* name;
    std::string message, key;
    std::optional<std::string> passed;
  };
  // Each row gives the message, the key of the receiving window and the expected remainder. An
  // absent result means refused, while a message that is nothing but the key passes with an empty
  // remainder, so the two outcomes must stay distinct.
  const Case cases[] = {
      {"the page's own call", key + json, key, json},
      {"no key (a sub-frame posting directly)", json, key, std::nullopt},
      {"another window's key", other + json, key, std::nullopt},
      {"a piece of the key", key.substr(0, 10) + json, key, std::nullopt},
      {"the key alone", key, key, std::string()},
      {"a window without a key accepts nothing", json, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = shell::message_after_key(c.message, c.key);
    // The result is turned into an optional string so that refused and passed with nothing left
    // compare as different values.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.passed) << c.name;
  }
  // The key reaches the injected script, which is the only place that holds it.
  EXPECT_NE(shell::init_script(key).find("\"" + key + "\""), std::string::npos);
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsOverAndTheLockGoesWithTheFirst) {
  TempEnv env("tulor-si");
  ::setenv("XDG_RUNTIME_DIR", env.dir.c_str(), 1);
  shell::SingleInstance first("com.example.si-test");
  ASSERT_EQ(first.acquire({}), shell::SingleInstance::Role::Primary);

  std::vector<std::string> received;
  // The first instance answers on its own thread while the second one hands over on this thread.
  // The poll is bounded to 30 seconds, so a hand-over that never connects ends in failed checks
  // and not in a hang.
  std::thread server([&] {
    pollfd p{first.listen_fd(), POLLIN, 0};
    if (::poll(&p, 1, 30000) == 1) first.accept_one(&received);
  });
  shell::SingleInstance second("com.example.si-test");
  EXPECT_EQ(second.acquire({"--flag", "", "arg with space"}), shell::SingleInstance::Role::HandedOver);
  // The server thread writes the received list without a lock; it may be read only after this
  // join.
  server.join();
  // Three arguments were passed and four strings arrive: the launch directory comes first, then
  // the arguments in their order.
  ASSERT_EQ(received.size(), 4u);
  char cwd[4096];
  // Both launches live in this process, so the directory handed over is the test's own.
  EXPECT_EQ(received[0], ::getcwd(cwd, sizeof cwd));
  EXPECT_EQ(received[1], "--flag");
  EXPECT_EQ(received[2], "");
  EXPECT_EQ(received[3], "arg with space");

  // A directory others can write to is not trusted.
  {
    TempEnv open_dir("tulor-si-open");
    // The same lock name is used in a directory open to everyone. The result is Failed, neither
    // Primary nor HandedOver, although no other instance holds anything there.
    fs::permissions(open_dir.dir, fs::perms::all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", open_dir.dir.c_str(), 1);
    shell::SingleInstance other("com.example.si-test");
    EXPECT_EQ(other.acquire({}), shell::SingleInstance::Role::Failed);
    ::setenv("XDG_RUNTIME_DIR", env.dir.c_str(), 1);
  }

  // The first object still exists here; giving up the role is the work of release(), not of the
  // destructor.
  first.release();
  shell::SingleInstance third("com.example.si-test");
  EXPECT_EQ(third.acquire({}), shell::SingleInstance::Role::Primary) << "a stale socket does not block a new primary";
}

// A second launch that finds the lock held while the first has no socket to talk to yet hands over
// once the socket appears (here: moved back into place).
TEST(SingleInstance, SecondLaunchHandsOverOnceTheFirstsSocketAppears) {
  TempEnv env("tulor-si-late");
  ::setenv("XDG_RUNTIME_DIR", env.dir.c_str(), 1);
  shell::SingleInstance first("com.example.si-late");
  ASSERT_EQ(first.acquire({}), shell::SingleInstance::Role::Primary);
  // Renaming the socket file keeps the listening descriptor alive but takes away the path that a
  // second launch connects to. The lock stays held, which is the state of a first launch caught
  // between locking and listening.
  const std::string hidden = first.socket_path() + ".hidden";
  ASSERT_EQ(::rename(first.socket_path().c_str(), hidden.c_str()), 0);

  // Starts as a value the test does not expect, so HandedOver at the end must come from the
  // thread.
  auto role = shell::SingleInstance::Role::Failed;
  std::thread second_launch([&] {
    shell::SingleInstance second("com.example.si-late");
    role = second.acquire({"late"});
  });
  // The thread may or may not have tried to connect by now; both orders must end in a hand-over.
  ASSERT_EQ(::rename(hidden.c_str(), first.socket_path().c_str()), 0);
  std::vector<std::string> received;
  pollfd p{first.listen_fd(), POLLIN, 0};
  // The accept is tried only when the poll saw a connection. The result is kept and checked after
  // the join, so the thread is finished before a check can leave the test.
  const bool asked = ::poll(&p, 1, 30000) == 1 && first.accept_one(&received);
  second_launch.join();
  EXPECT_TRUE(asked);
  EXPECT_EQ(role, shell::SingleInstance::Role::HandedOver);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], "late");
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
  // The path contains a space, so it must stand in quotes; the newline in the searched text proves
  // that nothing follows the closing quote.
  EXPECT_NE(ss.str().find("Exec=\"/opt/my apps/tulor-assistant\"\n"), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find("Type=Application"), std::string::npos);
  EXPECT_NE(ss.str().find("\nIcon=tulor-assistant\n"), std::string::npos) << "the login entry shows the application icon";
  EXPECT_TRUE(shell::autostart::disable());
  EXPECT_FALSE(shell::autostart::is_enabled());

  // Characters a desktop entry would otherwise read as syntax are escaped.
  EXPECT_NE(shell::autostart::entry_text("/a\"b$c%d\\e").find(R"(Exec="/a\\"b\\$c%%d\\\\e")"), std::string::npos)
      << shell::autostart::entry_text("/a\"b$c%d\\e");
  // A newline would end the Exec line and begin another key, so such a path is refused and not
  // escaped.
  EXPECT_FALSE(shell::autostart::enable("/bad\nExec=/bin/evil"));
}

// The web process paints on the CPU by default; a value the user's environment gives is kept (it is
// WebKit's own switch, used to compare the two ways of painting).
TEST(WebProcessEnvironment, PaintsOnTheCpuUnlessTheUserSaidOtherwise) {
  constexpr const char* kVar = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  // A null in the first column means the variable is unset before the call.
  const struct {
    const char* given;
    const char* expected;
  } cases[] = {{nullptr, "1"}, {"0", "0"}, {"1", "1"}, {"", ""}};
  for (const auto& c : cases) {
    if (c.given)
      ::setenv(kVar, c.given, 1);
    else
      ::unsetenv(kVar);
    shell::set_web_process_environment();
    const char* now = std::getenv(kVar);
    ASSERT_NE(now, nullptr) << (c.given ? c.given : "(unset)");
    EXPECT_STREQ(now, c.expected) << (c.given ? c.given : "(unset)");
  }
  ::unsetenv(kVar);
}

// The desktop entry the install ships, and the icons the build draws for it in every hicolor size.
TEST(DesktopEntry, ShippedEntryAndIconsInEveryHicolorSize) {
  std::ifstream in(std::filesystem::path(TULOR_SOURCE_DIR) / "resources/tulor-assistant.desktop");
  ASSERT_TRUE(in);
  std::map<std::string, std::string> keys;
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "[Desktop Entry]");
  while (std::getline(in, line)) {
    // Blank lines and comments carry no key. Any other line without an equals sign fails below, a
    // second group header included.
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    // Splits at the first equals sign, so a value may contain more of them. emplace reports false
    // for a key already present, which is how a repeated key is caught.
    EXPECT_TRUE(keys.emplace(line.substr(0, eq), line.substr(eq + 1)).second) << "repeated key: " << line;
  }
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "Тулор Ассистент");
  EXPECT_EQ(keys["Exec"], "tulor-assistant");
  EXPECT_EQ(keys["Icon"], shell::icons::kApp);

  const auto share = std::filesystem::path(TULOR_BINARY_DIR) / "share";
  // The icon directory is the icons folder under a data directory from the list, here the build's
  // own share tree.
  EXPECT_EQ(shell::icons::icon_dir_in({share}), share / "icons");
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const auto png = share / "icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps/tulor-assistant.png";
    int w = 0, h = 0;
    // Reads the dimensions from the image itself, so a picture of the wrong size under the right
    // directory name is found.
    ASSERT_TRUE(gdk_pixbuf_get_file_info(png.c_str(), &w, &h)) << png;
    EXPECT_EQ(w, size);
    EXPECT_EQ(h, size);
  }
  for (const char* name : {shell::icons::kTrayIdle, shell::icons::kTrayRecording}) {
    const auto png = share / "icons/hicolor/32x32/apps" / (std::string(name) + ".png");
    int w = 0, h = 0;
    ASSERT_TRUE(gdk_pixbuf_get_file_info(png.c_str(), &w, &h)) << png;
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 32);
  }
}

}  // namespace
}  // namespace tulor::testing
