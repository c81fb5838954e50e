// The session store on the real Secret Service (gnome-keyring in a private D-Bus session).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "fakes/rigs.hpp"
#include "auth/session_store.hpp"
#include "platform/keychain/keychain.hpp"

namespace tulor {
namespace {


class SecretServiceKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    TULOR_REQUIRE_RIG(testkit::env_set("DBUS_SESSION_BUS_ADDRESS"), "a D-Bus session with a keyring",
                      "run under scripts/test or dbus-run-session + scripts/lib/session-rig.sh");
    real = keychain::make_secret_service_keychain(20000);
  }
  std::shared_ptr<keychain::Keychain> real;
  // A service of our own so that a developer's real session is never touched.
  const std::string svc = "tulor-assistant-test-" + std::to_string(::getpid());
};

TEST_F(SecretServiceKeychain, RoundTripsALargeBundle) {
  auto probe = real->entry(svc, "probe");
  ASSERT_TRUE(probe);
  auto w = real->set(*probe, "x");
  TULOR_REQUIRE_RIG(w, "a usable Secret Service (" << w.error() << ")", "gnome-keyring-daemon --unlock in the session");
  EXPECT_EQ(real->get(*probe).text, "x");
  EXPECT_EQ(real->remove(*probe).kind, keychain::Outcome::Kind::Ok);
  EXPECT_EQ(real->get(*probe).kind, keychain::Outcome::Kind::NoEntry);
  EXPECT_EQ(real->remove(*probe).kind, keychain::Outcome::Kind::NoEntry);

  auto store_over_real = [&] { return std::make_unique<auth::SessionStore>(real); };
  auto store = store_over_real();
  ASSERT_TRUE(store->clear_session());  // leftovers of an earlier run of this build

  // About 20 parts of mixed ASCII and Cyrillic text.
  auth::TokenBundle big;
  for (int i = 0; i < 9000; ++i) big.access_token += (i % 3 == 0) ? "щ" : "k";
  big.refresh_token = std::string(6000, 'r');
  big.id_token = std::string(4000, 'i');
  big.expires_at = 1'900'000'123;
  ASSERT_TRUE(store->store_signed_in_session(big));

  store = store_over_real();  // as after a restart: read from the keyring
  auto read = store->read_session();
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, big);

  // A shorter bundle over it, then sign-out: nothing of the session stays in the keyring.
  auth::TokenBundle small{"short", std::nullopt, 5, std::nullopt};
  ASSERT_TRUE(store->store_signed_in_session(small));
  store = store_over_real();
  EXPECT_EQ(**store->read_session(), small);
  ASSERT_TRUE(store->clear_session());
  EXPECT_FALSE(*store->read_session());
  for (std::size_t i = 0; i < auth::MAX_TOKEN_PARTS; ++i)
    EXPECT_EQ(real->get(*store->keychain_part_entry(i)).kind, keychain::Outcome::Kind::NoEntry) << i;
}

// Each call is watched for its bound while other calls start and end around it; the watchdog once
// kept waiting on the deadline of a call that had already ended (heap use-after-free under ASan).
TEST_F(SecretServiceKeychain, ManyOverlappingBoundedCalls) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto e = real->entry(svc, "item-" + std::to_string(t));
      if (!e) return void(++failures);
      for (int i = 0; i < 25; ++i) {
        const std::string v = std::to_string(t) + ":" + std::to_string(i);
        if (!real->set(*e, v) || real->get(*e).text != v) ++failures;
      }
      if (real->remove(*e).kind != keychain::Outcome::Kind::Ok) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Each keychain bounds its calls with a watchdog of its own, whose thread ends with the keychain.
TEST_F(SecretServiceKeychain, DroppedKeychainsLeaveNoThreadBehind) {
  auto e = real->entry(svc, "threads");
  ASSERT_TRUE(e);
  (void)real->get(*e);  // the bus connection's own threads start here, once
  const auto before = thread_count();
  for (int i = 0; i < 10; ++i) {
    auto k = keychain::make_secret_service_keychain(20000);
    EXPECT_NE(k->get(*e).kind, keychain::Outcome::Kind::Failed);
  }
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace tulor
