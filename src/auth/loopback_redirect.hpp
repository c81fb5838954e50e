#pragma once
// The loopback redirect server of the browser sign-in: listens on 127.0.0.1 on a port the system
// picks, hands the first address the browser requests (built from its Host header and request
// target) to the handler once, and answers every request with the given page.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace tulor::auth {

class LoopbackRedirectServer {
 public:
  using Handler = std::function<void(const std::string& url)>;

  static Result<std::unique_ptr<LoopbackRedirectServer>, std::string> start(std::string page_html, Handler on_url);
  ~LoopbackRedirectServer();
  LoopbackRedirectServer(const LoopbackRedirectServer&) = delete;
  LoopbackRedirectServer& operator=(const LoopbackRedirectServer&) = delete;

  std::uint16_t port() const;
  /// Stops listening and ends every open connection; safe to call twice.
  void stop();

 private:
  LoopbackRedirectServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tulor::auth
