// Relay message handling on arbitrary text: every relay message type with arbitrary members goes
// through the dispatch reader, and the pairing conversation's rules take arbitrary messages against
// each kind of registry record. Refusals and protocol failures only, never a crash; what the reader
// accepts is consistent with its kind.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "relay/pairing_conversation.hpp"
#include "relay/relay_dispatch.hpp"

namespace bj = boost::json;
using velmora::Failure;
using velmora::Refusal;

namespace {

const std::string KEY(64, 'a');

// One registry record of each kind the conversation meets.
const bj::value& records(int which) {
  static const bj::value all[] = {
      bj::parse(R"({"state":"offered","expiresAt":200,"capability":"c"})"),
      bj::parse(R"({"state":"claimed","expiresAt":200,"device":{"publicKey":")" + KEY +
                R"("},"recoveryCredential":"r"})"),
      bj::parse(R"({"state":"approved","expiresAt":200.5,"device":{"id":"d","publicKey":")" + KEY +
                R"(","credential":"x"}})"),
      bj::parse(R"({"state":"rejected","expiresAt":200})"),
      bj::parse(R"({"state":"claimed","expiresAt":50,"device":{"publicKey":")" + KEY + R"("}})"),
      bj::parse(R"({"state":"claimed","expiresAt":"soon","device":{"publicKey":7}})"),
  };
  return all[which % 6];
}

void fail(const char* why) {
  __builtin_trap();
  (void)why;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte: which record and turn the pairing rules see; the rest is the message text.
  unsigned char control = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  try {
    auto m = velmora::read_relay_message(text);
    using Kind = velmora::RelayMessage::Kind;
    if (m.kind == Kind::open && (m.id != std::string(m.body.at("id").as_string()) || !m.body.at("role").is_string()))
      fail("open without its fields");
    if ((m.kind == Kind::data || m.kind == Kind::close) && !m.body.at("id").is_string()) fail("no id");
    if (m.kind == Kind::reply && m.type != "offered" && m.type != "revoked" && m.type != "authorized" &&
        m.type != "recoveryReady")
      fail("unknown reply");
    if (m.kind == Kind::data) {
      if (auto* d = m.body.if_contains("data"); d && d->is_string()) {
        auto bytes = velmora::base64_decode(d->get_string());
        if (bytes && bytes->size() > d->get_string().size()) fail("base64 grew");
      }
    }
  } catch (const Failure& f) {
    if (f.kind() != velmora::FailureKind::protocol) fail("not a protocol failure");
  }

  try {
    auto message = velmora::read_pairing_message(text);
    velmora::PairingTurn turn;
    turn.remote_key = control & 1 ? KEY : std::string(64, 'b');
    turn.resume = control & 2;
    turn.had_request = control & 4;
    turn.now = 100;
    const bj::value* record = (control >> 3) % 7 == 6 ? nullptr : &records((control >> 3) % 7);
    auto decision = velmora::decide_pairing(record, message, turn);
    if (decision.expires_at <= turn.now) fail("decided on an expired record");
  } catch (const Refusal&) {
  }
  return 0;
}
