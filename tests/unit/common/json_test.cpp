#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <charconv>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace velmora {
namespace {

namespace bj = boost::json;

TEST(JsonWrite, FormsOfTheHostsPeers) {
  // The forms differ in two ways: write keeps UTF-8 as it is while the ascii forms escape it, and
  // the spaced forms put a blank after each comma and colon.
  bj::value v = {{"name", "雁屏"}, {"ok", true}, {"n", 3}, {"list", bj::array{1, nullptr}}};
  EXPECT_EQ(json::write(v), R"({"name":"雁屏","ok":true,"n":3,"list":[1,null]})");
  EXPECT_EQ(json::compact_ascii(v), R"({"name":"\u96c1\u5c4f","ok":true,"n":3,"list":[1,null]})");
  EXPECT_EQ(json::spaced_ascii(v), R"({"name": "\u96c1\u5c4f", "ok": true, "n": 3, "list": [1, null]})");
  EXPECT_EQ(json::spaced(bj::object{{"stopped", true}}), R"({"stopped": true})");
}

TEST(JsonWrite, EscapesControlsQuotesAndAstralCharacters) {
  EXPECT_EQ(json::compact_ascii(bj::value("a\"b\\c\n\t\x01\x7f")), R"("a\"b\\c\n\t\u0001\u007f")");
  EXPECT_EQ(json::write(bj::value("\x7f")), "\"\x7f\"");
  // U+1F600 lies above U+FFFF and needs a surrogate pair: less 0x10000 it is 0xF600, whose upper
  // ten bits give d83d and lower ten de00.
  EXPECT_EQ(json::compact_ascii(bj::value("😀")), R"("\ud83d\ude00")");
  EXPECT_EQ(json::write(bj::value("😀")), "\"😀\"");
}

// Every ASCII character at every place of a run that the writer copies eight bytes at a time.
TEST(JsonWrite, AsciiEscapesHoldAtEveryPlaceOfALongRun) {
  auto reference = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      case '\b': return "\\b";
      case '\f': return "\\f";
    }
    if (c < 0x20 || c == 0x7F) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      return u;
    }
    return std::string(1, static_cast<char>(c));
  };
  for (int c = 0; c < 0x80; ++c) {
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text(24, 'b');
      text[at] = static_cast<char>(c);
      std::string expected = "\"" + text.substr(0, at) + reference(static_cast<unsigned char>(c)) + text.substr(at + 1) + "\"";
      ASSERT_EQ(json::compact_ascii(bj::value(text)), expected) << c << " at " << at;
    }
  }
  // A byte that is no UTF-8 becomes U+FFFD wherever it stands in the run, in either form.
  for (std::size_t at = 0; at < 17; ++at) {
    std::string text(24, 'b');
    text[at] = '\xFF';
    std::string before = text.substr(0, at), after = text.substr(at + 1);
    ASSERT_EQ(json::write(bj::value(text)), "\"" + before + "\xEF\xBF\xBD" + after + "\"") << at;
    ASSERT_EQ(json::compact_ascii(bj::value(text)), "\"" + before + "\\ufffd" + after + "\"") << at;
  }
}

TEST(JsonWrite, DoublesStayDoublesInShortestForm) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{2.0, "2.0"}, {0.25, "0.25"}, {1734567890.123456, "1734567890.123456"}, {1e16, "1e+16"}, {-0.5, "-0.5"}};
  // A whole number keeps its ".0", since "2" would be read back as an integer.
  for (auto c : cases) EXPECT_EQ(json::write(bj::value(c.d)), c.text);
}

// The writer's own shortest form against the standard library's, over every magnitude and the edges
// where fixed and scientific forms change places.
TEST(JsonWrite, DoublesAreWrittenAsStdToCharsWritesThem) {
  // to_chars writes 2.0 as "2", so ".0" is added when the text has neither a point nor an
  // exponent; "1e+16" stays as it is.
  auto expected = [](double d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string text(buf, end);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
  };
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, 1e-7, 1e-5, 1e-4, 0.001, 123456.0, 1234567.0,
                                1e15, 1e16, 1e21, 1e22, 1e23, 9007199254740993.0, 1.2345678901234568e20,
                                123456789012345680000.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                                1734567890.123456, 0.30000000000000004};
  for (int e = -30; e <= 30; ++e) {
    values.push_back(std::pow(10.0, e));
    values.push_back(1.5 * std::pow(10.0, e));
    values.push_back(123456789.0 * std::pow(10.0, e));
  }
  std::mt19937_64 rng(23);
  // Random bit patterns spread over the whole exponent range, which a uniform distribution of
  // values would not do. Infinities and NaN are left out, as they have no JSON form.
  while (values.size() < 40000) {
    double d;
    std::uint64_t bits = rng();
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  // Integers up to 2^60 go beyond the 53 bits of a double, so many are rounded by the cast and end
  // in long runs of digits.
  std::uniform_int_distribution<std::int64_t> integers(-(std::int64_t{1} << 60), std::int64_t{1} << 60);
  for (int i = 0; i < 5000; ++i) values.push_back(static_cast<double>(integers(rng)));
  for (double d : values) ASSERT_EQ(json::write(bj::value(d)), expected(d)) << expected(d);
}

TEST(JsonParse, DoublesReadBackIdentical) {
  std::mt19937_64 rng(7);
  // Doubles in this range are 2^-22 apart, about 2.4e-7, so the text needs up to seven or so
  // decimals to tell neighbours apart.
  std::uniform_real_distribution<double> dist(1.6e9, 2.0e9);
  for (int i = 0; i < 20000; ++i) {
    double d = dist(rng);
    auto back = json::parse(json::write(bj::value(d)));
    // The type is checked before the value, because get_double is only valid on a value held as a
    // double.
    ASSERT_TRUE(back.is_double());
    ASSERT_EQ(back.get_double(), d) << json::write(bj::value(d));
  }
}

TEST(JsonParse, DoublesOfEveryMagnitudeReadBackIdentical) {
  std::mt19937_64 rng(11);
  int checked = 0;
  while (checked < 20000) {
    double d;
    std::uint64_t bits = rng();
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    ++checked;
    auto back = json::parse(json::write(bj::value(d)));
    ASSERT_TRUE(back.is_double()) << json::write(bj::value(d));
    ASSERT_EQ(back.get_double(), d) << json::write(bj::value(d));
  }
  // Texts at the edges of the range: the nearest double, or the parser's own value beyond it.
  struct Edge {
    const char* text;
    double value;
  } edges[] = {{"4.9e-324", 4.9e-324}, {"2.2250738585072014e-308", 2.2250738585072014e-308},
               {"1.7976931348623157e308", 1.7976931348623157e308}, {"1e-400", 0.0},
               {"-0.0", -0.0}, {"0.1", 0.1}, {"123456789012345678901234567890", 1.2345678901234568e29}};
  // "1e-400" is below the smallest subnormal and becomes 0.0. The 30-digit integer fits no 64-bit
  // type and is read as a double.
  for (auto e : edges) {
    auto v = json::parse(e.text);
    ASSERT_TRUE(v.is_double()) << e.text;
    EXPECT_EQ(v.get_double(), e.value) << e.text;
  }
  // Beyond the range: refused, since JSON has no infinity and it would be written back as null.
  for (const char* beyond : {"[1e400]", "-1e400", "{\"a\":131348623157e308}"}) {
    EXPECT_THROW(json::parse(beyond), Failure) << beyond;
  }
}

TEST(JsonParse, RejectsInvalidText) {
  // In order: no value at all, an object left open, a trailing comma, text after the value, a byte
  // that is not UTF-8 and a literal cut short.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\"", "nul"}) {
    EXPECT_THROW(json::parse(bad), Failure) << bad;
  }
  EXPECT_TRUE(json::parse(" {\"a\": [1, 2.5, \"x\"]} ").is_object());
}

TEST(JsonEqual, ComparesAsJsonValues) {
  // The order of keys does not matter and 1 equals 1.0, whereas the order of array elements counts
  // and the string "1" is not the number 1.
  EXPECT_TRUE(json::equal(json::parse(R"({"a":1,"b":[1,2]})"), json::parse(R"({"b":[1,2],"a":1.0})")));
  EXPECT_FALSE(json::equal(json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":2})")));
  EXPECT_FALSE(json::equal(json::parse(R"([1,2])"), json::parse(R"([2,1])")));
  EXPECT_FALSE(json::equal(json::parse(R"({"a":"1"})"), json::parse(R"({"a":1})")));
  // 2^64 - 1 is too large for a signed 64-bit integer, so this covers the unsigned form.
  EXPECT_TRUE(json::equal(json::parse("18446744073709551615"), json::parse("18446744073709551615")));
}

}  // namespace
}  // namespace velmora
