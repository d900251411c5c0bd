// What the support bundle's scrubbing removes and what it keeps readable.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "host/support_bundle.hpp"

namespace velmora {
namespace {

const std::filesystem::path HOME = "/home/zhang";
const std::string TOKEN = "q3Vt0b2mYk9Zr8x1W7pL5sN4aD6fG2hJ0cE3vB1nM8k";  // 43 characters, as random_token

TEST(Scrub, RemovesSecretsAndKeepsWhatIdentifiesThings) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"token " + TOKEN + " end", "token [removed] end"},
      {"link http://127.0.0.1:4000/#bootstrap=abc", "link http://127.0.0.1:4000/#bootstrap=[removed]"},
      {"Cookie: vl_session=short\nnext", "Cookie: [removed]\nnext"},
      {"x-csrf-token: abc def\n", "x-csrf-token: [removed]\n"},
      {"Authorization: Bearer abc", "Authorization: [removed]"},
      {"qr data:image/png;base64,iVBORw0K+/==, rest", "qr data:image/png;base64,[removed], rest"},
      {"a\n-----BEGIN PRIVATE KEY-----\nMIGH+/x\n-----END PRIVATE KEY-----\nb", "a\n[removed]\nb"},
      {"-----BEGIN CERTIFICATE-----\ncut off", "[removed]"},
      {"key " + std::string(64, 'a'), "key [removed]"},
      // Device and pairing ids, words and short values stay.
      {"device 0b7c9b0e-9d0a-4a8e-9f59-0c2a3a4b5c6d ok", "device 0b7c9b0e-9d0a-4a8e-9f59-0c2a3a4b5c6d ok"},
      {"relay error: timeout after 31 attempts", "relay error: timeout after 31 attempts"},
      {std::string(31, 'b'), std::string(31, 'b')},
      // The home folder, not a folder that merely starts the same way.
      {"/home/zhang/Documents/a.pdf and /home/zhangsan", "~/Documents/a.pdf and /home/zhangsan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(scrub(c.in, HOME), c.out);
  }
}

TEST(Scrub, JsonMembersBySecretNameAnywhereInTheTree) {
  auto value = json::parse(R"({"origin": "https://relay.example", "relayCredential": "x",
    "devices": [{"id": "0b7c9b0e-9d0a-4a8e-9f59-0c2a3a4b5c6d", "publicKey": "k", "name": "/home/zhang/phone"}],
    "LAN": {"Ticket": 1, "csrfToken": null, "url": "http://x/#bootstrap=y", "qr": "data:"}, "n": 3})");
  auto clean = scrub_json(value, HOME);
  EXPECT_EQ(json::compact_ascii(clean),
            R"({"origin":"https://relay.example","relayCredential":"[removed]",)"
            R"("devices":[{"id":"0b7c9b0e-9d0a-4a8e-9f59-0c2a3a4b5c6d","publicKey":"[removed]","name":"~/phone"}],)"
            R"("LAN":{"Ticket":"[removed]","csrfToken":"[removed]","url":"[removed]","qr":"[removed]"},"n":3})");
}

}  // namespace
}  // namespace velmora
