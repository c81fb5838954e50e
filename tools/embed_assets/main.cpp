// embed_assets: turns the front end's built files into the embedded asset table.
//
//   embed_assets --dist DIR --out-cpp FILE --out-blob FILE [--shell-script FILE]... [--seed N] [--quality Q]
//
// Every file under DIR becomes one brotli stream (window 2^22) stored right after its path text in
// one blob, which the generated source pulls in with .incbin. Both perfect-hash maps (assets, and
// per-page hash sources) share one key. Script hashes: one per --shell-script file (the shell's own
// scripts, allowed on every page), plus one per inline <script> of each page.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "assets/phf.hpp"

namespace fs = std::filesystem;
using tulor::assets::PhfLayout;

namespace {

[[noreturn]] void fail(const std::string& msg) {
  std::cerr << "embed_assets: " << msg << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + tmp.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

std::string compress(const std::string& in, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                             &size, reinterpret_cast<uint8_t*>(out.data())))
    fail("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::vector<std::string> inline_script_hashes(const std::string& html) {
  static const std::regex script(R"(<script\b([^>]*)>([\s\S]*?)</script\s*>)", std::regex::icase);
  static const std::regex has_src(R"(\bsrc\s*=)", std::regex::icase);
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
    if (std::regex_search((*it)[1].str(), has_src)) continue;
    out.push_back(sha256_source((*it)[2].str()));
  }
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void emit_hashes(std::ostringstream& o, const std::string& name, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return;
  o << "const HashSourceData " << name << "[] = {\n";
  for (const auto& h : hashes) o << "    {HashKind::Script, " << c_string(h) << "},\n";
  o << "};\n";
}

void emit_disps(std::ostringstream& o, const std::string& name, const PhfLayout& l) {
  o << "const Displacement " << name << "[] = {\n";
  for (const auto& d : l.disps) o << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  o << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dist, out_cpp, out_blob;
  std::vector<fs::path> shell_scripts;
  std::uint64_t seed = 0x7475'6c6f'7261'7373ULL;
  int quality = 11;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--dist") dist = next();
    else if (a == "--out-cpp") out_cpp = next();
    else if (a == "--out-blob") out_blob = next();
    else if (a == "--shell-script") shell_scripts.emplace_back(next());
    else if (a == "--seed") seed = std::stoull(next(), nullptr, 0);
    else if (a == "--quality") quality = std::stoi(next());
    else fail("unknown argument " + a);
  }
  if (dist.empty() || out_cpp.empty() || out_blob.empty()) fail("usage: --dist DIR --out-cpp FILE --out-blob FILE");
  if (!fs::is_directory(dist)) fail("no front-end build at " + dist.string());

  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    paths.push_back("/" + fs::relative(e.path(), dist).generic_string());
  }
  std::sort(paths.begin(), paths.end());
  if (std::find(paths.begin(), paths.end(), "/index.html") == paths.end())
    fail("the front-end build has no index.html: " + dist.string());

  std::vector<std::string> pages;
  std::vector<std::vector<std::string>> page_hashes;
  for (const auto& p : paths) {
    if (p.size() > 5 && p.compare(p.size() - 5, 5, ".html") == 0) pages.push_back(p);
  }
  for (const auto& p : pages) page_hashes.push_back(inline_script_hashes(read_file(dist / p.substr(1))));
  std::vector<std::string> global;
  for (const auto& s : shell_scripts) global.push_back(sha256_source(read_file(s)));

  auto layouts = tulor::assets::phf_build_shared({paths, pages}, seed);
  const PhfLayout& assets = layouts[0];
  const PhfLayout& page_map = layouts[1];

  std::string blob;
  std::ostringstream entries;
  std::size_t original_total = 0;
  for (std::size_t slot = 0; slot < assets.order.size(); ++slot) {
    const std::string& path = paths[assets.order[slot]];
    std::string raw = read_file(dist / path.substr(1));
    std::string packed = compress(raw, quality);
    original_total += raw.size();
    std::size_t path_off = blob.size();
    blob += path;
    std::size_t data_off = blob.size();
    blob += packed;
    if (blob.size() > 0xffffffffULL) fail("front end too large for 32-bit offsets");
    entries << "    {" << path_off << "u, " << path.size() << "u, " << data_off << "u, " << packed.size() << "u, "
            << raw.size() << "u},  // " << path << "\n";
  }
  write_file(out_blob, blob);

  std::string blob_path = fs::absolute(out_blob).string();
  if (blob_path.find_first_of("\"\\\n") != std::string::npos) fail("unusable blob path " + blob_path);
  std::ostringstream o;
  o << "// Generated by tools/embed_assets from " << paths.size() << " files (" << original_total << " bytes, "
    << blob.size() << " in the blob). Do not edit.\n"
    << "#include \"assets/asset_data.hpp\"\n\n"
    << "__asm__(\".section .rodata.tulor_assets,\\\"a\\\",@progbits\\n\"\n"
    << "        \".balign 16\\n\"\n"
    << "        \".hidden tulor_assets_blob\\n\"\n"
    << "        \".global tulor_assets_blob\\n\"\n"
    << "        \"tulor_assets_blob:\\n\"\n"
    << "        \".incbin \\\"";
  o << blob_path << "\\\"\\n\"\n"
    << "        \".byte 0\\n\"\n"
    << "        \".previous\\n\");\n"
    << "extern \"C\" const unsigned char tulor_assets_blob[];\n\n"
    << "namespace tulor::assets {\nnamespace {\n\n";
  emit_disps(o, "kDisps", assets);
  o << "const BlobEntry kEntries[] = {\n" << entries.str() << "};\n";
  emit_hashes(o, "kGlobalHashes", global);
  emit_disps(o, "kPageDisps", page_map);
  for (std::size_t i = 0; i < pages.size(); ++i) emit_hashes(o, "kPageHashes" + std::to_string(i), page_hashes[i]);
  o << "const PageHashesEntry kPages[] = {\n";
  for (std::size_t slot = 0; slot < page_map.order.size(); ++slot) {
    std::size_t i = page_map.order[slot];
    if (page_hashes[i].empty())
      o << "    {" << c_string(pages[i]) << ", nullptr, 0},\n";
    else
      o << "    {" << c_string(pages[i]) << ", kPageHashes" << i << ", " << page_hashes[i].size() << "},\n";
  }
  o << "};\n\n}  // namespace\n\n"
    << "const EmbeddedAssetTable kEmbeddedAssetTable{\n"
    << "    " << assets.hash_key << "ULL,\n"
    << "    tulor_assets_blob, " << blob.size() << ",\n"
    << "    kDisps, " << assets.disps.size() << ",\n"
    << "    kEntries, " << paths.size() << ",\n"
    << "    " << (global.empty() ? "nullptr" : "kGlobalHashes") << ", " << global.size() << ",\n"
    << "    kPageDisps, " << page_map.disps.size() << ",\n"
    << "    kPages, " << pages.size() << ",\n"
    << "};\n\n}  // namespace tulor::assets\n";
  write_file(out_cpp, o.str());
  return 0;
}
