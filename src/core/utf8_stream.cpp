/*
 * Turns bytes that arrive in pieces into whole UTF-8 characters. The unfinished character lives in
 * the members between calls to feed(), so one decoder serves one stream and the pieces must come
 * in order. finish() reports a leftover and resets the state for another stream.
 */
#include "core/utf8_stream.hpp"

namespace tulor::text {

namespace {
constexpr std::uint32_t kReplacement = 0xFFFD;
}

void Utf8StreamDecoder::put(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed_ == 0) {
      if (b < 0x80) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed_ = 1;
        cp_ = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // The narrowed range applies to the next byte only. It refuses overlong forms after E0 and
        // the surrogates U+D800 to U+DFFF after ED.
        if (b == 0xE0) lower_ = 0xA0;
        if (b == 0xED) upper_ = 0x9F;
        needed_ = 2;
        cp_ = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // After F0 this refuses overlong forms; after F4 it stops at U+10FFFF.
        if (b == 0xF0) lower_ = 0x90;
        if (b == 0xF4) upper_ = 0x8F;
        needed_ = 3;
        cp_ = b & 0x07;
      } else {
        put(out, kReplacement);
      }
      continue;
    }
    if (b < lower_ || b > upper_) {
      // The sequence so far is one invalid unit; this byte starts afresh.
      cp_ = 0;
      needed_ = seen_ = 0;
      lower_ = 0x80;
      upper_ = 0xBF;
      put(out, kReplacement);
      // Reads the same byte again as a lead byte. needed_ is now 0, so it cannot come back here
      // without moving on; at index 0 the unsigned wrap is undone by the loop's ++i.
      --i;
      continue;
    }
    lower_ = 0x80;
    upper_ = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp_ = (cp_ << 6) | (b & 0x3F);
    if (++seen_ == needed_) {
      put(out, cp_);
      cp_ = 0;
      needed_ = seen_ = 0;
    }
  }
  return out;
}

std::string Utf8StreamDecoder::finish() {
  std::string out;
  if (needed_ != 0) put(out, kReplacement);
  cp_ = 0;
  needed_ = seen_ = 0;
  lower_ = 0x80;
  upper_ = 0xBF;
  return out;
}

}  // namespace tulor::text
