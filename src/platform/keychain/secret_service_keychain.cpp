// The keychain on the Secret Service (gnome-keyring, KWallet, ...) through libsecret. Items use our
// own schema with the attributes "service" and "account". A locked collection hides its items from
// lookups, so "no such item" is confirmed by a search that sees locked items too; otherwise a locked
// keyring would read as "signed out". Every call carries a cancellable that a watchdog cancels when
// the call runs past its bound (a dead bus would otherwise hang the calling thread).
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/keychain/keychain.hpp"

namespace tulor::keychain {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.tulorvane.TulorAssistant.Session",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Cancels calls that outlive their deadline, on a thread of its own that ends with it.
class Watchdog {
 public:
  Watchdog() : thread_([this] { loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (auto& [id, item] : pending_) g_object_unref(item.cancellable);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  std::uint64_t watch(GCancellable* c, std::chrono::milliseconds bound) {
    std::lock_guard lock(m_);
    const auto id = next_++;
    g_object_ref(c);
    pending_.emplace(id, Item{std::chrono::steady_clock::now() + bound, c});
    cv_.notify_all();
    return id;
  }

  void unwatch(std::uint64_t id) {
    GCancellable* c = nullptr;
    {
      std::lock_guard lock(m_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      c = it->second.cancellable;
      pending_.erase(it);
    }
    g_object_unref(c);
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point deadline;
    GCancellable* cancellable;
  };

  void loop() {
    std::unique_lock lock(m_);
    while (!stopping_) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto earliest = pending_.begin();
      for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->second.deadline < earliest->second.deadline) earliest = it;
      if (std::chrono::steady_clock::now() >= earliest->second.deadline) {
        GCancellable* c = earliest->second.cancellable;
        pending_.erase(earliest);
        lock.unlock();
        g_cancellable_cancel(c);
        g_object_unref(c);
        lock.lock();
        continue;
      }
      // A copy: the entry may be erased by unwatch() while this thread waits.
      const auto deadline = earliest->second.deadline;
      cv_.wait_until(lock, deadline);
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Item> pending_;
  std::uint64_t next_ = 1;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the members it reads exist
};

// One bounded call: a fresh cancellable watched for its duration.
class Bound {
 public:
  Bound(Watchdog& watchdog, std::chrono::milliseconds bound) : watchdog_(watchdog), c_(g_cancellable_new()) {
    id_ = watchdog_.watch(c_, bound);
  }
  ~Bound() {
    watchdog_.unwatch(id_);
    g_object_unref(c_);
  }
  GCancellable* get() const { return c_; }
  bool timed_out() const { return g_cancellable_is_cancelled(c_); }

 private:
  Watchdog& watchdog_;
  GCancellable* c_;
  std::uint64_t id_;
};

std::string take_error(GError* err, const Bound& bound, std::chrono::milliseconds limit) {
  std::string text;
  if (bound.timed_out()) {
    text = "Secret Service did not answer within " + std::to_string(limit.count()) + " ms";
  } else {
    text = err && err->message ? err->message : "unknown Secret Service failure";
  }
  if (err) g_error_free(err);
  return text;
}

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(int timeout_ms) : limit_(timeout_ms) {}

  Result<Entry, std::string> entry(const std::string& service, const std::string& account) override {
    if (service.empty() || account.empty()) return unexpected(std::string("empty service or account name"));
    if (!g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr) ||
        !g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr))
      return unexpected(std::string("service or account name is not UTF-8"));
    return Entry{service, account};
  }

  Outcome get(const Entry& e) override {
    Bound bound(watchdog_, limit_);
    GError* err = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), bound.get(), &err, "service", e.service.c_str(), "account",
                                               e.account.c_str(), nullptr);
    if (err) {
      if (value) secret_password_free(value);
      return Outcome::failed(take_error(err, bound, limit_));
    }
    if (value) {
      std::string out(value);
      secret_password_free(value);
      return Outcome::ok(std::move(out));
    }
    return missing_or_locked(e);
  }

  Result<void, std::string> set(const Entry& e, const std::string& value) override {
    Bound bound(watchdog_, limit_);
    GError* err = nullptr;
    const std::string label = "Тулор Ассистент (" + e.account + ")";
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), bound.get(),
                                   &err, "service", e.service.c_str(), "account", e.account.c_str(), nullptr);
    if (!ok || err) return unexpected(take_error(err, bound, limit_));
    return {};
  }

  Outcome remove(const Entry& e) override {
    Bound bound(watchdog_, limit_);
    GError* err = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), bound.get(), &err, "service", e.service.c_str(),
                                                        "account", e.account.c_str(), nullptr);
    if (err) return Outcome::failed(take_error(err, bound, limit_));
    if (removed) return Outcome::ok();
    return missing_or_locked(e);
  }

 private:
  // Lookups and clears skip locked items silently: look for them explicitly.
  Outcome missing_or_locked(const Entry& e) {
    Bound bound(watchdog_, limit_);
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, bound.get(), &err);
    if (!service) return Outcome::failed(take_error(err, bound, limit_));
    GHashTable* attrs =
        secret_attributes_build(schema(), "service", e.service.c_str(), "account", e.account.c_str(), nullptr);
    GList* items = secret_service_search_sync(service, schema(), attrs, SECRET_SEARCH_ALL, bound.get(), &err);
    g_hash_table_unref(attrs);
    g_object_unref(service);
    if (err) {
      g_list_free_full(items, g_object_unref);
      return Outcome::failed(take_error(err, bound, limit_));
    }
    bool locked = false;
    for (GList* l = items; l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = true;
    g_list_free_full(items, g_object_unref);
    if (locked) return Outcome::failed("the keyring holding the item is locked");
    return Outcome::no_entry();
  }

  std::chrono::milliseconds limit_;
  Watchdog watchdog_;  // bounds this keychain's calls
};

}  // namespace

std::shared_ptr<Keychain> make_secret_service_keychain(int timeout_ms) {
  return std::make_shared<SecretServiceKeychain>(timeout_ms);
}

}  // namespace tulor::keychain
