/*
 * Checks the embedded front end from the hash functions up to whole responses. The SipHash tests
 * pin the functions to known output, and the perfect-hash test pins the index that turns a path
 * into a table slot. TestTable then packs a few small files into a table of the same shape, so
 * damaged data and foreign paths can be tried without touching the built one. The later tests
 * compare the built table with the directory it came from and check fallbacks, page policies and
 * content types. The tests share no mutable fixture, so they can run in any order.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "core/log.hpp"
#include "assets/asset_table.hpp"
#include "assets/phf.hpp"
#include "assets/siphash.hpp"
#include "fakes/log_recorder.hpp"
#include "config/app_config.hpp"

namespace fs = std::filesystem;
using namespace tulor;
using namespace tulor::assets;

namespace {

std::string bytes_0_to(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}
// The key's bytes 00 to 0f are read as two little-endian words: byte 00 sits lowest in the first
// word and byte 08 lowest in the second.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// The 128-bit vectors are printed as byte strings, so the halves are written out h1 first, each
// from its lowest byte up. Swapping the halves or the byte order would fail every 128-bit check.
std::string le_bytes(Hash128 h) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(h.h1 >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(h.h2 >> (8 * i)));
  return out;
}
// Two digits make one byte, so "a381" gives a3 and 81. An odd last digit is dropped, and std::stoi
// throws when a pair does not start with a hex digit.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte comparisons need. A
// file that cannot be opened yields an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whole content of the text file becomes the path, without trimming, so the file must not end
// in a newline.
fs::path embedded_dist() {
  std::string p = read_file(fs::path(TULOR_BINARY_DIR) / "generated/embedded/dist_path.txt");
  return fs::path(p);
}

}  // namespace

// ---- SipHash against published vectors (key 00..0f, message 00 01 .. n-1) --------------------------

TEST(SipHash, MatchesPublishedVectors) {
  // SipHash-1-3, 64-bit output: the low 32 bits, as a kernel self-test publishes them.
  const std::uint32_t sip13_64_low[64] = {
      0x050fc4dc, 0x7d57ca93, 0x4dc7d44d, 0xe7ddf7fb, 0x88d38328, 0x49533b67, 0xc59f22a7, 0x9bb11140,
      0x8d299a8e, 0x6c063de4, 0x92ff097f, 0xf94dc352, 0x57b4d9a2, 0x1229ffa7, 0xc0f95d34, 0x2a519956,
      0x7d908b66, 0x63dbd80c, 0xb473e63e, 0x8d297d1c, 0xa6cce040, 0x2b45f844, 0xa320872e, 0xdae6c123,
      0x67349c8c, 0x705b0979, 0xca9913a5, 0x4ade3b35, 0xef6cd00d, 0x4ab1e1f4, 0x43c5e663, 0x8c21d1bc,
      0x16a7b60d, 0x7a8ff9bf, 0x1f2a753e, 0xbf186b91, 0xada26206, 0xa3c33057, 0xae3a36a1, 0x7b108392,
      0x99e41531, 0x3f1ad944, 0xc8138825, 0xc28949a6, 0xfaf8876b, 0x9f042196, 0x68b1d623, 0x8b5114fd,
      0xdf074c46, 0x12cc86b3, 0x0a52098f, 0x9d292f9a, 0xa2f41f12, 0x43a71ed0, 0x73f0bce6, 0x70a7e980,
      0x243c6d75, 0xfdb71513, 0xa67d8a08, 0xb7e8f148, 0xf7a644ee, 0x0f1837f2, 0x4b6694e0, 0xb7bbb3a8};
  // Lengths 0 to 63 cover each possible tail after the 8-byte words the hash consumes. The last
  // two arguments are the round counts, here 1 per word and 3 at the end; the cast keeps the half
  // that the table lists.
  for (std::size_t n = 0; n < 64; ++n)
    EXPECT_EQ(static_cast<std::uint32_t>(siphash64(bytes_0_to(n), kK0, kK1, 1, 3)), sip13_64_low[n]) << "length " << n;

  // SipHash-2-4, 64-bit output (reference vectors).
  const std::pair<std::size_t, std::uint64_t> sip24_64[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL}};
  // Lengths 7, 8 and 15 sit around the word boundary: 7 bytes are all tail, 8 fill one word and
  // leave the tail empty, and 15 give a full word plus the longest tail.
  for (auto [n, want] : sip24_64) EXPECT_EQ(siphash64(bytes_0_to(n), kK0, kK1, 2, 4), want) << "length " << n;

  // 128-bit output: SipHash-2-4 reference vectors and the SipHash-1-3 vector of the empty message.
  const std::pair<std::size_t, const char*> sip24_128[] = {
      {0, "a3817f04ba25a8e66df67214c7550293"}, {1, "da87c1d86b99af44347659119b22fc45"},
      {2, "8177228da4a45dc7fca38bdef60affe4"}, {3, "9c70b60c5267a94e5f33b6b02985ed51"},
      {4, "f88164c12d9c8faf7d0f6e7c7bcd5579"}, {5, "1368875980776f8854527a07690e9627"},
      {6, "14eeca338b208613485ea0308fd7a15e"}};
  for (auto [n, hex] : sip24_128)
    EXPECT_EQ(le_bytes(siphash128(bytes_0_to(n), kK0, kK1, 2, 4)), from_hex(hex)) << "length " << n;
  EXPECT_EQ(le_bytes(siphash128("", kK0, kK1, 1, 3)), from_hex("e77ebcb22788a5befd62db6add303001"));
}

// ---- the perfect-hash index ----------------------------------------------------------------------------

TEST(PerfectHash, EveryKeyGetsItsOwnSlotAndBucketsFollowTheRule) {
  std::vector<std::string> keys;
  for (int i = 0; i < 105; ++i) keys.push_back("/assets/file-" + std::to_string(i) + ".woff2");
  auto layouts = phf_build_shared({keys, {"/index.html", "/home.html"}}, 42);
  ASSERT_EQ(layouts.size(), 2u);
  // 105 keys at five to a bucket give 21 buckets, and a set of two keys still gets one.
  EXPECT_EQ(layouts[0].disps.size(), 21u);
  EXPECT_EQ(layouts[1].disps.size(), 1u);
  // One key must work for both sets, because a table stores a single hash key for its asset index
  // and its page index.
  EXPECT_EQ(layouts[0].hash_key, layouts[1].hash_key);
  std::set<std::size_t> seen;
  for (std::size_t slot = 0; slot < keys.size(); ++slot) {
    // `order` maps a slot to the position of its key in the input, so hashing that key has to lead
    // back to the same slot.
    const std::string& k = keys[layouts[0].order[slot]];
    auto found = phf_slot(k, layouts[0].hash_key, layouts[0].disps.data(), layouts[0].disps.size(), keys.size());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, slot) << k;
    seen.insert(layouts[0].order[slot]);
  }
  EXPECT_EQ(seen.size(), keys.size());
}

// ---- a table made in the test: damaged streams and collisions ------------------------------------------

namespace {

// Owns the storage that `table` points into. A copy's `table` would still point at the first
// object's buffers, so build it in place and leave the containers alone afterwards.
struct TestTable {
  // Holds each path followed directly by its compressed body, in slot order.
  std::string blob;
  std::vector<Displacement> disps, page_disps;
  std::vector<BlobEntry> entries;
  std::vector<std::string> page_paths;
  std::vector<PageHashesEntry> pages;
  std::vector<HashSourceData> global;
  EmbeddedAssetTable table{};

  using Files = std::map<std::string, std::string>;
  // `damaged` names the files whose compressed stream is cut short; the others are stored whole.
  explicit TestTable(const Files& files, std::set<std::string> damaged = {}) {
    std::vector<std::string> paths, html;
    for (const auto& [p, _] : files) {
      paths.push_back(p);
      if (p.ends_with(".html")) html.push_back(p);
    }
    // The first set indexes all files and the second only the pages, so an HTML file appears in
    // both.
    auto l = phf_build_shared({paths, html}, 7);
    disps = l[0].disps;
    page_disps = l[1].disps;
    // Entries are appended in slot order because a lookup uses the slot as the index into them.
    // Following the order of `paths` instead would pair slots with the wrong files.
    for (std::size_t slot = 0; slot < paths.size(); ++slot) {
      const std::string& p = paths[l[0].order[slot]];
      const std::string& raw = files.at(p);
      // `size` goes in as the buffer's capacity and comes back as the compressed length, hence the
      // resize after the call.
      std::size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 64;
      std::string packed(size, '\0');
      BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, raw.size(), reinterpret_cast<const uint8_t*>(raw.data()), &size,
                            reinterpret_cast<uint8_t*>(packed.data()));
      packed.resize(size);
      // Half a stream cannot be decoded to its end. The entry records the shortened length, so its
      // range still lies inside the blob and only the decoding fails.
      if (damaged.count(p)) packed.resize(packed.size() / 2);
      // The data offset stays 0 until the path is in the blob. If "/index.html" came first, its
      // path would start at 0 with length 11, and its data would start at 11.
      BlobEntry e{static_cast<std::uint32_t>(blob.size()), static_cast<std::uint32_t>(p.size()), 0,
                  static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(raw.size())};
      blob += p;
      e.data_offset = static_cast<std::uint32_t>(blob.size());
      blob += packed;
      entries.push_back(e);
    }
    for (std::size_t slot = 0; slot < html.size(); ++slot) page_paths.push_back(html[l[1].order[slot]]);
    // The entries keep pointers to the characters of these strings, so `page_paths` has to be
    // complete first: growing it could move them.
    for (const auto& p : page_paths) pages.push_back({p.c_str(), nullptr, 0});
    // Filled last, since any later growth of the blob or the vectors could leave these pointers
    // dangling.
    table = {l[0].hash_key,
             reinterpret_cast<const unsigned char*>(blob.data()), blob.size(),
             disps.data(), disps.size(),
             entries.data(), entries.size(),
             global.empty() ? nullptr : global.data(), global.size(),
             page_disps.data(), page_disps.size(),
             pages.data(), pages.size()};
  }
};

}  // namespace

TEST(AssetTable, DamagedStreamCountsAsAbsentAndTakesTheFallbacks) {
  TestTable t(TestTable::Files{{"/index.html", "<p>overlay</p>"}, {"/home.html", "<p>home</p>"}, {"/assets/a.js", "let a = 1;"}},
              {"/assets/a.js"});
  EXPECT_EQ(lookup_asset(t.table, "/home.html"), "<p>home</p>");
  EXPECT_EQ(lookup_asset(t.table, "/assets/a.js"), std::nullopt);
  // Neither "/assets/a.js.html" nor "/assets/a.js/index.html" exists, so the request ends at the
  // index page instead of failing.
  auto served = serve(t.table, "/assets/a.js");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "<p>overlay</p>");
}

TEST(AssetTable, PathInAnOccupiedSlotOfAnotherPathYieldsNothing) {
  TestTable t(TestTable::Files{{"/index.html", "i"}, {"/home.html", "h"}, {"/assets/a.js", "a"}});
  // With every slot taken, any other path lands on some other entry's slot.
  for (std::string p : {"/assets/b.js", "/index.htm", "/home.html/", "/HOME.html"}) {
    // A perfect hash gives a slot for unknown paths too. Asserting this first shows that the empty
    // result below comes from comparing the stored path, not from a failed hash.
    ASSERT_TRUE(phf_slot(p, t.table.key, t.table.disps, t.table.disp_count, t.table.entry_count));
    EXPECT_EQ(lookup_asset(t.table, p), std::nullopt) << p;
  }
}

TEST(AssetTable, TableWithoutIndexFailsUnknownPaths) {
  TestTable t(TestTable::Files{{"/home.html", "h"}});
  // With no index page the last fallback has nothing to offer, while "/home" is still found one
  // step earlier as "/home.html".
  EXPECT_FALSE(serve(t.table, "/nowhere"));
  EXPECT_TRUE(serve(t.table, "/home"));
}

// ---- the built front end -----------------------------------------------------------------------------

TEST(EmbeddedFrontEnd, EveryBuiltFileRoundTripsByteForByte) {
  fs::path dist = embedded_dist();
  ASSERT_TRUE(fs::exists(dist / "index.html")) << dist;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    // Table keys start with a slash and use forward slashes on every platform, which
    // `generic_string` ensures.
    std::string path = "/" + fs::relative(e.path(), dist).generic_string();
    on_disk.insert(path);
    auto got = lookup_asset(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, read_file(e.path())) << path;
  }
  // The loop shows that each file on disk is in the table; comparing the sets also shows that the
  // table holds nothing else.
  auto paths = asset_paths(kEmbeddedAssetTable);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), on_disk);
  EXPECT_TRUE(on_disk.count("/home.html"));
  // Requests for scripts and styles come back as built, with their types.
  int scripts = 0, styles = 0;
  for (const auto& p : on_disk) {
    auto served = serve(p);
    ASSERT_TRUE(served) << p;
    // The leading slash has to go: joining `dist` with an absolute path would discard `dist`.
    EXPECT_EQ(served->body, read_file(dist / p.substr(1))) << p;
    if (p.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(served->mime, "text/javascript") << p;
    }
    if (p.ends_with(".css")) {
      ++styles;
      EXPECT_EQ(served->mime, "text/css") << p;
    }
    if (!p.ends_with(".html")) {
      EXPECT_TRUE(served->headers.empty()) << p;
    }
  }
  // Without these minimums the type checks above would pass even if the build had produced no
  // scripts or styles.
  EXPECT_GE(scripts, 2);
  EXPECT_GE(styles, 1);
}

TEST(EmbeddedFrontEnd, ServingFallbacks) {
  const std::string index = *lookup_asset("/index.html");
  const std::string home = *lookup_asset("/home.html");
  // If the two pages were equal, the body comparisons below could not tell which one was served.
  ASSERT_NE(index, home);
  struct Case {
    std::string request;
    const std::string* body;
    std::vector<std::string> debug_lines;
  };
  // A trailing slash is dropped and percent escapes are decoded before the lookup, in either hex
  // case: "%68%6F%6de" becomes "home". A direct hit logs nothing, while each fallback step logs
  // one line, so "/meetings/42" logs three before it reaches the index page.
  const std::vector<Case> cases = {
      {"/", &index, {}},
      {"", &index, {}},
      {"/index.html", &index, {}},
      {"/index.html/", &index, {}},
      {"/home.html", &home, {}},
      {"/home", &home, {"Asset `home` not found; fallback to home.html"}},
      {"/home/", &home, {"Asset `home` not found; fallback to home.html"}},
      {"/%68ome.%68tml", &home, {}},
      {"/%68%6F%6de", &home, {"Asset `home` not found; fallback to home.html"}},
      {"/meetings/42",
       &index,
       {"Asset `meetings/42` not found; fallback to meetings/42.html",
        "Asset `meetings/42` not found; fallback to meetings/42/index.html",
        "Asset `meetings/42` not found; fallback to index.html"}},
  };
  for (const auto& c : cases) {
    // A new recorder for each case keeps the lines of one request apart from those of the next.
    testkit::LogRecorder logs("debug");
    auto served = serve(c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->body, *c.body) << c.request;
    EXPECT_EQ(served->mime, "text/html") << c.request;
    EXPECT_EQ(logs.messages(log::Level::Debug), c.debug_lines) << c.request;
  }
}

TEST(EmbeddedFrontEnd, PagesCarryTheConfiguredPolicyWithScriptSrc) {
  std::string expected = config::content_policy() + "; script-src 'self'";
  // The hashes follow 'self' in table order, each after one space; the comparison is exact, so a
  // change of order fails too.
  for (std::size_t i = 0; i < kEmbeddedAssetTable.global_hash_count; ++i)
    expected += std::string(" ") + kEmbeddedAssetTable.global_hashes[i].source;
  for (std::string page : {"/index.html", "/home.html", "/"}) {
    auto served = serve(page);
    ASSERT_TRUE(served);
    ASSERT_EQ(served->headers.size(), 1u);
    EXPECT_EQ(served->headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(served->headers[0].second, expected) << page;
    // The pages load their code from files only.
    EXPECT_EQ(served->body.find("<script>"), std::string::npos);
  }
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(config::content_policy().rfind("default-src 'self'; ", 0), 0u);
}

TEST(PageCsp, NoncesAndHashesJoinTheirDirectives) {
  // A SHA-256 digest is 32 bytes, which base64 writes as 43 characters and one "=".
  const std::string hash = "'sha256-" + std::string(43, 'A') + "='";
  {
    std::string page = "<script nonce=\"__TULOR_SCRIPT_NONCE__\"></script><style nonce=\"__TULOR_STYLE_NONCE__\">";
    // `page_csp` rewrites the placeholders inside `page` and returns the policy, so the numbers
    // must be read from the page after this call.
    std::string csp = page_csp("default-src 'self'; script-src 'self' blob:", page,
                               {{HashKind::Script, hash}, {HashKind::Style, hash}});
    EXPECT_EQ(page.find("__TULOR_"), std::string::npos);
    auto n1 = page.substr(page.find("nonce=\"") + 7);
    n1 = n1.substr(0, n1.find('"'));
    // 14 is the length of the text searched for, so `rest` begins at the style number itself.
    auto rest = page.substr(page.find("<style nonce=\"") + 14);
    auto n2 = rest.substr(0, rest.find('"'));
    // Checked separately because `all_of` is true for an empty string.
    EXPECT_FALSE(n1.empty());
    EXPECT_TRUE(std::all_of(n1.begin(), n1.end(), ::isdigit));
    // Existing sources stay in front, then come the nonce and the hash. The policy had no
    // style-src, so one is added that starts from 'self'.
    EXPECT_EQ(csp, "default-src 'self'; script-src 'self' blob: 'nonce-" + n1 + "' " + hash + "; style-src 'self' 'nonce-" +
                       n2 + "' " + hash);
  }
  {
    // Each response gets fresh numbers.
    std::string a = "__TULOR_SCRIPT_NONCE__", b = a;
    page_csp("", a, {});
    page_csp("", b, {});
    EXPECT_NE(a, b);
  }
  {
    std::string page = "<p></p>";
    // script-src is added even when there is nothing to put in it, but style-src is not.
    EXPECT_EQ(page_csp("object-src 'none'", page, {}), "object-src 'none'; script-src 'self'");
  }
  {
    // A policy that allows inline styles keeps doing so: a style hash or nonce would switch
    // 'unsafe-inline' off for the styles libraries insert at run time.
    std::string page = "<style nonce=\"__TULOR_STYLE_NONCE__\">";
    EXPECT_EQ(page_csp("style-src 'self' 'unsafe-inline'", page, {{HashKind::Style, hash}}),
              "style-src 'self' 'unsafe-inline'; script-src 'self'");
  }
}

TEST(Mime, TypesFollowMagicBytesThenTheExtension) {
  const std::string woff2 = std::string("wOF2") + std::string(20, '\0');
  const std::string woff = std::string("wOFF") + std::string(20, '\0');
  // The explicit length is needed because the data starts with a zero byte, which would otherwise
  // end the literal at once.
  const std::string ttf = std::string("\x00\x01\x00\x00\x00\x10", 6) + std::string(20, 'x');
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  // Content decides before the extension, so WebP bytes under ".bin" give image/webp, but ".svg"
  // wins even over PNG bytes. An unknown extension or none gives text/html, and in "/a.dir/file"
  // the dot belongs to the directory. The format name in RIFF data ends at byte 12, so the 4-byte
  // and 7-byte samples are too short to hold it.
  const struct {
    const char* path;
    std::string content;
    const char* mime;
  } cases[] = {
      {"/assets/logo-H9zM7E9w.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
      {"/assets/logo.svg", png, "image/svg+xml"},
      {"/assets/geist-latin.woff2", woff2, "application/font-woff"},
      {"/assets/onest-400.woff", woff, "application/font-woff"},
      {"/assets/KaTeX_Main-Regular.ttf", ttf, "application/font-sfnt"},
      {"/assets/icon.png", png, "image/png"},
      {"/index.html", "<!doctype html>", "text/html"},
      {"/assets/main.js", "export {}", "text/javascript"},
      {"/assets/worker.mjs", "export {}", "text/javascript"},
      {"/assets/main.css", "body{}", "text/css"},
      {"/manifest.json", "{}", "application/json"},
      {"/favicon.ico", "not an icon", "image/vnd.microsoft.icon"},
      {"/robots.txt", "User-agent: *", "text/plain"},
      {"/data.bin", "plain", "application/octet-stream"},
      {"/assets/file.xyz", "plain", "text/html"},
      {"/home", "<!doctype html>", "text/html"},
      {"/a.dir/file", "x", "text/html"},
      // RIFF content too short to name its format falls through to the extension instead of throwing.
      {"/assets/short.txt", "RIFF", "text/plain"},
      {"/assets/short.json", std::string("RIFF\x10\0\0", 7), "application/json"},
      {"/assets/pic.bin", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type(c.path, c.content), c.mime) << c.path;
}
