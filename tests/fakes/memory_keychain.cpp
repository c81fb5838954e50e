/*
 * Stores values in a map keyed by service and account, with one mutex around each public call.
 * get, set and remove first log the call, then look for an injected fault, and only then touch the
 * map, so a failed call is still logged but changes no stored value.
 */
#include "fakes/memory_keychain.hpp"

namespace tulor::keychain {

// The caller must hold m_. A fault matches by operation and account, whatever the service, and the
// earliest one added wins.
std::optional<std::string> MemoryKeychain::fault_for(Op op, const std::string& account) const {
  for (const auto& f : faults_)
    if (f.op == op && f.account == account) return f.message;
  return std::nullopt;
}

// Does not look at the stored items, so it succeeds for an account that has no value yet.
Result<Entry, std::string> MemoryKeychain::entry(const std::string& service, const std::string& account) {
  std::lock_guard lock(m_);
  if (auto f = fault_for(Op::Entry, account)) return unexpected(*f);
  return Entry{service, account};
}

Outcome MemoryKeychain::get(const Entry& e) {
  std::lock_guard lock(m_);
  log_.push_back("get " + e.account);
  if (auto f = fault_for(Op::Get, e.account)) return Outcome::failed(*f);
  auto it = items_.find({e.service, e.account});
  if (it == items_.end()) return Outcome::no_entry();
  return Outcome::ok(it->second);
}

Result<void, std::string> MemoryKeychain::set(const Entry& e, const std::string& value) {
  std::lock_guard lock(m_);
  log_.push_back("set " + e.account);
  if (auto f = fault_for(Op::Set, e.account)) return unexpected(*f);
  items_[{e.service, e.account}] = value;
  return {};
}

Outcome MemoryKeychain::remove(const Entry& e) {
  std::lock_guard lock(m_);
  log_.push_back("remove " + e.account);
  if (auto f = fault_for(Op::Remove, e.account)) return Outcome::failed(*f);
  // Nothing erased means the item was not there, which is reported as no entry rather than as a
  // failure.
  if (items_.erase({e.service, e.account}) == 0) return Outcome::no_entry();
  return Outcome::ok();
}

void MemoryKeychain::fail(Op op, const std::string& account, const std::string& message) {
  std::lock_guard lock(m_);
  faults_.push_back({op, account, message});
}

void MemoryKeychain::clear_faults() {
  std::lock_guard lock(m_);
  faults_.clear();
}

void MemoryKeychain::put(const std::string& service, const std::string& account, const std::string& value) {
  std::lock_guard lock(m_);
  items_[{service, account}] = value;
}

std::optional<std::string> MemoryKeychain::value(const std::string& service, const std::string& account) const {
  std::lock_guard lock(m_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MemoryKeychain::accounts(const std::string& service) const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  // The map is ordered by service and then account, so the names come out sorted, not in the order
  // they were stored.
  for (const auto& [k, v] : items_)
    if (k.first == service) out.push_back(k.second);
  return out;
}

void MemoryKeychain::erase_all() {
  std::lock_guard lock(m_);
  items_.clear();
}

std::vector<std::string> MemoryKeychain::log() const {
  std::lock_guard lock(m_);
  return log_;
}

void MemoryKeychain::clear_log() {
  std::lock_guard lock(m_);
  log_.clear();
}

}  // namespace tulor::keychain
