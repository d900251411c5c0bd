#pragma once
// A copy with its local images inlined: what the tests and benchmarks compare the router's in-place
// inlining against.
#include <boost/json/value.hpp>

#include "router/file_links.hpp"

namespace velmora {

inline boost::json::value resolve_local_images(const boost::json::value& value) {
  boost::json::value copy = value;
  inline_local_images(copy);
  return copy;
}

}  // namespace velmora
