#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"

namespace velmora {
namespace {

TEST(Base64, RoundTripsAndDecodesStrictly) {
  // Lengths 0 to 6 pass through each remainder modulo 3, hence each amount of padding. The last
  // string needs its explicit length, since it starts with a NUL that would otherwise end it.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto enc = base64_encode(s);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(base64_decode(enc), s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  // "Zm9=" and "Zh==" have the right shape but leave non-zero bits behind the last byte: '9' is
  // 61, binary 111101, and its low two bits belong to no byte. "Zm8=" passes because '8' is 60,
  // which ends in 00.
  for (const char* bad : {"Zm8", "Zm8==", "Zm-_", "Zm 8=", "Zg==Zg==", "Zm9=", "Zh==", "=Zm8", "A===", "====",
                          "AB=C", "Zm9vYm=y", "Zm9v\nYmFy"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  // Long inputs of every byte value, and one wrong character anywhere in them.
  std::string bytes;
  // The i / 7 term shifts the sequence by 36 or 37 after 256 steps, so blocks do not simply
  // repeat.
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>((i * 131 + i / 7) & 0xFF);
  for (std::size_t cut : {0u, 1u, 2u, 3u, 1000u, 2998u}) {
    std::string part = bytes.substr(cut);
    auto enc = base64_encode(part);
    ASSERT_EQ(base64_decode(enc), part);
    // The third character from the end is the second of the last group, so it is never padding,
    // even when the text is a single group.
    for (std::size_t at : {std::size_t{0}, enc.size() / 2, enc.size() - 3}) {
      std::string broken = enc;
      broken[at] = '.';
      EXPECT_FALSE(base64_decode(broken).has_value()) << cut << " " << at;
    }
  }
}

TEST(Base64, EncodesIntoTheCallersBuffer) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string(3001, '\xfb')}) {
    // '?' is outside the base64 alphabet, so a position left unwritten shows up in the comparison.
    std::string out(base64_size(s.size()), '?');
    base64_encode_to(s, out);
    EXPECT_EQ(out, base64_encode(s));
  }
  // "fo" needs exactly 4 characters: 3 and 5 are both refused, and the larger buffer must stay
  // untouched.
  std::string small(3, '?');
  EXPECT_THROW(base64_encode_to("fo", small), std::length_error);
  std::string large(5, '?');
  EXPECT_THROW(base64_encode_to("fo", large), std::length_error);
  EXPECT_EQ(large, "?????");
}

TEST(Base64, UrlSafeWithoutPadding) {
  EXPECT_EQ(base64url_nopad(as_bytes("")), "");
  EXPECT_EQ(base64url_nopad(as_bytes("f")), "Zg");
  EXPECT_EQ(base64url_nopad(as_bytes("fo")), "Zm8");
  EXPECT_EQ(base64url_nopad(as_bytes("foo")), "Zm9v");
  // The bits regroup as 62, 63, 62, 63, the two values whose characters differ from plain base64.
  EXPECT_EQ(base64url_nopad(as_bytes("\xfb\xff\xbf")), "-_-_");
}

TEST(Tokens, AreUrlSafeAnd43Characters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = random_token();
    // 32 bytes are 256 bits, which take 43 characters of 6 bits without padding.
    ASSERT_EQ(t.size(), 43u);
    ASSERT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
  auto u = new_uuid4();
  ASSERT_EQ(u.size(), 36u);
  // Position 14 holds the UUID version, position 19 the variant, whose two top bits 10 leave only
  // 8, 9, a or b.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

TEST(Utf8, ValidatesWellFormedText) {
  EXPECT_TRUE(valid_utf8("status 雁屏 😀"));
  // In order: a byte UTF-8 never uses, an overlong '/', the surrogate U+D800, a sequence cut
  // short, and U+110000, one past the last code point.
  for (const std::string& bad : std::vector<std::string>{"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xb8", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(valid_utf8(bad));
  }
}

TEST(Utf8, CountsAndCutsAtCodePoints) {
  EXPECT_EQ(count_code_points("a😀标"), 3u);
  EXPECT_EQ(count_code_points(""), 0u);
  struct Case {
    std::string_view text;
    std::size_t limit;
    std::string_view prefix;
  };
  // The limit counts code points, not bytes: "a😀b" cut at 2 keeps five bytes. A limit beyond the
  // end returns the whole text.
  for (const Case& c : std::vector<Case>{{"ab", 4000, "ab"},
                                         {"标题党", 2, "标题"},
                                         {"a😀b", 2, "a😀"},
                                         {"a😀b", 1, "a"},
                                         {"abc", 0, ""},
                                         {"", 3, ""}}) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.limit));
    EXPECT_EQ(first_code_points(c.text, c.limit), c.prefix);
  }
}

TEST(Trimmed, DropsOnlyTheNamedSpaceAtTheEnds) {
  struct Case {
    std::string_view text;
    std::string_view space;
    std::string_view result;
  };
  for (const Case& c : std::vector<Case>{{"  status\r\n", ASCII_SPACE, "status"},
                                         {"\v\fa b\t", ASCII_SPACE, "a b"},
                                         {" \t\r\n", ASCII_SPACE, ""},
                                         {"", ASCII_SPACE, ""},
                                         {"x", ASCII_SPACE, "x"},
                                         {"\t value \r", " \t", "value \r"},
                                         {"\x0b", " \t", "\x0b"},
                                         {" \xc2\xa0 ", " ", "\xc2\xa0"}}) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trimmed(c.text, c.space), c.result);
  }
}

}  // namespace
}  // namespace velmora
