#pragma once
// The loopback redirect server of the browser sign-in: listens on 127.0.0.1 on a port the system
// picks, hands the first address the browser requests (built from its Host header and request
// target) to the handler once, and answers every request with the given page. It runs on a strand of
// the runtime's shared pool.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tulor::auth {

class LoopbackRedirectServer {
 public:
  using Handler = std::function<void(const std::string& url)>;

  static Result<std::unique_ptr<LoopbackRedirectServer>, std::string> start(const rt::Runtime& runtime,
                                                                            std::string page_html, Handler on_url);
  ~LoopbackRedirectServer();
  LoopbackRedirectServer(const LoopbackRedirectServer&) = delete;
  LoopbackRedirectServer& operator=(const LoopbackRedirectServer&) = delete;

  std::uint16_t port() const;
  /// Stops listening and ends every open connection; the handler is not called after it. Safe to
  /// call twice.
  void stop();

 private:
  struct Impl;
  explicit LoopbackRedirectServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tulor::auth
