#include "platform/descriptor_limit.hpp"

#include <atomic>

namespace velmora {

namespace detail {
std::atomic<long> original_soft_limit{-1};
}

long original_descriptor_limit() { return detail::original_soft_limit.load(); }

}  // namespace velmora
