/*
 * Text helpers that work on bytes and do not depend on the locale: trimming and splitting, UTF-8
 * checks and cuts, strict number parsing, and base64, URL and hex coding. UTF-8 validation and
 * repair both rest on seq_len, while the counting and cutting functions only look for continuation
 * bytes. Functions returning a string_view give a window into the caller's buffer, which must
 * outlive the result.
 */
#include "core/text.hpp"

#include <array>

namespace tulor::text {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // Cannot be npos here, since a non-blank character was found above.
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Empty fields are kept: "a,,b" gives "a", "", "b", a trailing separator adds an empty last field,
// and empty input gives one empty field.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

namespace {
// Length of the UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t seq_len(std::string_view s, std::size_t i) {
  // The caller must pass i < s.size(). The lead byte sets the length and the top bits of the code
  // point, and each continuation byte adds six more: C3 A9 starts with 3 and becomes (3 << 6) |
  // 0x29 = 0xE9.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;  // overlong
  // Values above the Unicode range and UTF-16 surrogates are not valid in UTF-8, even when the bit
  // pattern is well formed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto n = seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Counts the bytes that are not continuation bytes, which equals the number of code points only
// when the input is valid UTF-8.
std::size_t utf8_length(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string_view utf8_truncate(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte cut off. If it is a continuation byte the cut splits a character, so
  // end moves back to that character's lead byte: "a" followed by C3 A9, cut at 2 bytes, gives
  // "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string_view utf8_first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t end = 0, chars = 0;
  while (end < s.size() && chars < max_chars) {
    // Takes one byte and then its continuation bytes, so a character is never split.
    ++end;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  return s.substr(0, end);
}

std::optional<std::uint64_t> parse_decimal(std::string_view s, DecimalOptions options) {
  if (options.trim_space) s = trim(s);
  // The plus is removed after trimming and only once, so " +5" can parse with both options set,
  // while "+ 5" and "++5" are refused.
  if (options.allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit of 5 gives
    // exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A string made only of slashes becomes empty, so "/" does not survive as a root path.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
std::string b64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char stop bytes from 0x80 up from being sign-extended over their
    // neighbours.
    const std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes are left over. One byte gives two symbols and two pads, two bytes give three
  // symbols and one pad: "M" becomes "TQ==" and "Ma" becomes "TWE=", or "TQ" and "TWE" without
  // padding.
  if (i < in.size()) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (i + 1 < in.size()) out += alphabet[(v >> 6) & 63];
    else if (pad) out += '=';
    if (pad) out += '=';
  }
  return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) { return b64(bytes, kB64, true); }

std::string base64url_encode_nopad(std::string_view bytes) {
  return b64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

// Empty input decodes to empty output. On failure `out` may already hold the bytes decoded so far,
// so use it only when this returns true.
bool base64_decode_strict(std::string_view t, std::string& out) {
  out.clear();
  if (t.size() % 4 != 0) return false;
  std::array<int, 256> map;
  map.fill(-1);
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(kB64[i])] = i;
  for (std::size_t i = 0; i < t.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t[i + k];
      if (c == '=') {
        // '=' only at the end of the last quantum, positions 2 and 3.
        if (i + 4 != t.size() || k < 2) return false;
        ++pad;
        v[k] = 0;
        continue;
      }
      // A symbol after a pad is refused, as in "TQ=A".
      if (pad > 0) return false;
      v[k] = map[static_cast<unsigned char>(c)];
      if (v[k] < 0) return false;
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
    // Non-canonical encodings (stray bits in the padding) are refused.
    if (pad == 1 && (v[2] & 0x3) != 0) return false;
    // With two pads only the top 2 bits of the second symbol are data. "TQ==" passes because Q is
    // 16, while "TR==" fails because R is 17 and leaves a stray bit.
    if (pad == 2 && (v[1] & 0xF) != 0) return false;
  }
  return true;
}

bool base64url_decode_nopad(std::string_view t, std::string& out, std::string& error) {
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else {
      error = "Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(i) + ".";
      return false;
    }
    // Older bits may shift out of the top of acc without harm, because at most 12 low bits are
    // still needed at this point.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A single symbol beyond full groups of four carries 6 bits, too few for a byte.
  if (t.size() % 4 == 1) {
    error = "Invalid input length.";
    return false;
  }
  // The 2 or 4 bits left over must be zero, so that each byte string has just one accepted
  // encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    error = "Invalid last symbol " + std::to_string(static_cast<unsigned char>(t.back())) + ", offset " +
            std::to_string(t.size() - 1) + ".";
    return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto n = seq_len(s, i);
    if (n == 0) {
      // U+FFFD in UTF-8. One mark stands for the bad byte and the continuation bytes after it: E2
      // 82 41 becomes one mark and "A".
      out += "\xEF\xBF\xBD";
      ++i;
      // skip continuation bytes of the broken sequence
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && seq_len(s, i) == 0) ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a space becomes "%20", a slash "%2F", and the two bytes C3 A9 "%C3%A9".
  // The unsigned type keeps c >> 4 a valid index into hex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Accepts both cases and returns -1 for any other character, so check the sign before combining
// digits.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tulor::text
