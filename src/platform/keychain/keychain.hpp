#pragma once
// The keychain access layer: generic password items addressed by (service, account), holding UTF-8
// text. The real store is the Secret Service (libsecret); tests use the in-memory store.
#include <memory>
#include <string>

#include "core/result.hpp"

namespace tulor::keychain {

/// An address of one item. Making it does not touch the stored items.
struct Entry {
  std::string service;
  std::string account;
};

/// Outcome of a read or a delete: done, no such item, or another failure with its text.
struct Outcome {
  enum class Kind { Ok, NoEntry, Failed };
  Kind kind = Kind::Ok;
  std::string text;  // the value read (Ok) or the failure (Failed)

  static Outcome ok(std::string value = {}) { return {Kind::Ok, std::move(value)}; }
  static Outcome no_entry() { return {Kind::NoEntry, {}}; }
  static Outcome failed(std::string e) { return {Kind::Failed, std::move(e)}; }
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  /// Fails with the layer's error text when the address cannot be used.
  virtual Result<Entry, std::string> entry(const std::string& service, const std::string& account) = 0;
  virtual Outcome get(const Entry& e) = 0;
  /// Creates the item or replaces its value.
  virtual Result<void, std::string> set(const Entry& e, const std::string& value) = 0;
  virtual Outcome remove(const Entry& e) = 0;
};

/// The user's Secret Service (default collection). Every call is bounded by `timeout_ms`;
/// callers run it off the main thread.
std::shared_ptr<Keychain> make_secret_service_keychain(int timeout_ms = 10000);

}  // namespace tulor::keychain
