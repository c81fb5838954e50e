#pragma once
// UTF-8 decoding of a byte stream that arrives in pieces: a character split between two pieces is
// completed by the next one; each invalid sequence becomes U+FFFD (maximal-subpart rule).
#include <cstdint>
#include <string>
#include <string_view>

namespace tulor::text {

class Utf8StreamDecoder {
 public:
  /// Decodes `bytes` after everything fed before; returns the complete characters as UTF-8.
  std::string feed(std::string_view bytes);
  /// Ends the stream: an unfinished character becomes U+FFFD.
  std::string finish();

 private:
  void put(std::string& out, std::uint32_t cp);
  std::uint32_t cp_ = 0;
  int needed_ = 0;
  int seen_ = 0;
  unsigned char lower_ = 0x80;
  unsigned char upper_ = 0xBF;
};

}  // namespace tulor::text
