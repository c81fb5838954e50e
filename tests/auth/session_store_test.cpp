// The session store over the in-memory keychain: chunking, heads, damaged data, clearing.
#include <gmock/gmock.h>

#include "auth_fixture.hpp"
#include "core/text.hpp"

namespace tulor::testing_auth {
namespace {

using auth::TokenBundle;
using keychain::MemoryKeychain;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Hand-placed entries and the store's own writes must share this service name, or the store under
// test would never see what a test puts in the keychain.
const std::string kSvc = auth::keychain_service();

// Parts count from zero beside the bare head entry "kc-tokens", so a head of "2" goes with
// kc-tokens-0 and kc-tokens-1.
std::string part_name(std::size_t i) { return "kc-tokens-" + std::to_string(i); }

// A bundle whose JSON text has exactly `chars` characters, most of them two-byte Cyrillic letters.
TokenBundle bundle_with_chars(std::size_t chars) {
  // With an empty token the JSON text takes 71 characters, so asking for 1000 adds 929 letters,
  // 465 of them two bytes long. That text is 1465 bytes, which shows up any code that counts bytes
  // where it should count characters.
  TokenBundle b{"", std::nullopt, 1, std::nullopt};
  const std::size_t overhead = text::utf8_length(b.to_json_text());
  std::string access;
  for (std::size_t i = overhead; i < chars; ++i) access += (i % 2) ? "ж" : "a";
  b.access_token = access;
  // Fails when `chars` is below the 71 characters of the empty bundle, or when the writer starts
  // to escape Cyrillic letters, which would lengthen the text.
  EXPECT_EQ(text::utf8_length(b.to_json_text()), chars);
  return b;
}

// The put_ helpers write to the keychain behind the store's back, which lets a test build records
// that the store itself would not write. Call restart() when a cached bundle could otherwise
// answer in place of the keychain.
class SessionStoreTest : public AuthFixture {
 protected:
  std::vector<std::string> stored_accounts() { return keychain->accounts(kSvc); }
  void put_head(const std::string& v) { keychain->put(kSvc, "kc-tokens", v); }
  void put_part(std::size_t i, const std::string& v) { keychain->put(kSvc, part_name(i), v); }
  // Stores `b` by hand in three parts.
  void put_three_parts(const TokenBundle& b) {
    // The cut is made in bytes and the last part takes the remainder: 74 bytes become 24, 24 and
    // 26. The parts are far shorter than the store's own, so reading must join them without
    // expecting a full length.
    const std::string t = b.to_json_text();
    const std::size_t third = t.size() / 3;
    put_part(0, t.substr(0, third));
    put_part(1, t.substr(third, third));
    put_part(2, t.substr(2 * third));
  }
};

// Absent optional fields are written as null and not left out, and the exact string pins the key
// order too.
TEST(SessionRecords, BundleJsonHasFixedKeyOrderAndNulls) {
  TokenBundle b{"a", std::nullopt, 42, std::string("i")};
  EXPECT_EQ(b.to_json_text(), R"({"access_token":"a","refresh_token":null,"expires_at":42,"id_token":"i"})");
  auth::AuthUser u{"s", "N", std::nullopt, true, std::nullopt, std::nullopt};
  EXPECT_EQ(json::dump(u.to_json()),
            R"({"sub":"s","name":"N","email":null,"email_verified":true,"preferred_username":null,"picture":null})");
}

TEST(SessionRecords, BundleReadingIsStrict) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Only access_token and expires_at are required. Unknown keys, null optionals and outer spaces
  // pass, while a repeated key, a negative or fractional time, a wrong type or text after the
  // object rejects the whole bundle.
  const Case cases[] = {
      {R"({"access_token":"a","expires_at":5})", true},
      {R"({"access_token":"a","expires_at":5,"refresh_token":null,"id_token":null,"extra":[1]})", true},
      {R"( {"access_token":"a","expires_at":5} )", true},
      {R"({"access_token":"a"})", false},
      {R"({"access_token":"a","expires_at":-5})", false},
      {R"({"access_token":"a","expires_at":5.5})", false},
      {R"({"access_token":"a","expires_at":"5"})", false},
      {R"({"access_token":"a","expires_at":5,"expires_at":6})", false},
      {R"({"access_token":"a","expires_at":5} x)", false},
      {R"({"access_token":7,"expires_at":5})", false},
      {R"({"access_token":"a","expires_at":5,"refresh_token":3})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(TokenBundle::from_json_text(c.text)), c.ok) << c.text;
}

TEST_F(SessionStoreTest, ChunkingByCharacters) {
  struct Case {
    std::size_t chars;
    std::size_t parts;
    std::size_t last_part_chars;
  };
  // Parts hold 1000 characters and the last one the rest: 2500 gives 1000, 1000 and 500. 64000
  // fills the limit of 64 parts exactly, and the next test goes one character past it.
  const Case cases[] = {{1000, 1, 1000}, {1001, 2, 1}, {2500, 3, 500}, {64000, 64, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chars);
    // All cases share one fixture, so entries left by the previous case would spoil the account
    // count below, and old log lines would spoil the check of the write order.
    keychain->erase_all();
    keychain->clear_log();
    restart();
    const auto b = bundle_with_chars(c.chars);
    ASSERT_TRUE(store().store_signed_in_session(b));
    EXPECT_EQ(keychain->value(kSvc, "kc-tokens"), std::to_string(c.parts));
    EXPECT_EQ(stored_accounts().size(), c.parts + 1);
    for (std::size_t i = 0; i + 1 < c.parts; ++i) EXPECT_EQ(text::utf8_length(*keychain->value(kSvc, part_name(i))), 1000u);
    EXPECT_EQ(text::utf8_length(*keychain->value(kSvc, part_name(c.parts - 1))), c.last_part_chars);
    // The head is written "0" first and its count last, after every part.
    const auto log = keychain->log();
    // Index 0 is the head's "0", indexes 1 to `parts` are the parts, and `parts` + 1 is the final
    // head. For 2500 characters that is index 4; later entries are not checked.
    ASSERT_GE(log.size(), c.parts + 2);
    EXPECT_EQ(log.front(), "set kc-tokens");
    EXPECT_EQ(log[c.parts + 1], "set kc-tokens");
    // Read back from the keychain, not the cache.
    restart();
    auto read = store().read_session();
    ASSERT_TRUE(read);
    ASSERT_TRUE(*read);
    EXPECT_EQ(**read, b);
  }
}

TEST_F(SessionStoreTest, TooLargeBundleIsRefusedBeforeTouchingTheKeychain) {
  put_head("1");
  put_part(0, TokenBundle{"old", std::nullopt, 1, std::nullopt}.to_json_text());
  keychain->clear_log();
  // 64001 characters need 65 parts. The count has to be checked before the first write, because
  // setting the head to "0" would already destroy the old session.
  auto r = store().store_signed_in_session(bundle_with_chars(64001));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "токен слишком большой: 65 частей > лимит 64");
  EXPECT_TRUE(keychain->log().empty());
  auto l = store().lock_session_cache();
  EXPECT_FALSE(store().session_cache());
}

TEST_F(SessionStoreTest, ShortBundleSavedOverLongOneRemovesLeftovers) {
  ASSERT_TRUE(store().store_signed_in_session(bundle_with_chars(4500)));  // 5 parts
  ASSERT_EQ(stored_accounts().size(), 6u);
  const auto short_one = bundle_with_chars(1500);  // 2 parts
  // Parts 2 to 4 of the first bundle lie past the new head, so no later read would reach them. The
  // save has to delete them itself, or old token text would stay in the keychain.
  ASSERT_TRUE(store().store_signed_in_session(short_one));
  EXPECT_EQ(keychain->value(kSvc, "kc-tokens"), "2");
  EXPECT_THAT(stored_accounts(), UnorderedElementsAreArray({"kc-tokens", "kc-tokens-0", "kc-tokens-1"}));
  restart();
  EXPECT_EQ(**store().read_session(), short_one);
}

TEST_F(SessionStoreTest, HeadValues) {
  const TokenBundle b{"tok", std::string("r"), 99, std::nullopt};
  struct Case {
    std::string head;
    bool session;
  };
  // All three parts are valid in every case, so the head alone decides. Unicode spaces around the
  // number and a single plus are accepted; 65 is over the part limit, and the last value
  // overflows. The literal with the no-break space is split because a hex escape would otherwise
  // swallow the digit 3.
  const Case cases[] = {{"3", true},   {" 3 ", true},  {"+3", true},  {"\xC2\xA0" "3\xE2\x80\x83", true},
                        {"-3", false}, {"3a", false},  {"", false},   {"65", false},
                        {"0", false},  {"++3", false}, {"99999999999999999999999", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("head '" + c.head + "'");
    keychain->erase_all();
    restart();
    put_three_parts(b);
    put_head(c.head);
    auto r = store().read_session();
    // A bad head counts as "no session" and not as an error, so the outer result succeeds even
    // where the inner one is empty.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.session);
    if (c.session) {
      EXPECT_EQ(**r, b);
    }
  }
}

TEST_F(SessionStoreTest, MissingPartIsNoSessionButAFailingPartIsAnError) {
  const TokenBundle b{"tok", std::nullopt, 99, std::nullopt};
  put_three_parts(b);
  put_head("3");
  // An unanswered read says nothing about whether a session exists, so it must surface as an error
  // with the part's number. Reporting "no session" here would make a locked keychain look like a
  // sign-out.
  keychain->fail(MemoryKeychain::Op::Get, "kc-tokens-1", "boom");
  auto failing = store().read_session();
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "чтение сессии (часть 1): boom");

  keychain->clear_faults();
  keychain->fail(MemoryKeychain::Op::Get, "kc-tokens", "locked");
  EXPECT_EQ(store().read_session().error(), "чтение сессии: locked");

  keychain->clear_faults();
  // A failure to make the entry carries another message prefix than a failure to read it, so the
  // two can be told apart.
  keychain->fail(MemoryKeychain::Op::Entry, "kc-tokens-2", "bad name");
  EXPECT_EQ(store().read_session().error(), "хранилище ключей (часть 2): bad name");

  keychain->clear_faults();
  keychain->erase_all();
  put_three_parts(b);
  put_head("3");
  (void)keychain->remove({kSvc, "kc-tokens-1"});
  auto missing = store().read_session();
  // The outer result is the success of the reading, the inner one the presence of a session. The
  // head and parts 0 and 2 are the three entries that remain.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Damaged data is left for the next save or clear.
  EXPECT_EQ(stored_accounts().size(), 3u);
}

TEST_F(SessionStoreTest, DamagedJsonReadsAsNoSession) {
  // Each text sits whole in one part under a valid head, so only the parsing of the bundle can
  // turn it down.
  for (const std::string text : {R"({"access_token":"a"})", R"({"access_token":"a","expires_at":-1})",
                                 R"({"access_token":"a","expires_at":1.5})", "not json"}) {
    keychain->erase_all();
    put_head("1");
    put_part(0, text);
    auto r = store().read_session();
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(*r) << text;
  }
}

TEST_F(SessionStoreTest, CachedBundleWinsOverTheKeychain) {
  const auto b = bundle_with_chars(300);
  ASSERT_TRUE(store().store_signed_in_session(b));
  // Emptying the keychain behind the store leaves the cache as the only source, and the empty log
  // shows that the head was not even looked up.
  keychain->erase_all();
  keychain->clear_log();
  EXPECT_EQ(**store().read_session(), b);
  EXPECT_TRUE(keychain->log().empty());
}

TEST_F(SessionStoreTest, FailedWriteLeavesHeadAtZeroAndCacheUntouched) {
  // 1500 characters make two parts, so the head's "0" and part 0 are written before part 1 fails.
  // The head then stays "0", and the later read finds no session despite the stored part.
  keychain->fail(MemoryKeychain::Op::Set, "kc-tokens-1", "disk full");
  auto r = store().store_signed_in_session(bundle_with_chars(1500));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "не удалось сохранить вход (часть 1): disk full");
  EXPECT_EQ(keychain->value(kSvc, "kc-tokens"), "0");
  {
    auto l = store().lock_session_cache();
    EXPECT_FALSE(store().session_cache());
  }
  EXPECT_FALSE(*store().read_session());
}

TEST_F(SessionStoreTest, ClearDeletesEveryExistingPartEvenAfterAGap) {
  put_head("4");
  // Part 40 lies far past the head's count of 4, so clearing may trust neither the count nor the
  // first missing part as the end.
  for (std::size_t i : {0, 1, 3, 40}) put_part(i, "x");  // part 2 is missing
  ASSERT_TRUE(store().clear_session());
  EXPECT_TRUE(stored_accounts().empty());
}

TEST_F(SessionStoreTest, ClearReportsOnlyFailedDeletesAndGoesOn) {
  ASSERT_TRUE(store().store_signed_in_session(bundle_with_chars(1500)));
  {
    // The block releases the lock before clear_session runs, which resets this same cache.
    auto l = store().lock_user_cache();
    store().user_cache() = auth::CachedUser{auth::AuthUser{"s"}, "tok", 1};
  }
  keychain->fail(MemoryKeychain::Op::Remove, "kc-tokens-0", "denied");
  auto r = store().clear_session();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "выход из сессии не завершён: часть 0: denied");
  // Part 1 and the head are gone although part 0, which comes before them, could not be deleted.
  EXPECT_THAT(stored_accounts(), ElementsAre("kc-tokens-0"));
  // Signed out in memory even though the keychain could not be cleaned.
  {
    auto l = store().lock_session_cache();
    EXPECT_FALSE(store().session_cache());
  }
  {
    auto l = store().lock_user_cache();
    EXPECT_FALSE(store().user_cache());
  }

  keychain->clear_faults();
  keychain->fail(MemoryKeychain::Op::Remove, "kc-tokens", "denied");
  // Failures are joined with "; ", parts first and the head last. The head was already deleted by
  // the previous call, yet its injected fault is still reported.
  keychain->fail(MemoryKeychain::Op::Remove, "kc-tokens-0", "again");
  EXPECT_EQ(store().clear_session().error(), "выход из сессии не завершён: часть 0: again; счётчик: denied");

  keychain->clear_faults();
  // Without the head's entry clearing ends with that single error and no list of parts.
  keychain->fail(MemoryKeychain::Op::Entry, "kc-tokens", "no keyring");
  EXPECT_EQ(store().clear_session().error(), "хранилище ключей: no keyring");
}

TEST_F(SessionStoreTest, SnapshotFailuresAreCountedAndLogged) {
  const auto b = bundle_with_chars(200);
  {
    auto l = store().lock_session_cache();
    // Only the cache is filled, since persist_cache_snapshot takes the bundle from there and
    // returns no result; the log and the counter are the only signs of failure.
    store().session_cache() = b;
  }
  keychain->fail(MemoryKeychain::Op::Set, "kc-tokens", "locked");
  store().persist_cache_snapshot();
  store().persist_cache_snapshot();
  EXPECT_EQ(logs.count(log::Level::Warn, "persist_cache_snapshot: запись keychain не удалась: не удалось сохранить вход: locked"), 2u);
  EXPECT_FALSE(logs.has(log::Level::Error, "persist_cache_snapshot"));
  // The third failure in a row raises the level from warning to error. One successful write sets
  // the counter back to 0, so only unbroken runs count.
  store().persist_cache_snapshot();
  EXPECT_TRUE(logs.has(log::Level::Error,
                       "persist_cache_snapshot: 3 записей keychain подряд не удались, сессия не переживёт перезапуск"));
  keychain->clear_faults();
  store().persist_cache_snapshot();
  EXPECT_EQ(store().keychain_failure_count().load(), 0u);
  EXPECT_EQ(keychain->value(kSvc, "kc-tokens"), "1");

  // Signed out meanwhile: nothing is written and the counter stays.
  restart();
  keychain->erase_all();
  keychain->clear_log();
  store().persist_cache_snapshot();
  EXPECT_TRUE(keychain->log().empty());
}

// A cached profile can be answered even when its token is not the session's, as SessionTest shows,
// so one left over from the previous user could appear under the new sign-in.
TEST_F(SessionStoreTest, NewSignInDropsThePreviousUsersCachedProfile) {
  {
    auto l = store().lock_user_cache();
    store().user_cache() = auth::CachedUser{auth::AuthUser{"previous"}, "old", 1};
  }
  keychain->fail(MemoryKeychain::Op::Set, "kc-tokens", "locked");
  ASSERT_FALSE(store().store_signed_in_session(bundle_with_chars(200)));
  {
    auto l = store().lock_user_cache();
    EXPECT_TRUE(store().user_cache());  // a failed sign-in changes nothing
  }
  keychain->clear_faults();
  ASSERT_TRUE(store().store_signed_in_session(bundle_with_chars(200)));
  auto l = store().lock_user_cache();
  EXPECT_FALSE(store().user_cache());
}

}  // namespace
}  // namespace tulor::testing_auth
