/*
 * Checks the text helpers and the JSON wrapper by feeding them literal inputs and comparing
 * results, with no fixture or state shared between tests. The text half covers strict base64,
 * UTF-8 checks and cuts, decimal parsing and hex digits, where bad input shows as false, an empty
 * optional or -1. The JSON half parses a literal, reads typed members from it and expects
 * `DecodeError` on a mismatch, then compares the key order of dumped objects.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/text.hpp"

namespace tulor {
namespace {

TEST(Base64Strict, RoundTripAndRefusals) {
  // Lengths 0 to 6 pass through each padding form twice. The last string needs its explicit
  // length, since it starts with a NUL and would otherwise be built empty.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    std::string back;
    ASSERT_TRUE(text::base64_decode_strict(text::base64_encode(s), back)) << s;
    EXPECT_EQ(back, s);
  }
  std::string out;
  // "Zh==" has correct length and padding, but the low four bits of 'h' (33, 100001) are not zero.
  // A lax decoder would return "f" for it, just as for "Zg==", so one value would have two
  // spellings.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v YmFy", "Zm9v\n", "Zh==", "Zm9=v", "Zm9v====", "Zm$v"})
    EXPECT_FALSE(text::base64_decode_strict(bad, out)) << bad;
}

TEST(Utf8, ValidityAndSafeTruncation) {
  EXPECT_TRUE(text::is_valid_utf8("привет"));
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));        // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));    // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xd0"));            // cut short
  // The limit counts bytes: each of these letters takes two, so 3 bytes hold one whole letter and
  // 1 byte holds none.
  EXPECT_EQ(text::utf8_truncate("привет", 3), "п");     // never splits a character
  EXPECT_EQ(text::utf8_truncate("abc", 3), "abc");
  EXPECT_EQ(text::utf8_truncate("п", 1), "");
  struct Case {
    std::string_view text;
    std::size_t chars;
    std::string_view want;
  };
  // Here the limit counts code points, so 3 of them take 1 + 3 + 4 = 8 bytes of "a€😀b". A count
  // past the end gives the whole text.
  for (const Case& c : {Case{"привет", 2, "пр"}, Case{"a€😀b", 3, "a€😀"}, Case{"abc", 0, ""}, Case{"аб", 5, "аб"},
                        Case{"", 3, ""}})
    EXPECT_EQ(text::utf8_first_chars(c.text, c.chars), c.want) << c.text << " / " << c.chars;
  EXPECT_EQ(text::utf8_length("привет!"), 7u);
}

// Each caller keeps its own reading: the environment trims white space, headers and version parts
// take digits only.
TEST(ParseDecimal, DigitsSignAndWhiteSpace) {
  using text::DecimalOptions;
  // The defaults matter: `exact` accepts one leading plus and refuses surrounding white space.
  // Each other set changes just one option.
  const DecimalOptions exact{}, trimmed{.trim_space = true}, digits_only{.allow_plus = false};
  struct Case {
    std::string_view text;
    DecimalOptions options;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", exact, 0},
      {"+42", exact, 42},
      {"007", exact, 7},
      {"18446744073709551615", exact, UINT64_MAX},
      {"18446744073709551616", exact, std::nullopt},  // one past 64 bits
      {"", exact, std::nullopt},
      {"+", exact, std::nullopt},
      {"++1", exact, std::nullopt},
      {"-1", exact, std::nullopt},
      {"1.5", exact, std::nullopt},
      {" 42", exact, std::nullopt},
      {"42\n", exact, std::nullopt},
      {" \t+42\r\n", trimmed, 42},
      {"   ", trimmed, std::nullopt},
      {"4 2", trimmed, std::nullopt},
      {"+42", digits_only, std::nullopt},
      {"42", digits_only, 42},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::parse_decimal(c.text, c.options), c.want)
        << "'" << c.text << "' trim=" << c.options.trim_space << " plus=" << c.options.allow_plus;
}

TEST(HexDigit, BothCasesAndNothingElse) {
  EXPECT_EQ(text::hex_digit_value('0'), 0);
  EXPECT_EQ(text::hex_digit_value('9'), 9);
  EXPECT_EQ(text::hex_digit_value('a'), 10);
  EXPECT_EQ(text::hex_digit_value('F'), 15);
  // Most of these sit directly beside an accepted range, such as '/' and ':' around the digits, to
  // catch off-by-one bounds. '\xff' is negative where char is signed.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(text::hex_digit_value(c), -1) << int(c);
}

TEST(JsonDecode, RequiredOptionalAndWidths) {
  // "big" is 2^32, one more than 32 bits hold, so the same member must read as 64-bit and throw as
  // 32-bit instead of wrapping to 0.
  const Json j = json::parse(R"({"a":"x","n":5,"neg":-1,"frac":1.5,"big":4294967296,"nul":null})");
  EXPECT_EQ(json::required<std::string>(j, "a"), "x");
  EXPECT_EQ(json::optional<std::uint64_t>(j, "nul"), std::nullopt);
  EXPECT_EQ(json::optional<std::uint64_t>(j, "missing"), std::nullopt);
  EXPECT_EQ(json::required<std::uint32_t>(j, "n"), 5u);
  EXPECT_EQ(json::required<std::uint64_t>(j, "big"), 4294967296ull);
  EXPECT_THROW(json::required<std::uint32_t>(j, "big"), json::DecodeError);
  EXPECT_THROW(json::required<std::uint64_t>(j, "neg"), json::DecodeError);
  EXPECT_THROW(json::required<std::uint64_t>(j, "frac"), json::DecodeError);
  EXPECT_THROW(json::required<std::string>(j, "n"), json::DecodeError);
  EXPECT_THROW(json::required<std::string>(j, "missing"), json::DecodeError);
  EXPECT_THROW(json::required<bool>(j, "nul"), json::DecodeError);
}

TEST(JsonDecode, DuplicateKeysRefusedWhenAsked) {
  EXPECT_NO_THROW(json::parse(R"({"a":1,"a":2})"));
  EXPECT_THROW(json::parse(R"({"a":1,"a":2})", true), json::DecodeError);
  // The check reaches nested objects and refuses a repeat even when both values are equal. Keys
  // are compared within one object, so "b" in two siblings passes.
  EXPECT_THROW(json::parse(R"({"o":{"b":1,"b":1}})", true), json::DecodeError);
  EXPECT_NO_THROW(json::parse(R"({"o":{"b":1},"p":{"b":1}})", true));
  EXPECT_THROW(json::parse("{bad"), json::DecodeError);
}

TEST(JsonDump, SortedVersusDeclarationOrder) {
  Json s;
  s["z"] = 1;
  s["a"] = 2;
  EXPECT_EQ(json::dump(s), R"({"a":2,"z":1})");
  OJson o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(json::dump(o), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace tulor
