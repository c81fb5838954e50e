#include "platform/shell/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace tulor::shell {

bool open_with_system(const std::string& url, std::string* error) {
  if (url.empty() || url.front() == '-') {  // never let a link read as an option
    if (error) *error = "refusing to open an empty or option-like address";
    return false;
  }
  std::string prog = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) {
    if (error) *error = std::string("xdg-open: ") + std::strerror(rc);
    return false;
  }
  // Reap the child off the caller's thread so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}

}  // namespace tulor::shell
