#include "console/http_request.hpp"

#include <gtest/gtest.h>

#include <random>

namespace velmora::console {
namespace {

// Uses EXPECT with value_or fallbacks because ASSERT needs a function that returns void: after a
// failure the test goes on with an empty head instead of reading an empty optional.
RequestHead head_of(std::string_view text) {
  auto end = find_head_end(text);
  EXPECT_TRUE(end.has_value()) << text;
  auto parsed = parse_request_head(text.substr(0, end.value_or(0)));
  EXPECT_TRUE(parsed.head.has_value()) << text;
  return parsed.head.value_or(RequestHead{});
}

TEST(RequestHead, KeepsFieldsInOrderWithRepetitionsAndTrimsValues) {
  auto h = head_of("POST /api/x?y HTTP/1.1\r\nHost:  127.0.0.1:5 \r\nhost: b\r\nX-Empty:\r\n\r\nbody");
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/api/x?y");
  EXPECT_EQ(h.version, "HTTP/1.1");
  // Names match in any letter case, so "Host" and "host" are two entries of one name, kept in the
  // order they arrived.
  ASSERT_EQ(h.all("HOST").size(), 2u);
  EXPECT_EQ(h.all("Host")[0], "127.0.0.1:5");
  EXPECT_EQ(h.all("Host")[1], "b");
  EXPECT_EQ(h.first("x-empty"), "");
  EXPECT_FALSE(h.first("Origin").has_value());
}

TEST(RequestHead, FindsTheEndWithBareLineFeedsAndLeadingEmptyLines) {
  // The offset counts the skipped empty lines too: 4 bytes of them, 14 of request line, then 4 for
  // its line end and the blank line make 22, where "rest" begins.
  EXPECT_EQ(find_head_end("\r\n\r\nGET / HTTP/1.0\r\n\r\nrest"), 22u);
  EXPECT_EQ(find_head_end("GET / HTTP/1.0\nA: b\n\nrest"), 21u);
  EXPECT_FALSE(find_head_end("GET / HTTP/1.0\r\nA: b\r\n"));
  EXPECT_FALSE(find_head_end("\r\n\r\n"));
  // Resumed search: the blank line straddles two pieces.
  std::string data = "GET / HTTP/1.0\r\n\r";
  EXPECT_FALSE(find_head_end(data));
  std::size_t seen = data.size();
  data += "\n";
  // The search resumes at 17, but the blank line began at 16, so the reader has to look back past
  // the given position to find the end at 18.
  EXPECT_EQ(find_head_end(data, seen), data.size());
  EXPECT_EQ(head_of("\r\nGET / HTTP/1.0\n\n").target, "/");
}

TEST(RequestHead, RefusesMalformedHeads) {
  struct Case {
    const char* head;
    HeadError error;
  } cases[] = {
      {"GET /\r\n\r\n", HeadError::malformed},
      {"GET  / HTTP/1.1\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1 x\r\n\r\n", HeadError::malformed},
      {"G(T / HTTP/1.1\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nBad name: x\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", HeadError::malformed},
      {"GET / FTP/1.1\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/2.0\r\n\r\n", HeadError::unsupported_version},
  };
  for (const auto& c : cases) {
    auto r = parse_request_head(c.head);
    EXPECT_FALSE(r.head.has_value()) << c.head;
    EXPECT_EQ(r.error, c.error) << c.head;
  }
  std::string many = "GET / HTTP/1.1\r\n";
  // The `<=` adds one field more than the limit, the smallest count that must be refused.
  for (std::size_t i = 0; i <= FIELD_COUNT_LIMIT; ++i) many += "A: b\r\n";
  many += "\r\n";
  EXPECT_EQ(parse_request_head(many).error, HeadError::too_many_fields);
}

TEST(BodyRules, AcceptOnlyAJsonBodyOfAnnouncedBoundedLength) {
  struct Case {
    // Whole header lines without their line ends; a case with no `length` must be refused. The
    // first Content-Type decides and must be exactly application/json, repeated lengths must
    // agree, and an empty Transfer-Encoding counts as none. A length is plain digits, leading
    // zeros allowed, worth 1 to 16384; the twenty-digit one does not even fit 64 bits.
    std::vector<std::string> fields;
    std::optional<std::size_t> length;
  } cases[] = {
      {{"Content-Type: application/json", "Content-Length: 2"}, 2},
      {{"Content-Type: application/json", "Content-Length: 16384"}, 16384},
      {{"Content-Type: application/json", "Content-Length: 002"}, 2},
      {{"Content-Type: application/json", "Content-Type: text/plain", "Content-Length: 2"}, 2},
      {{"Content-Type: application/json", "Content-Length: 2", "Content-Length: 2"}, 2},
      {{"Content-Type: application/json", "Transfer-Encoding:", "Content-Length: 2"}, 2},
      {{"Content-Type: application/json; charset=utf-8", "Content-Length: 2"}, std::nullopt},
      {{"Content-Type: Application/JSON", "Content-Length: 2"}, std::nullopt},
      {{"Content-Type: text/plain", "Content-Type: application/json", "Content-Length: 2"}, std::nullopt},
      {{"Content-Length: 2"}, std::nullopt},
      {{"Content-Type: application/json"}, std::nullopt},
      {{"Content-Type: application/json", "Content-Length: 0"}, std::nullopt},
      {{"Content-Type: application/json", "Content-Length: 16385"}, std::nullopt},
      {{"Content-Type: application/json", "Content-Length: 99999999999999999999"}, std::nullopt},
      {{"Content-Type: application/json", "Content-Length: +2"}, std::nullopt},
      {{"Content-Type: application/json", "Content-Length: -2"}, std::nullopt},
      {{"Content-Type: application/json", "Content-Length: 2 3"}, std::nullopt},
      {{"Content-Type: application/json", "Content-Length: 0x2"}, std::nullopt},
      {{"Content-Type: application/json", "Content-Length:"}, std::nullopt},
      {{"Content-Type: application/json", "Content-Length: 2", "Content-Length: 3"}, std::nullopt},
      {{"Content-Type: application/json", "Transfer-Encoding: chunked"}, std::nullopt},
      {{"Content-Type: application/json", "Transfer-Encoding: identity", "Content-Length: 2"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string text = "POST / HTTP/1.1\r\n";
    std::string label;
    for (const auto& f : c.fields) {
      text += f + "\r\n";
      label += f + " | ";
    }
    text += "\r\n";
    EXPECT_EQ(json_body_length(head_of(text), 16384), c.length) << label;
  }
}

TEST(Cookies, ReadAsBrowsersWriteThem) {
  // Five cookies come out of the two headers: the empty piece between semicolons is dropped, the
  // piece without "=" becomes a value with an empty name, "x=" keeps an empty value, and quotes
  // and outer blanks are removed.
  auto cookies = parse_cookies({"a=1; vl_session=\"k\"; ; bare value;x=", "b = 2 "});
  ASSERT_TRUE(cookies);
  ASSERT_EQ(cookies->size(), 5u);
  EXPECT_EQ((*cookies)[1].name, "vl_session");
  EXPECT_EQ((*cookies)[1].value, "k");
  EXPECT_EQ((*cookies)[2].name, "");
  EXPECT_EQ((*cookies)[2].value, "bare value");
  EXPECT_EQ((*cookies)[3].value, "");
  EXPECT_EQ((*cookies)[4].name, "b");
  EXPECT_EQ((*cookies)[4].value, "2");
  EXPECT_TRUE(parse_cookies({}).value().empty());
  EXPECT_TRUE(parse_cookies({"x={\"json\": [1,2]}"}));  // another program's cookie on 127.0.0.1
}

TEST(Cookies, UnparsableHeaders) {
  for (std::string_view bad : {std::string_view("a=1\x01"), std::string_view("a b=1"), std::string_view("(x)=1"),
                               std::string_view("a=\"open"), std::string_view("a=\"")}) {
    EXPECT_FALSE(parse_cookies({bad}).has_value()) << bad;
  }
}

TEST(ActionRoutes, FixedPathsAndTheIdPattern) {
  const std::string id80(80, 'a');
  const std::string id81(81, 'a');
  struct Case {
    std::string path;
    bool action;
  } cases[] = {
      {"/api/pairings", true},
      {"/api/install", true},
      {"/api/autostart", true},
      {"/api/uninstall", true},
      {"/api/desktop/enable", true},
      {"/api/desktop/open", true},
      {"/api/doctor", true},
      {"/api/doctor/", false},
      {"/api/pairings/Ab_-9/approve", true},
      {"/api/pairings/x/reject", true},
      {"/api/devices/" + id80 + "/revoke", true},
      {"/api/pairings/" + id80 + "/approve", true},
      {"/api/pairings/" + id81 + "/approve", false},
      {"/api/pairings//approve", false},
      {"/api/pairings/a.b/approve", false},
      {"/api/pairings/a/revoke", false},
      {"/api/devices/a/approve", false},
      {"/api/devices/a/revoke/", false},
      {"/api/pairings/", false},
      {"/api/pairings?x", false},
      {"/api/pairings/a%2Fb/approve", false},
      {"/api/bootstrap", false},
      {"/api/status", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_action_route(c.path), c.action) << c.path;
}

}  // namespace
}  // namespace velmora::console

namespace velmora::console {
namespace {

// Untrusted bytes never crash or over-read the readers (run under the sanitizers); a seeded generator
// keeps the inputs the same on every run.
TEST(RequestReaders, SurviveArbitraryBytes) {
  std::mt19937 random(20240611);
  // The literal is split after \xff because a hex escape takes in as many hex digits as follow,
  // and the "a" would become part of it.
  const std::string alphabet = "GETPOS /:;=\"\r\n\t\x01\x7f\xff" "aZ09-_,HTTP/1.0";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    std::size_t n = random() % 96;
    for (std::size_t i = 0; i < n; ++i) text += alphabet[random() % alphabet.size()];
    // Every other round starts with a valid request line, so that the random bytes reach the field
    // parsing instead of failing at the first line.
    if (round % 2 == 0) text = "POST /api/x HTTP/1.1\r\n" + text;
    for (std::size_t from = 0; from <= text.size(); from += 7) {
      if (auto end = find_head_end(text, from)) {
        // The offset is used to cut the text on the next line, so one past the end would pass
        // unread bytes to the parser.
        ASSERT_LE(*end, text.size());
        auto parsed = parse_request_head(std::string_view(text).substr(0, *end));
        if (parsed.head) (void)json_body_length(*parsed.head, 16384);
      }
    }
    (void)parse_cookies({text});
    (void)is_action_route(text);
  }
}

}  // namespace
}  // namespace velmora::console
