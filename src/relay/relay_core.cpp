#include "relay/relay_core.hpp"

namespace velmora {

PeerRole peer_role_from_wire(std::string_view role) {
  if (role == "pairing") return PeerRole::pairing;
  if (role == "device") return PeerRole::device;
  return PeerRole::unknown;
}

}  // namespace velmora
