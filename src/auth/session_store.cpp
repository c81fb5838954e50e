/*
 * Keeps the sign-in across restarts by cutting its JSON into small keychain items, and serves it
 * from memory once it has been read. A save writes the head item as "0", then the parts, then the
 * real count; a read goes the other way and takes a bad count, a missing part or unreadable JSON
 * as no session, while a keychain failure is reported as an error. `keychain_persist_lock` puts
 * saves and clears in a row, and two separate mutexes guard the in-memory session and the cached
 * profile.
 */
#include "auth/session_store.hpp"

#include "core/app_identity.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tulor::auth {

namespace {

constexpr std::string_view kTarget = "tulor_assistant_lib::auth";

// Decodes one UTF-8 scalar at s[i]; returns its length (1 for a stray byte).
std::size_t scalar_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  // The lead byte gives the length and its own payload bits, and each following byte adds six
  // more: C2 A0 gives 2, then (2 << 6) | 0x20 = 0xA0, the no-break space.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else { cp = 0xFFFD; return 1; }
  // A sequence cut off by the end of the text counts as one stray byte, so the loops that add up
  // the returned lengths still move on and stay within the text.
  if (i + n > s.size()) { cp = 0xFFFD; return 1; }
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::uint32_t cp;
    const auto n = scalar_at(s, b, cp);
    if (!is_unicode_space(cp)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Going backwards, the start of the last character is found by skipping continuation bytes
    // (10xxxxxx); only from there can it be decoded and tested for white space.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::uint32_t cp;
    scalar_at(s, start, cp);
    if (!is_unicode_space(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Cuts text into pieces of `chars` Unicode scalars each (the last holds the rest).
std::vector<std::string> cut_by_chars(std::string_view text, std::size_t chars) {
  // Counting scalars instead of bytes keeps a multi-byte character from being split between two
  // keychain items. With `chars` = 1000, a text of 2500 characters gives pieces of 1000, 1000 and
  // 500; an empty text gives no pieces.
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    std::size_t count = 0;
    while (i < text.size() && count < chars) {
      std::uint32_t cp;
      i += scalar_at(text, i, cp);
      ++count;
    }
    parts.emplace_back(text.substr(start, i - start));
  }
  return parts;
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------------

std::string TokenBundle::to_json_text() const {
  OJson j = OJson::object();
  j["access_token"] = access_token;
  j["refresh_token"] = refresh_token ? OJson(*refresh_token) : OJson(nullptr);
  j["expires_at"] = expires_at;
  j["id_token"] = id_token ? OJson(*id_token) : OJson(nullptr);
  if (lifetime) j["lifetime"] = *lifetime;
  return json::dump(j);
}

// The decoding helpers throw; the exceptions end here as an error text, which `read_session` takes
// to mean a damaged session. Only the access token and its expiry are required.
Result<TokenBundle, std::string> TokenBundle::from_json_text(std::string_view text) {
  try {
    const Json j = json::parse(text, /*reject_duplicates=*/true);
    TokenBundle b;
    b.access_token = json::required<std::string>(j, "access_token");
    b.expires_at = json::required<std::uint64_t>(j, "expires_at");
    b.refresh_token = json::optional<std::string>(j, "refresh_token");
    b.id_token = json::optional<std::string>(j, "id_token");
    b.lifetime = json::optional<std::uint64_t>(j, "lifetime");
    return b;
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

OJson AuthUser::to_json() const {
  // An absent claim is written as null, so the object has the same six keys for every user.
  auto opt = [](const auto& v) { return v ? OJson(*v) : OJson(nullptr); };
  OJson j = OJson::object();
  j["sub"] = sub;
  j["name"] = opt(name);
  j["email"] = opt(email);
  j["email_verified"] = opt(email_verified);
  j["preferred_username"] = opt(preferred_username);
  j["picture"] = opt(picture);
  return j;
}

// `sub` is the one claim that must be present; a missing one throws, while the others just stay
// empty.
AuthUser AuthUser::from_json(const Json& j) {
  AuthUser u;
  u.sub = json::required<std::string>(j, "sub");
  u.name = json::optional<std::string>(j, "name");
  u.email = json::optional<std::string>(j, "email");
  u.email_verified = json::optional<bool>(j, "email_verified");
  u.preferred_username = json::optional<std::string>(j, "preferred_username");
  u.picture = json::optional<std::string>(j, "picture");
  return u;
}

// ---- state ------------------------------------------------------------------------------------------

SessionStore::SessionStore(std::shared_ptr<keychain::Keychain> keychain) : keychain_(std::move(keychain)) {}

// The lock moves to the caller and lasts until its scope ends, hence the small brace blocks below.
// These mutexes are not recursive: `read_session`, `store_signed_in_session` and `clear_session`
// take them themselves and must not be called with one held.
std::unique_lock<std::mutex> SessionStore::lock_session_cache() { return std::unique_lock(session_mutex_); }
std::unique_lock<std::mutex> SessionStore::lock_user_cache() { return std::unique_lock(user_mutex_); }
std::optional<TokenBundle>& SessionStore::session_cache() { return session_; }
std::optional<CachedUser>& SessionStore::user_cache() { return user_; }
std::mutex& SessionStore::keychain_persist_lock() { return persist_mutex_; }
std::atomic<std::uint32_t>& SessionStore::keychain_failure_count() { return failures_; }

// The version is part of the service name, so an application with another version looks under
// another name and does not find this session.
std::string keychain_service() { return std::string("tulor-assistant-adhoc-") + app_identity::kVersion; }

Result<keychain::Entry, std::string> SessionStore::keychain_head_entry() {
  auto e = keychain_->entry(keychain_service(), kHeadAccount);
  if (!e) return unexpected("хранилище ключей: " + e.error());
  return e;
}

// Parts are numbered from 0 after the head's account name: "kc-tokens-0", "kc-tokens-1" and so on.
Result<keychain::Entry, std::string> SessionStore::keychain_part_entry(std::size_t i) {
  auto e = keychain_->entry(keychain_service(), std::string(kHeadAccount) + "-" + std::to_string(i));
  if (!e) return unexpected("хранилище ключей (часть " + std::to_string(i) + "): " + e.error());
  return e;
}

// ---- operations -------------------------------------------------------------------------------------

Result<std::optional<TokenBundle>, std::string> SessionStore::read_session() {
  {
    // The lock is dropped before the keychain is asked, so a slow keychain does not hold up other
    // users of the cache.
    auto l = lock_session_cache();
    if (session_cache()) return std::optional<TokenBundle>(*session_cache());
  }
  auto& kc = keychain_;
  auto head_entry = keychain_head_entry();
  if (!head_entry) return unexpected(head_entry.error());
  const auto head = kc->get(*head_entry);
  // No head item means signed out, a failed read does not: `get_access_token` turns the first into
  // a rejection and the second into a passing failure.
  if (head.kind == keychain::Outcome::Kind::NoEntry) return std::optional<TokenBundle>();
  if (head.kind == keychain::Outcome::Kind::Failed) return unexpected("чтение сессии: " + head.text);

  const auto n = text::parse_decimal(trim_unicode(head.text));
  // The limit keeps a corrupt count from starting a long run of keychain reads. A head of "0"
  // passes, reads no parts and fails at the JSON below, which is how an unfinished save comes out
  // as no session.
  if (!n || *n > MAX_TOKEN_PARTS) return std::optional<TokenBundle>();

  std::string joined;
  for (std::size_t i = 0; i < *n; ++i) {
    auto part_entry = keychain_part_entry(i);
    if (!part_entry) return unexpected(part_entry.error());
    const auto part = kc->get(*part_entry);
    // A counted part that is gone is what an interrupted clear leaves behind, so it means no
    // session, not an error.
    if (part.kind == keychain::Outcome::Kind::NoEntry) return std::optional<TokenBundle>();
    if (part.kind == keychain::Outcome::Kind::Failed)
      return unexpected("чтение сессии (часть " + std::to_string(i) + "): " + part.text);
    joined += part.text;
  }

  auto bundle = TokenBundle::from_json_text(joined);
  if (!bundle) return std::optional<TokenBundle>();  // damaged: no session, items left as they are
  {
    // Only a session that was found is remembered; while there is none, each call asks the
    // keychain again.
    auto l = lock_session_cache();
    session_cache() = *bundle;
  }
  return std::optional<TokenBundle>(std::move(*bundle));
}

Result<void, std::string> SessionStore::save_session(const TokenBundle& bundle) {
  std::string text;
  try {
    // Serialising and the size check come before the first keychain write, so a bundle that fails
    // either one leaves the stored session as it was. The limit is 64 parts of 1000 characters,
    // 64000 in all.
    text = bundle.to_json_text();
  } catch (const std::exception& e) {
    return unexpected("сериализация токенов: " + std::string(e.what()));
  }
  const auto parts = cut_by_chars(text, TOKEN_PART_CHARS);
  const std::size_t n = parts.size();
  if (n > MAX_TOKEN_PARTS)
    return unexpected("токен слишком большой: " + std::to_string(n) + " частей > лимит " +
                      std::to_string(MAX_TOKEN_PARTS));

  auto& kc = keychain_;
  auto head = keychain_head_entry();
  if (!head) return unexpected(head.error());
  // From here until the real count is written the old session is no longer readable. Without this
  // step, a save that broke off could leave new parts mixed with old ones under the old count.
  if (auto w = kc->set(*head, "0"); !w) return unexpected("не удалось сохранить вход: " + w.error());

  for (std::size_t i = 0; i < n; ++i) {
    auto part = keychain_part_entry(i);
    if (!part) return unexpected(part.error());
    if (auto w = kc->set(*part, parts[i]); !w)
      return unexpected("не удалось сохранить вход (часть " + std::to_string(i) + "): " + w.error());
  }

  head = keychain_head_entry();
  if (!head) return unexpected(head.error());
  // Written last, because this count is what makes the new parts valid. Leftover parts beyond it
  // are not read.
  if (auto w = kc->set(*head, std::to_string(n)); !w) return unexpected("не удалось сохранить вход: " + w.error());

  // Leftovers of a longer earlier bundle; never fails the save.
  for (std::size_t i = n; i < MAX_TOKEN_PARTS; ++i) {
    auto part = keychain_part_entry(i);
    if (!part) break;
    const auto d = kc->remove(*part);
    if (d.kind == keychain::Outcome::Kind::NoEntry) break;
  }
  return {};
}

Result<void, std::string> SessionStore::store_signed_in_session(const TokenBundle& bundle) {
  Result<void, std::string> saved;
  {
    // Held over both the keychain write and the cache update. Otherwise a snapshot running between
    // them could copy the old session from the cache and write it over the new one.
    std::lock_guard persist(keychain_persist_lock());
    saved = save_session(bundle);
    if (saved) {
      auto l = lock_session_cache();
      session_cache() = bundle;
    }
  }
  if (saved) {
    // Taken only after the other two locks are released, as the lock order demands. If the save
    // failed, the cached session and profile stay untouched.
    auto l = lock_user_cache();
    user_cache().reset();
  }
  return saved;
}

void SessionStore::persist_cache_snapshot() {
  // The cache is copied only once this lock is held, so when several renewals queue up, the last
  // to write stores the newest session and not the one current when it was queued.
  std::lock_guard persist(keychain_persist_lock());
  std::optional<TokenBundle> copy;
  {
    auto l = lock_session_cache();
    copy = session_cache();
  }
  if (!copy) return;  // signed out meanwhile
  auto saved = save_session(*copy);
  if (saved) {
    // The counter holds failures in a row, so one success starts it over.
    keychain_failure_count().store(0);
    return;
  }
  // `fetch_add` returns the value before the addition: with two failures behind it, this one gives
  // 2 + 1 = 3 and is logged as an error.
  const auto n = keychain_failure_count().fetch_add(1) + 1;
  if (n >= 3) {
    log::error(kTarget, "persist_cache_snapshot: " + std::to_string(n) +
                            " записей keychain подряд не удались, сессия не переживёт перезапуск: " + saved.error());
  } else {
    log::warn(kTarget, "persist_cache_snapshot: запись keychain не удалась: " + saved.error());
  }
}

Result<void, std::string> SessionStore::clear_session() {
  {
    // The caches are emptied before waiting for the persist lock. A snapshot already writing
    // finishes first and its items are then deleted; one that starts later finds the cache empty
    // and writes nothing.
    auto l = lock_session_cache();
    session_cache().reset();
  }
  {
    auto l = lock_user_cache();
    user_cache().reset();
  }
  std::lock_guard persist(keychain_persist_lock());
  auto& kc = keychain_;
  std::vector<std::string> problems;
  // Every index is visited: a gap (a part deleted by an earlier, interrupted clear) must not
  // leave the parts after it behind.
  for (std::size_t j = 0; j < MAX_TOKEN_PARTS; ++j) {
    auto part = keychain_part_entry(j);
    if (!part) continue;
    const auto d = kc->remove(*part);
    // A part that does not exist counts as deleted. A real failure is noted and the loop goes on,
    // so one stubborn item does not keep the rest.
    if (d.kind == keychain::Outcome::Kind::Failed) problems.push_back("часть " + std::to_string(j) + ": " + d.text);
  }
  // The head goes last. Should the clear break off before it, the missing part 0 already makes
  // `read_session` report no session.
  auto head = keychain_head_entry();
  if (!head) return unexpected(head.error());
  const auto d = kc->remove(*head);
  if (d.kind == keychain::Outcome::Kind::Failed) problems.push_back("счётчик: " + d.text);
  if (problems.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) joined += "; ";
    joined += problems[i];
  }
  return unexpected("выход из сессии не завершён: " + joined);
}

}  // namespace tulor::auth
