#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace velmora {
namespace {

namespace bj = boost::json;

TEST(JsonWrite, FormsOfTheHostsPeers) {
  bj::value v = {{"name", "雁屏"}, {"ok", true}, {"n", 3}, {"list", bj::array{1, nullptr}}};
  EXPECT_EQ(json::write(v), R"({"name":"雁屏","ok":true,"n":3,"list":[1,null]})");
  EXPECT_EQ(json::compact_ascii(v), R"({"name":"\u96c1\u5c4f","ok":true,"n":3,"list":[1,null]})");
  EXPECT_EQ(json::spaced_ascii(v), R"({"name": "\u96c1\u5c4f", "ok": true, "n": 3, "list": [1, null]})");
  EXPECT_EQ(json::spaced(bj::object{{"stopped", true}}), R"({"stopped": true})");
}

TEST(JsonWrite, EscapesControlsQuotesAndAstralCharacters) {
  EXPECT_EQ(json::compact_ascii(bj::value("a\"b\\c\n\t\x01\x7f")), R"("a\"b\\c\n\t\u0001\u007f")");
  EXPECT_EQ(json::write(bj::value("\x7f")), "\"\x7f\"");
  EXPECT_EQ(json::compact_ascii(bj::value("😀")), R"("\ud83d\ude00")");
  EXPECT_EQ(json::write(bj::value("😀")), "\"😀\"");
}

TEST(JsonWrite, DoublesStayDoublesInShortestForm) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{2.0, "2.0"}, {0.25, "0.25"}, {1734567890.123456, "1734567890.123456"}, {1e16, "1e+16"}, {-0.5, "-0.5"}};
  for (auto c : cases) EXPECT_EQ(json::write(bj::value(c.d)), c.text);
}

TEST(JsonParse, DoublesReadBackIdentical) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dist(1.6e9, 2.0e9);
  for (int i = 0; i < 20000; ++i) {
    double d = dist(rng);
    auto back = json::parse(json::write(bj::value(d)));
    ASSERT_TRUE(back.is_double());
    ASSERT_EQ(back.get_double(), d) << json::write(bj::value(d));
  }
}

TEST(JsonParse, RejectsInvalidText) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\"", "nul"}) {
    EXPECT_THROW(json::parse(bad), Failure) << bad;
  }
  EXPECT_TRUE(json::parse(" {\"a\": [1, 2.5, \"x\"]} ").is_object());
}

TEST(JsonEqual, ComparesAsJsonValues) {
  EXPECT_TRUE(json::equal(json::parse(R"({"a":1,"b":[1,2]})"), json::parse(R"({"b":[1,2],"a":1.0})")));
  EXPECT_FALSE(json::equal(json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":2})")));
  EXPECT_FALSE(json::equal(json::parse(R"([1,2])"), json::parse(R"([2,1])")));
  EXPECT_FALSE(json::equal(json::parse(R"({"a":"1"})"), json::parse(R"({"a":1})")));
  EXPECT_TRUE(json::equal(json::parse("18446744073709551615"), json::parse("18446744073709551615")));
}

}  // namespace
}  // namespace velmora
