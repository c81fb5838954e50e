#pragma once
// Small text helpers shared by every module.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulor::text {

std::string_view trim(std::string_view s);
std::string to_lower(std::string_view s);  // ASCII only
std::vector<std::string> split(std::string_view s, char sep);
bool starts_with(std::string_view s, std::string_view prefix);
bool is_valid_utf8(std::string_view s);
/// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view s);
/// Longest prefix of `s` holding at most `max_bytes` bytes that does not split a character.
std::string_view utf8_truncate(std::string_view s, std::size_t max_bytes);
/// The first `max_chars` characters of valid UTF-8 text (all of it when shorter).
std::string_view utf8_first_chars(std::string_view s, std::size_t max_chars);
/// How parse_decimal reads its text.
struct DecimalOptions {
  bool trim_space = false;  // ASCII white space around the digits is ignored (otherwise refused)
  bool allow_plus = true;   // one leading '+' is accepted
};
/// An unsigned decimal number: digits only (after the options' allowances), within 64 bits;
/// nullopt for anything else, an empty text included.
std::optional<std::uint64_t> parse_decimal(std::string_view s, DecimalOptions options = {});

/// Removes every trailing '/'.
std::string_view trim_trailing_slashes(std::string_view s);

std::string base64_encode(std::string_view bytes);
std::string base64url_encode_nopad(std::string_view bytes);
/// Strict standard base64 (padding required, no white space); false when invalid.
bool base64_decode_strict(std::string_view text, std::string& out);
/// Base64url (RFC 4648 section 5) without padding; an error text when invalid ("=" included).
bool base64url_decode_nopad(std::string_view text, std::string& out, std::string& error);
/// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
/// Percent-encodes everything but unreserved characters (RFC 3986).
std::string url_encode(std::string_view s);
std::string hex_lower(std::string_view bytes);
/// 0..15 for a hexadecimal digit of either case, -1 for anything else.
int hex_digit_value(char c);

}  // namespace tulor::text
