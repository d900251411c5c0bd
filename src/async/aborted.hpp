#pragma once
#include <exception>

namespace velmora {

// True when `error` is Asio's operation_aborted: the work was cancelled rather than failed.
bool aborted(const std::exception_ptr& error);

}  // namespace velmora
