/*
 * Follows redirect chains on background threads and records the outcome of each request. Opening
 * an address only notes it and starts a thread; that thread performs its requests without holding
 * m_ and takes it briefly to append a visit or copy the rewrite function. Addresses can therefore
 * be opened and settings changed while a chain is running.
 */
#include "fakes/stand_in_browser.hpp"

#include "core/http.hpp"

namespace tulor::fakes {

StandInBrowser::~StandInBrowser() { join(); }

bool StandInBrowser::open(const std::string& url) {
  std::lock_guard l(m_);
  if (refuse_) return false;
  opened_.push_back(url);
  if (!idle_) threads_.emplace_back([this, url] { run(url); });
  return true;
}

void StandInBrowser::set_refuse(bool refuse) {
  std::lock_guard l(m_);
  refuse_ = refuse;
}
void StandInBrowser::set_rewrite(std::function<std::string(const std::string&)> fn) {
  std::lock_guard l(m_);
  rewrite_ = std::move(fn);
}
void StandInBrowser::set_idle(bool idle) {
  std::lock_guard l(m_);
  idle_ = idle;
}

std::vector<std::string> StandInBrowser::opened() const {
  std::lock_guard l(m_);
  return opened_;
}

std::vector<StandInBrowser::Visit> StandInBrowser::visits() {
  join();
  std::lock_guard l(m_);
  return visits_;
}

// Takes the threads out under the lock but joins them outside it: a running thread needs m_ to
// record its visit, so joining with it held would deadlock.
void StandInBrowser::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(m_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void StandInBrowser::run(std::string url) {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  http::Client client(o);
  // Six requests at most: the first address and five redirects.
  for (int hop = 0; hop < 6; ++hop) {
    http::Request req;
    req.url = url;
    auto r = client.perform(req);
    Visit v;
    v.url = url;
    if (!r) {
      v.error = http::error_text(r.error());
      std::lock_guard l(m_);
      visits_.push_back(v);
      return;
    }
    v.status = r->status;
    v.body = r->body;
    {
      std::lock_guard l(m_);
      visits_.push_back(v);
    }
    if (r->status < 300 || r->status > 399) return;
    auto location = r->header("location");
    if (!location) return;
    std::function<std::string(const std::string&)> rewrite;
    {
      std::lock_guard l(m_);
      rewrite = rewrite_;
    }
    url = rewrite ? rewrite(*location) : *location;
  }
}

}  // namespace tulor::fakes
