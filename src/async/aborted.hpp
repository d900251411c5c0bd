#pragma once
// The one cancellation convention of src/async: a wait that its caller's cancellation ends fails with
// Asio's operation_aborted (as Asio's own operations do); nothing returns a flag for it.
#include <exception>

namespace velmora {

// True when `error` is Asio's operation_aborted: the work was cancelled rather than failed.
bool aborted(const std::exception_ptr& error);

// Fails the caller as a cancellation does.
[[noreturn]] void throw_aborted();

}  // namespace velmora
