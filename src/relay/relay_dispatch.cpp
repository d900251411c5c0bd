/*
 * Parses one relay text, checks the members its type needs and sorts it into the kind that
 * Runtime::handle() switches on.
 */
#include "relay/relay_dispatch.hpp"

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_members.hpp"

namespace velmora {

namespace bj = boost::json;
using json::string_member;

RelayMessage read_relay_message(std::string_view text) {
  bj::value parsed;
  try {
    parsed = json::parse(text);
  } catch (const Failure&) {
    throw Failure(FailureKind::protocol, "Relay message is not JSON");
  }
  if (!parsed.is_object()) throw Failure(FailureKind::protocol, "Relay message is not a JSON object");
  RelayMessage m;
  // The body moves into m before its members are looked up, because type and id below point into
  // m.body.
  m.body = std::move(parsed.get_object());
  auto* type = string_member(m.body, "type");
  if (!type) throw Failure(FailureKind::protocol, "Relay message without type");
  m.type = std::string(*type);
  auto* id = string_member(m.body, "id");
  if (id) m.id = std::string(*id);

  if (m.type == "open") {
    if (!id || !string_member(m.body, "role")) throw Failure(FailureKind::protocol, "Malformed relay open");
    m.kind = RelayMessage::Kind::open;
  } else if (m.type == "data") {
    m.kind = id ? RelayMessage::Kind::data : RelayMessage::Kind::ignored;
  } else if (m.type == "close") {
    m.kind = id ? RelayMessage::Kind::close : RelayMessage::Kind::ignored;
  } else if (m.type == "offered" || m.type == "revoked" || m.type == "authorized" || m.type == "recoveryReady") {
    m.kind = RelayMessage::Kind::reply;
    // Must equal the key control() registered the request under, as resolve() looks up type and
    // key together: the pairing id for an offer, the device id for a revocation, the phone
    // connection's id otherwise.
    const char* key = m.type == "offered" ? "pairingId" : m.type == "revoked" ? "deviceId" : "id";
    if (auto* k = string_member(m.body, key)) m.key = std::string(*k);
  }
  return m;
}

}  // namespace velmora
