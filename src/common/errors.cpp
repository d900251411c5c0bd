#include "common/errors.hpp"

#include <cstring>

namespace velmora {

void throw_errno(const std::string& what, int err) {
  throw Failure("io", what + ": " + std::strerror(err), err);
}

}  // namespace velmora
