#pragma once
// A stand-in for the system browser in sign-in tests: opening an address fetches it on a thread of
// its own and follows redirects (up to 5), optionally rewriting each redirect address first, like a
// browser tab would. Joined in the destructor.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tulor::fakes {

class StandInBrowser {
 public:
  struct Visit {
    std::string url;
    long status = 0;
    std::string body;
    std::string error;
  };

  ~StandInBrowser();
  /// Starts following `url`; returns false (nothing started) when told to refuse.
  bool open(const std::string& url);
  void set_refuse(bool refuse);
  /// Applied to every redirect address before it is followed.
  void set_rewrite(std::function<std::string(const std::string&)> fn);
  /// Do not follow anything (the user never finishes signing in).
  void set_idle(bool idle);

  std::vector<std::string> opened() const;
  /// Every page fetched, in order (waits for running tabs first).
  std::vector<Visit> visits();
  void join();

 private:
  void run(std::string url);
  mutable std::mutex m_;
  std::vector<std::thread> threads_;
  std::vector<std::string> opened_;
  std::vector<Visit> visits_;
  std::function<std::string(const std::string&)> rewrite_;
  bool refuse_ = false;
  bool idle_ = false;
};

}  // namespace tulor::fakes
