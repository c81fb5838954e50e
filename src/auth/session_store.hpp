#pragma once
// The signed-in session: a TokenBundle kept in the keychain across restarts and served from memory.
// The keychain holds the bundle's JSON cut into numbered parts behind a head item that says how many
// parts there are; the head holds "0" while a write is in progress, so a write that breaks off reads
// as no session. All operations block on the keychain; callers run them on the blocking pool.
//
// Lock order: refresh_lock (tokens.hpp) -> keychain_persist_lock -> session cache lock. The user
// cache lock is never held together with another lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/keychain/keychain.hpp"

namespace tulor::auth {

struct TokenBundle {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at = 0;  // Unix seconds
  std::optional<std::string> id_token;
  std::optional<std::uint64_t> lifetime;  // seconds the provider granted; unknown in older sessions

  /// Compact JSON, keys in declaration order, absent values as null ("lifetime" only when known).
  std::string to_json_text() const;
  /// Strict reading: a repeated key or trailing text fails.
  static Result<TokenBundle, std::string> from_json_text(std::string_view text);
  bool operator==(const TokenBundle&) const = default;
};

struct AuthUser {
  std::string sub;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<bool> email_verified;
  std::optional<std::string> preferred_username;
  std::optional<std::string> picture;

  OJson to_json() const;
  /// Claims object (user-info reply or ID-token payload); throws json::DecodeError.
  static AuthUser from_json(const Json& j);
  bool operator==(const AuthUser&) const = default;
};

struct CachedUser {
  AuthUser user;
  std::string access_token;  // the token the profile was obtained with
  std::uint64_t cached_at = 0;
};

inline constexpr std::size_t TOKEN_PART_CHARS = 1000;
inline constexpr std::size_t MAX_TOKEN_PARTS = 64;
inline constexpr const char* kHeadAccount = "kc-tokens";

/// "tulor-assistant-adhoc-" followed by the application version.
std::string keychain_service();

/// The session as stored: the keychain items and the caches in front of them. One per Auth.
class SessionStore {
 public:
  explicit SessionStore(std::shared_ptr<keychain::Keychain> keychain);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // ---- keychain -------------------------------------------------------------------------------------

  Result<keychain::Entry, std::string> keychain_head_entry();
  Result<keychain::Entry, std::string> keychain_part_entry(std::size_t i);

  /// The stored session (memory first, then the keychain); none when absent or damaged.
  Result<std::optional<TokenBundle>, std::string> read_session();
  /// Writes the keychain only; the caller holds keychain_persist_lock.
  Result<void, std::string> save_session(const TokenBundle& bundle);
  /// A fresh sign-in: keychain, then (on success) the session cache. The previous user's cached
  /// profile is dropped so that it is never shown for the new account.
  Result<void, std::string> store_signed_in_session(const TokenBundle& bundle);
  /// Writes whatever the session cache holds (after a refresh); failures are only logged.
  void persist_cache_snapshot();
  /// Empties both caches, then deletes every session item in the keychain.
  Result<void, std::string> clear_session();

  // ---- caches -----------------------------------------------------------------------------------------

  std::unique_lock<std::mutex> lock_session_cache();
  std::unique_lock<std::mutex> lock_user_cache();
  /// Valid only while the matching lock is held.
  std::optional<TokenBundle>& session_cache();
  std::optional<CachedUser>& user_cache();
  std::mutex& keychain_persist_lock();
  std::atomic<std::uint32_t>& keychain_failure_count();

 private:
  const std::shared_ptr<keychain::Keychain> keychain_;
  std::mutex session_mutex_;
  std::optional<TokenBundle> session_;
  std::mutex user_mutex_;
  std::optional<CachedUser> user_;
  std::mutex persist_mutex_;
  std::atomic<std::uint32_t> failures_{0};
};

}  // namespace tulor::auth
