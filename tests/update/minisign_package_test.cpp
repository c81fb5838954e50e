/*
 * Exercises update packages from signature to installation, plus the updater's version and address
 * rules. The signature tests sign a short text with fresh keys and pass key, signature and message
 * through `check`, which parses both texts before verifying. The package tests build archives in
 * memory with `write_package`, then read them back or install them over a directory in a
 * `TempDir`. Many refusals are told apart by their error text, so being refused for the wrong
 * reason fails the test there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "fakes/minisign_signer.hpp"
#include "update/minisign.hpp"
#include "update/package.hpp"
#include "update/updater.hpp"

namespace fs = std::filesystem;
using namespace tulor;
using namespace tulor::update;
using fakes::TestSigningKey;

namespace {
// Returns the first error unchanged, so a caller can tell an unreadable key or signature from one
// that parses but does not verify.
Result<void, std::string> check(const TestSigningKey& trusted, const std::string& sig_text, std::string_view msg) {
  auto key = parse_public_key(trusted.configured_pubkey());
  if (!key) return unexpected(key.error());
  auto sig = parse_signature(sig_text);
  if (!sig) return unexpected(sig.error());
  return verify(*key, *sig, msg);
}

// Binary mode keeps the bytes as stored. A file that cannot be opened yields an empty string
// instead of an error, so compare the result with non-empty content.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns a directory for one test and removes it with its contents on scope exit. `rand()` is not
// seeded here and repeats its sequence from run to run, so the process id keeps parallel runs
// apart while `rand()` separates instances within one process.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("tulor-upd-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(Minisign, AcceptsOnlyTheConfiguredKeysSignature) {
  const auto key = TestSigningKey::generate();
  const auto other = TestSigningKey::generate();
  const std::string pkg = "package bytes";
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "plain");
    EXPECT_TRUE(check(key, key.sign(pkg, prehashed), pkg));
    EXPECT_TRUE(check(key, text::base64_encode(key.sign(pkg, prehashed)), pkg));  // base64 of the file

    auto tampered = check(key, key.sign(pkg, prehashed), pkg + "!");
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "signature verification failed");

    auto wrong = check(key, other.sign(pkg, prehashed), pkg);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("signed with another key"), std::string::npos) << wrong.error();

    // Another key claiming the trusted key's id still fails the signature itself.
    auto forger = other;
    // `forger` is a copy, so `other` keeps its own id for the next pass of the loop.
    forger.key_id = key.key_id;
    auto forged = check(key, forger.sign(pkg, prehashed), pkg);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error(), "signature verification failed");
  }
  // The trusted comment is signed too.
  std::string sig = key.sign(pkg, true, "timestamp:1\tfile:a");
  auto pos = sig.find("file:a");
  // Both texts are six characters, so just one letter changes and the package's own signature
  // stays valid; the refusal has to come from the second signature, over the comment.
  sig.replace(pos, 6, "file:b");
  auto comment = check(key, sig, pkg);
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error(), "the trusted comment's signature does not verify");
}

TEST(Minisign, PublicKeyForms) {
  const auto key = TestSigningKey::generate();
  std::string file = key.public_key_file();
  std::string line = file.substr(file.find('\n') + 1);
  for (const std::string& form : {key.configured_pubkey(), file, line}) {
    auto k = parse_public_key(form);
    ASSERT_TRUE(k) << form;
    EXPECT_EQ(k->key_id, key.key_id);
    EXPECT_EQ(k->key, key.public_key);
  }
  EXPECT_EQ(key.configured_pubkey().size() % 4, 0u);
  // The last entry is valid base64 around a key file whose key line, four characters, decodes to
  // three bytes: the outer layer passes and the short key must be refused.
  for (const std::string& bad : std::vector<std::string>{"", "not base64!", text::base64_encode("untrusted comment: x\nAAAA\n")})
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  EXPECT_FALSE(parse_signature("untrusted comment: x\nAAAA\n"));
}

TEST(Package, RoundTripsAndRefusesUnsafeOrDamagedInput) {
  // The zero bytes need an explicit length: a plain literal would end at the first one, and the
  // test would miss data cut short there.
  std::vector<PackageEntry> entries = {
      {true, "lib", 0, ""}, {false, "tulor-assistant", 0755, "ELF..."}, {false, "lib/libx.so", 0644, std::string(3, '\0')}};
  auto back = read_package(write_package(entries));
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[1].path, "tulor-assistant");
  EXPECT_EQ((*back)[1].mode, 0755u);
  EXPECT_EQ((*back)[2].data, std::string(3, '\0'));

  // `write_package` accepts these paths; the refusal comes from the reader. Even `a/..` is
  // refused, although it resolves to the directory itself.
  for (std::string bad : {"../evil", "/etc/passwd", "a//b", "a/./b", "a/..", ""}) {
    auto r = read_package(write_package({{false, bad, 0644, "x"}}));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("unsafe path"), std::string::npos) << r.error();
  }
  std::string good = write_package(entries);
  EXPECT_FALSE(read_package(good.substr(0, good.size() - 5)));
  EXPECT_FALSE(read_package(good + "x"));
  EXPECT_FALSE(read_package("PK\x03\x04"));
}

TEST(Package, InstallSwapsTheWholeDirectory) {
  TempDir tmp;
  fs::path app = tmp.path / "tulor-assistant";
  fs::create_directories(app / "old-only");
  std::ofstream(app / kInstallMarker) << "0.1.52\n";
  std::ofstream(app / "tulor-assistant") << "old binary";
  std::ofstream(app / "old-only" / "stale.txt") << "stale";

  // The package holds no marker file, so the marker checked below has to be written by the
  // installer from its version argument. `old-only` is absent from it too and would survive if the
  // files were merely copied over.
  std::string pkg = write_package(
      {{false, "tulor-assistant", 0755, "new binary"}, {true, "resources", 0, ""}, {false, "resources/model.onnx", 0644, "m"}});
  auto r = install_package(pkg, app, "0.1.53");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(app / "tulor-assistant"), "new binary");
  EXPECT_EQ(read(app / "resources/model.onnx"), "m");
  EXPECT_EQ(read(app / kInstallMarker), "0.1.53\n");
  EXPECT_FALSE(fs::exists(app / "old-only"));
  struct stat st {};
  ASSERT_EQ(::stat((app / "tulor-assistant").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing is left beside the application directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
}

TEST(Package, InstallRefusesWithoutTouchingTheDirectory) {
  TempDir tmp;
  fs::path app = tmp.path / "app";
  fs::create_directories(app);
  std::ofstream(app / "tulor-assistant") << "dev build";
  std::string pkg = write_package({{false, "tulor-assistant", 0755, "new"}});

  auto not_installed = install_package(pkg, app, "0.1.53");
  ASSERT_FALSE(not_installed);
  EXPECT_NE(not_installed.error().find("does not run from an installed copy"), std::string::npos);

  std::ofstream(app / kInstallMarker) << "0.1.52\n";
  auto no_exe = install_package(write_package({{false, "readme.txt", 0644, "x"}}), app, "0.1.53");
  ASSERT_FALSE(no_exe);
  EXPECT_NE(no_exe.error().find("no tulor-assistant executable"), std::string::npos);
  EXPECT_EQ(read(app / "tulor-assistant"), "dev build");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
}

TEST(Updater, VersionsAndAddresses) {
  // Parts compare as numbers, so 0.1.10 ranks above 0.1.9 where text order would reverse them. A
  // leading `v` is ignored, missing parts count as zero, and a pre-release ranks below its release
  // but above the version before.
  const struct {
    const char* a;
    const char* b;
    int want;
  } cmp[] = {{"0.1.53", "0.1.52", 1}, {"0.1.52", "0.1.52", 0}, {"v0.2.0", "0.1.99", 1}, {"0.1.10", "0.1.9", 1},
             {"0.1.53-beta.1", "0.1.53", -1}, {"0.1.53-beta.1", "0.1.52", 1}, {"1.0", "1.0.0", 0}};
  for (const auto& c : cmp) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  for (const char* bad : {"", "latest", "1..2", "1.2-", "1.x"}) EXPECT_EQ(compare_versions(bad, "0.1.52"), std::nullopt) << bad;

  // Plain http needs both the flag and the exact host 127.0.0.1. Two of the hosts merely begin
  // with that text and are refused, so a prefix comparison would not do.
  const struct {
    const char* url;
    bool loopback_allowed;
    bool want;
  } urls[] = {{"https://updates.example/latest.json", false, true},
              {"http://updates.example/latest.json", true, false},
              {"http://127.0.0.1:18790/updates/latest.json", true, true},
              {"http://127.0.0.1:18790/updates/latest.json", false, false},
              {"http://127.0.0.1.evil.example/x", true, false},
              {"http://127.0.0.10/x", true, false},
              {"ftp://127.0.0.1/x", true, false},
              {"https://", false, false}};
  for (const auto& u : urls) EXPECT_EQ(url_allowed(u.url, u.loopback_allowed), u.want) << u.url;
}
