// Outside JSON that once crashed or stalled the process: nesting deep enough to overflow the stack,
// numbers beyond the double range, and objects with very many keys.
#include <gmock/gmock.h>

#include <iterator>

#include "core/json.hpp"
#include "fakes/cpu_time.hpp"
#include "auth/http_shared.hpp"
#include "auth/session_store.hpp"
#include "bridge/bridge.hpp"
#include "stt/protocol.hpp"

namespace tulor {
namespace {

using ::testing::HasSubstr;

std::string nested(std::size_t levels, const std::string& open = "[", const std::string& close = "]") {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += open;
  s += "1";
  for (std::size_t i = 0; i < levels; ++i) s += close;
  return s;
}

// Every way in: both value kinds, with and without the duplicate check.
template <class F>
void for_each_parser(F&& f) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    f([strict](std::string_view t) { (void)json::parse(t, strict); });
    f([strict](std::string_view t) { (void)json::parse_ordered(t, strict); });
  }
}

TEST(JsonNesting, RefusedPastTheLimitWithAClearError) {
  const std::string deep_arrays = nested(65000);
  const std::string deep_objects = nested(65000, R"({"a":)", "}");
  for_each_parser([&](auto parse) {
    for (const auto* text : {&deep_arrays, &deep_objects}) {
      try {
        parse(*text);
        ADD_FAILURE() << "accepted";
      } catch (const json::DecodeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("nested deeper than 256 levels"));
        EXPECT_EQ(e.byte, text == &deep_arrays ? 257u : 256u * 5 + 1);
      }
    }
    EXPECT_NO_THROW(parse(nested(json::MAX_NESTING)));
    EXPECT_THROW(parse(nested(json::MAX_NESTING + 1)), json::DecodeError);
    // Brackets inside strings, escaped quotes included, are text.
    EXPECT_NO_THROW(parse("[\"" + std::string(5000, '[') + "\"]"));
    EXPECT_NO_THROW(parse("[\"\\\"" + std::string(5000, '{') + "\"]"));
  });
}

TEST(JsonNesting, EveryOutsideSourceRefusesIt) {
  const std::string deep = nested(65000);
  // A page's bridge message.
  auto msg = bridge::parse_message(R"({"cmd":"x","args":)" + deep + "}");
  ASSERT_FALSE(msg);
  EXPECT_THAT(msg.error(), HasSubstr("nested deeper"));
  // A back-end reply.
  http::Response reply;
  reply.status = 200;
  reply.body = deep;
  auto value = http::read_json_reply<Json>(http::Sent(reply));
  ASSERT_FALSE(value);
  EXPECT_THAT(value.error(), HasSubstr("parse JSON: JSON nested deeper"));
  // A speech-to-text frame.
  auto frame = stt::parse_server_frame(R"({"type":"soniox","tokens":)" + deep + "}");
  ASSERT_TRUE(std::holds_alternative<stt::BadJsonFrame>(frame));
  EXPECT_THAT(std::get<stt::BadJsonFrame>(frame).error, HasSubstr("nested deeper"));
  // A stored session.
  auto bundle = auth::TokenBundle::from_json_text(R"({"access_token":"a","expires_at":1,"x":)" + deep + "}");
  ASSERT_FALSE(bundle);
  EXPECT_THAT(bundle.error(), HasSubstr("nested deeper"));
}

TEST(JsonNumbers, BeyondTheDoubleRangeIsADecodeError) {
  for_each_parser([](auto parse) {
    for (const char* text : {"1e400", "-1e400", R"({"n":[1,2,1E+999]})"}) {
      SCOPED_TRACE(text);
      EXPECT_THROW(parse(text), json::DecodeError);
    }
    EXPECT_NO_THROW(parse("1e300"));
  });
}

TEST(JsonDuplicates, FoundAmongManyKeysAndOnlyWithinOneObject) {
  std::string many = "{";
  for (int i = 0; i < 100000; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_EQ(json::parse(many + "\"end\":0}", true).size(), 100001u);
  try {
    (void)json::parse(many + "\"k99999\":0}", true);
    ADD_FAILURE() << "duplicate accepted";
  } catch (const json::DecodeError& e) {
    EXPECT_STREQ(e.what(), "duplicate field `k99999`");
  }
  // The same key in sibling and nested objects is no duplicate; in the same object after a nested
  // one it is.
  EXPECT_NO_THROW(json::parse(R"({"a":{"a":{"a":1}},"b":{"a":2}})", true));
  EXPECT_THROW(json::parse(R"({"a":{"b":1},"a":2})", true), json::DecodeError);
  EXPECT_THROW(json::parse(R"([{"x":1},{"y":{"z":1},"y":2}])", true), json::DecodeError);
}

// An ordered object with very many keys (a page's event, a back-end reply, a speech-to-text frame
// may carry one) parses in time linear in its keys, keeps the order of the text and follows the
// duplicate rules of small objects: refused when asked, else the first place with the last value.
TEST(JsonDuplicates, OrderedObjectsWithManyKeys) {
  std::string many = "{";
  for (int i = 99999; i >= 0; --i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const auto started = testkit::thread_cpu_time();
  const auto v = json::parse_ordered(many + "\"end\":0}", true);
  // About 0.2 s of processor time (1 s with the sanitizers); a search per key took 19 s.
  EXPECT_LT(testkit::thread_cpu_time() - started, std::chrono::seconds(4)) << "slower than linear in the keys";
  ASSERT_EQ(v.size(), 100001u);
  EXPECT_EQ(v.begin().key(), "k99999");
  EXPECT_EQ(std::next(v.begin(), 99999).key(), "k0");
  EXPECT_EQ(std::prev(v.end()).key(), "end");

  try {
    (void)json::parse_ordered(many + "\"k5\":-1}", true);
    ADD_FAILURE() << "duplicate accepted";
  } catch (const json::DecodeError& e) {
    EXPECT_STREQ(e.what(), "duplicate field `k5`");
  }
  const auto lenient = json::parse_ordered(many + "\"k5\":-1}");
  ASSERT_EQ(lenient.size(), 100000u);
  EXPECT_EQ(std::next(lenient.begin(), 99994).key(), "k5");
  EXPECT_EQ(lenient["k5"], -1);

  // Small objects, and objects inside arrays and other objects, by the same rules.
  EXPECT_EQ(json::dump(json::parse_ordered(R"({"b":1,"a":2,"b":3})")), R"({"b":3,"a":2})");
  EXPECT_EQ(json::dump(json::parse_ordered(R"([{"z":{"y":1,"x":2}},{"z":0}])", true)), R"([{"z":{"y":1,"x":2}},{"z":0}])");
  EXPECT_THROW(json::parse_ordered(R"({"b":1,"a":2,"b":3})", true), json::DecodeError);
  EXPECT_THROW(json::parse_ordered(R"([{"x":1},{"y":{"z":1},"y":2}])", true), json::DecodeError);
}

}  // namespace
}  // namespace tulor
