#pragma once
// An in-memory keychain for tests, with injectable faults per account and a log of operations.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/keychain/keychain.hpp"

namespace tulor::keychain {

class MemoryKeychain final : public Keychain {
 public:
  enum class Op { Entry, Get, Set, Remove };
  struct Fault {
    Op op;
    std::string account;
    std::string message;
  };

  Result<Entry, std::string> entry(const std::string& service, const std::string& account) override;
  Outcome get(const Entry& e) override;
  Result<void, std::string> set(const Entry& e, const std::string& value) override;
  Outcome remove(const Entry& e) override;

  /// Makes `op` on `account` fail with `message` until cleared.
  void fail(Op op, const std::string& account, const std::string& message);
  void clear_faults();

  // Direct access for test set-up and checks (no faults, not logged).
  void put(const std::string& service, const std::string& account, const std::string& value);
  std::optional<std::string> value(const std::string& service, const std::string& account) const;
  std::vector<std::string> accounts(const std::string& service) const;
  void erase_all();

  /// "set kc-tokens-0", "remove kc-tokens", ... in call order (entries not logged).
  std::vector<std::string> log() const;
  void clear_log();

 private:
  std::optional<std::string> fault_for(Op op, const std::string& account) const;
  mutable std::mutex m_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::vector<Fault> faults_;
  std::vector<std::string> log_;
};

}  // namespace tulor::keychain
