/*
 * Turns a request path into a finished response from a table of brotli-compressed files built into
 * the program. serve cleans the path, tries a fixed chain of candidate names through lookup_asset
 * and picks a MIME type for the one that decompresses. An HTML page also gets a
 * Content-Security-Policy header: page_csp writes fresh nonces into the page text and puts the
 * same nonces, with the page's hashes, into the policy. Header and body therefore belong together
 * and must come from the same call. The table itself is only read.
 */
#include "assets/asset_table.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "config/app_config.hpp"

namespace tulor::assets {

namespace {

constexpr std::string_view kTarget = "tulor_assistant_lib::assets";

// The view points straight into the blob, where the compressed bytes follow the path with no
// terminator, so the stored size is the only thing that ends it.
std::string_view entry_path(const EmbeddedAssetTable& t, const BlobEntry& e) {
  return {reinterpret_cast<const char*>(t.blob) + e.path_offset, e.path_size};
}

const BlobEntry* find_entry(const EmbeddedAssetTable& t, std::string_view path) {
  auto slot = phf_slot(path, t.key, t.disps, t.disp_count, t.entry_count);
  if (!slot) return nullptr;
  const BlobEntry& e = t.entries[*slot];
  // A slot alone does not prove a match, since a path outside the table can hash to an occupied
  // slot; comparing the stored path turns that case into a miss.
  return entry_path(t, e) == path ? &e : nullptr;
}

// Empty optional means the stream could not be decoded; an asset that is really empty comes back
// as an empty string.
std::optional<std::string> decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(size);
  const uint8_t* next_in = data;
  std::size_t avail_in = size;
  unsigned char piece[4096];
  BrotliDecoderResult r;
  do {
    // Only the output window is reset on each pass; the decoder itself advances next_in and
    // avail_in, so the input continues where the last piece stopped.
    uint8_t* next_out = piece;
    std::size_t avail_out = sizeof piece;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(piece), sizeof piece - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // A stream that ends early or carries bytes after its end is damaged.
  bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(st);
  if (!ok) return std::nullopt;
  return out;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A number nobody can predict from the ones before it: straight from the kernel's generator.
std::uint64_t unpredictable_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until all eight are filled; other errors throw and reach the caller of serve.
  for (std::size_t got = 0; got < sizeof v;) {
    const auto n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<std::size_t>(n);
  }
  return v;
}

// Replaces each placeholder with a fresh decimal number; returns the numbers used.
std::vector<std::string> replace_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t pos = 0;
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    std::string n = std::to_string(unpredictable_u64());
    page.replace(pos, placeholder.size(), n);
    // Continues behind the inserted number, so replaced text is not searched again. The
    // placeholder must not be empty, because an empty one would match at every position and the
    // loop would not end.
    pos += n.size();
    nonces.push_back(std::move(n));
  }
  return nonces;
}

// Extends the first directive called `name`, or appends a new one, keeping configured sources and
// skipping duplicates. For example, "script-src 'self'" with nonce 42 becomes "script-src 'self'
// 'nonce-42'". Unless `always` is set, nothing changes when there are no nonces or hashes.
void add_sources(std::vector<std::pair<std::string, std::vector<std::string>>>& directives, const std::string& name,
                 const std::vector<std::string>& nonces, const std::vector<std::string>& hashes, bool always) {
  if (!always && nonces.empty() && hashes.empty()) return;
  auto it = directives.begin();
  for (; it != directives.end(); ++it)
    if (it->first == name) break;
  if (it == directives.end()) {
    directives.push_back({name, {}});
    // push_back may have moved the vector's storage, so the iterator has to be taken again.
    it = directives.end() - 1;
  }
  auto& srcs = it->second;
  auto add = [&](const std::string& s) {
    for (const auto& x : srcs)
      if (x == s) return;
    srcs.push_back(s);
  };
  add("'self'");
  for (const auto& n : nonces) add("'nonce-" + n + "'");
  for (const auto& h : hashes) add(h);
}

}  // namespace

// An unknown path and a damaged stream both give an empty result, so serve goes on to its next
// candidate in either case.
std::optional<std::string> lookup_asset(const EmbeddedAssetTable& table, std::string_view path) {
  const BlobEntry* e = find_entry(table, path);
  if (!e) return std::nullopt;
  return decompress(table.blob + e->data_offset, e->data_size);
}

std::optional<std::string> lookup_asset(std::string_view path) { return lookup_asset(kEmbeddedAssetTable, path); }

std::vector<HashSource> page_csp_hashes(const EmbeddedAssetTable& t, std::string_view page) {
  std::vector<HashSource> out;
  for (std::size_t i = 0; i < t.global_hash_count; ++i)
    out.push_back({t.global_hashes[i].kind, t.global_hashes[i].source});
  auto slot = phf_slot(page, t.key, t.page_disps, t.page_disp_count, t.page_count);
  // A page without an entry of its own still gets the global hashes collected above.
  if (slot && t.pages[*slot].path == page) {
    const auto& p = t.pages[*slot];
    for (std::size_t i = 0; i < p.hash_count; ++i) out.push_back({p.hashes[i].kind, p.hashes[i].source});
  }
  return out;
}

std::vector<std::string> asset_paths(const EmbeddedAssetTable& t) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < t.entry_count; ++i) out.emplace_back(entry_path(t, t.entries[i]));
  return out;
}

std::string page_csp(std::string_view configured, std::string& page, const std::vector<HashSource>& hashes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t start = 0;
  // With `<=` an empty policy takes one harmless pass; the last directive sets end to the size, so
  // start becomes size + 1 and the loop stops.
  while (start <= configured.size()) {
    std::size_t end = configured.find(';', start);
    if (end == std::string_view::npos) end = configured.size();
    std::string_view d = trim_ws(configured.substr(start, end - start));
    if (!d.empty()) {
      std::size_t sp = d.find(' ');
      std::pair<std::string, std::vector<std::string>> entry{std::string(d.substr(0, sp)), {}};
      while (sp != std::string_view::npos) {
        std::size_t next = d.find(' ', sp + 1);
        std::string_view v = d.substr(sp + 1, next == std::string_view::npos ? std::string_view::npos : next - sp - 1);
        // Two spaces in a row produce an empty value, which is dropped here.
        if (!v.empty()) entry.second.emplace_back(v);
        sp = next;
      }
      directives.push_back(std::move(entry));
    }
    start = end + 1;
  }
  std::vector<std::string> script_hashes, style_hashes;
  for (const auto& h : hashes) (h.kind == HashKind::Script ? script_hashes : style_hashes).push_back(h.source);
  auto script_nonces = replace_nonces(page, kScriptNoncePlaceholder);
  // Style placeholders are replaced even if the nonces go unused below, so that none of them
  // remains in the page sent out.
  auto style_nonces = replace_nonces(page, kStyleNoncePlaceholder);
  // Pages always get an explicit script-src: without one the configured policy would admit
  // scripts from anywhere.
  add_sources(directives, "script-src", script_nonces, script_hashes, true);
  // A nonce or hash in style-src turns its 'unsafe-inline' off; where the policy allows inline
  // styles anyway they add nothing and would break the styles libraries insert at run time.
  bool inline_styles = false;
  for (const auto& [name, values] : directives)
    if (name == "style-src")
      for (const auto& v : values) inline_styles = inline_styles || v == "'unsafe-inline'";
  if (!inline_styles) add_sources(directives, "style-src", style_nonces, style_hashes, false);

  std::string out;
  for (const auto& [name, values] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& v : values) out += " " + v;
  }
  return out;
}

std::string mime_type(std::string_view path, std::string_view content) {
  if (ends_with(path, ".svg")) return "image/svg+xml";
  // substr shortens itself on short content, so a file smaller than the signature simply does not
  // match.
  auto starts = [&](std::string_view magic) { return content.substr(0, magic.size()) == magic; };
  using namespace std::string_view_literals;
  if (starts("wOFF"sv) || starts("wOF2"sv)) return "application/font-woff";
  if (starts("\x00\x01\x00\x00"sv) || starts("OTTO"sv) || starts("true"sv)) return "application/font-sfnt";
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts("\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  // RIFF is a container for several formats, so the type at bytes 8 to 11 decides. The size check
  // comes first because substr throws when its start lies beyond the end.
  if (starts("RIFF"sv) && content.size() >= 12 && content.substr(8, 4) == "WEBP"sv) return "image/webp";
  if (starts("\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // escape.
  if (starts("\x00" "asm"sv)) return "application/wasm";
  if (starts("%PDF-"sv)) return "application/pdf";

  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  // "/js/app.min.js" gives "js". A name without a dot uses the whole path, so "/about" matches no
  // extension and ends as text/html.
  std::string_view ext = dot == std::string_view::npos ? path : name.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "txt") return "text/plain";
  if (ext == "bin") return "application/octet-stream";
  return "text/html";
}

// Drops one trailing slash, then decodes percent escapes in a single pass: "/a%20b/" becomes "/a
// b", as 2 * 16 + 0 is 32. Malformed or cut-off escapes stay as they are, and "%2541" yields
// "%41", not "A".
std::string normalize_request_path(std::string_view p) {
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%' && i + 2 < p.size()) {
      int hi = text::hex_digit_value(p[i + 1]), lo = text::hex_digit_value(p[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(p[i]);
  }
  return out;
}

std::optional<ServedAsset> serve(const EmbeddedAssetTable& table, std::string_view request_path) {
  std::string path = normalize_request_path(request_path);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  // Table paths start with a slash. A request for "/help/" tries "/help", "/help.html",
  // "/help/index.html" and finally "/index.html".
  std::string found = "/" + path;
  auto bytes = lookup_asset(table, found);
  if (!bytes) {
    log::debug(kTarget, "Asset `" + path + "` not found; fallback to " + path + ".html");
    found = "/" + path + ".html";
    bytes = lookup_asset(table, found);
  }
  if (!bytes) {
    log::debug(kTarget, "Asset `" + path + "` not found; fallback to " + path + "/index.html");
    found = "/" + path + "/index.html";
    bytes = lookup_asset(table, found);
  }
  if (!bytes) {
    log::debug(kTarget, "Asset `" + path + "` not found; fallback to index.html");
    found = "/index.html";
    bytes = lookup_asset(table, found);
  }
  // Reached only when the index page itself is absent or cannot be decompressed, since unknown
  // paths fall back to it.
  if (!bytes) return std::nullopt;

  ServedAsset out;
  // Type and policy follow the asset found, not the requested path, so a fallback page is served
  // as HTML with its own hashes.
  out.mime = mime_type(found, *bytes);
  if (ends_with(found, ".html")) {
    // Must run before the body is moved out, because page_csp changes the bytes in place to carry
    // the nonces named in the header.
    std::string csp = page_csp(config::content_policy(), *bytes, page_csp_hashes(table, found));
    out.headers.emplace_back("Content-Security-Policy", std::move(csp));
  }
  out.body = std::move(*bytes);
  return out;
}

std::optional<ServedAsset> serve(std::string_view path) { return serve(kEmbeddedAssetTable, path); }

}  // namespace tulor::assets
