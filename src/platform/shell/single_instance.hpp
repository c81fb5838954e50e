#pragma once
// One running instance per user: the first process holds an exclusive lock on
// $XDG_RUNTIME_DIR/<identifier>.lock and listens on <identifier>.sock beside it; a later launch finds
// the lock taken, connects, hands its arguments and working directory over and ends.
#include <functional>
#include <string>
#include <vector>

namespace tulor::shell {

class SingleInstance {
 public:
  enum class Role { Primary, HandedOver, Failed };

  explicit SingleInstance(std::string identifier);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  /// Takes the lock or hands `args` over to the running instance.
  Role acquire(const std::vector<std::string>& args, std::string* error = nullptr);
  /// The listening socket (Primary only); the owner watches it and calls `accept_one`.
  int listen_fd() const { return listen_fd_; }
  /// Accepts one hand-over; returns its arguments (the working directory first) or nothing.
  bool accept_one(std::vector<std::string>* args);
  /// Closes the socket and the lock (before a restart).
  void release();

  std::string socket_path() const;

 private:
  std::string dir() const;
  std::string id_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace tulor::shell
