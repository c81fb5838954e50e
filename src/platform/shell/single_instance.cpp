#include "platform/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "core/env.hpp"

namespace tulor::shell {

namespace {

bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool fill_addr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Records are NUL-terminated strings; the message ends with an empty record.
std::string encode(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += p;
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

// Changes to the entries of a directory (created, attributes changed, moved in, removed), read
// through inotify. Without inotify every wait falls back to a short pause.
class DirChanges {
 public:
  explicit DirChanges(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DirChanges() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirChanges(const DirChanges&) = delete;
  DirChanges& operator=(const DirChanges&) = delete;

  // Returns at the next change (taking every change queued so far) or at `deadline`.
  void wait_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, fd_ >= 0 ? 60'000 : 100));
    pollfd p{fd_, POLLIN, 0};  // a negative fd is ignored: a plain pause
    if (::poll(&p, 1, timeout) != 1) return;
    alignas(inotify_event) char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }

 private:
  int fd_;
};

}  // namespace

SingleInstance::SingleInstance(std::string identifier) : id_(std::move(identifier)) {}
SingleInstance::~SingleInstance() { release(); }

std::string SingleInstance::dir() const {
  if (auto run = env::get("XDG_RUNTIME_DIR"); run && !run->empty() && (*run)[0] == '/') return *run;
  return "/tmp/" + id_ + "-" + std::to_string(::getuid());
}

std::string SingleInstance::socket_path() const { return dir() + "/" + id_ + ".sock"; }

SingleInstance::Role SingleInstance::acquire(const std::vector<std::string>& args, std::string* error) {
  const std::string d = dir();
  ::mkdir(d.c_str(), 0700);
  // The directory must be ours alone: a lock or socket planted by another user would take launches over.
  struct stat st {};
  if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    if (error) *error = d + " is not a private directory of this user";
    return Role::Failed;
  }
  const std::string lock_path = d + "/" + id_ + ".lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) {
    if (error) *error = "open " + lock_path + ": " + std::strerror(errno);
    return Role::Failed;
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    const std::string path = socket_path();
    ::unlink(path.c_str());  // left by a process that died
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    if (listen_fd_ < 0 || !fill_addr(path, addr) ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
      if (error) *error = "listen " + path + ": " + std::strerror(errno);
      return Role::Failed;
    }
    ::chmod(path.c_str(), 0600);
    return Role::Primary;
  }
  ::close(lock_fd_);
  lock_fd_ = -1;

  // Another instance holds the lock; it may still be setting its socket up: try again at each
  // change in the directory (the socket bound, then made private once it listens) for a while.
  char cwd[4096] = {0};
  std::vector<std::string> msg{::getcwd(cwd, sizeof cwd) ? cwd : ""};
  msg.insert(msg.end(), args.begin(), args.end());
  const std::string payload = encode(msg);
  DirChanges changes(d);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    if (fd >= 0 && fill_addr(socket_path(), addr) && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const bool sent = write_all(fd, payload);
      char ack = 0;
      pollfd p{fd, POLLIN, 0};
      const int answered = sent ? ::poll(&p, 1, 5000) : -1;
      const bool ok = answered == 1 && ::recv(fd, &ack, 1, 0) == 1 && ack == 'k';
      ::close(fd);
      fd = -1;
      if (ok) return Role::HandedOver;
      if (answered == 0) continue;  // still busy starting up after the wait for its answer: ask again
    }
    if (fd >= 0) ::close(fd);
    changes.wait_until(deadline);
  }
  if (error) *error = "the running instance did not accept the hand-over";
  return Role::Failed;
}

bool SingleInstance::accept_one(std::vector<std::string>* args) {
  if (listen_fd_ < 0) return false;
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  // Only the same user may hand over.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(fd);
    return false;
  }
  std::string buf;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool complete = false;
  while (!complete && buf.size() < 64 * 1024 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    char chunk[1024];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    complete = buf.size() >= 2 && buf.compare(buf.size() - 2, 2, std::string("\0\0", 2)) == 0;
  }
  if (complete) {
    (void)write_all(fd, "k");
    args->clear();
    std::size_t start = 0;
    while (start < buf.size() - 1) {
      auto end = buf.find('\0', start);
      args->push_back(buf.substr(start, end - start));
      start = end + 1;
    }
  }
  ::close(fd);
  return complete;
}

void SingleInstance::release() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path().c_str());
    listen_fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace tulor::shell
