#pragma once
// Descriptors that stay out of the programs this process starts. Linux sets the flags atomically with
// the call; macOS has neither pipe2 nor the socket type flags, so they follow in a second call.
#include <spawn.h>

namespace velmora {

// A pipe whose two ends are closed in programs this process starts. Throws Failure(FailureKind::io).
void open_pipe(int fds[2]);

// A non-blocking Unix stream socket, closed in programs this process starts, that raises no SIGPIPE
// where the system offers that per socket. Throws Failure(FailureKind::io).
int open_local_stream_socket();

// Marks a descriptor opened without the flag (Asio opens and accepts sockets so) close-on-exec. Until
// then a program started by another thread could inherit it, which is why every start also goes
// through inherit_only_standard_descriptors. Failures are ignored: the descriptor stays usable.
void mark_close_on_exec(int fd) noexcept;

// A program started with these spawn settings inherits standard input, output and error only: Linux
// closes every other descriptor in the child before exec (close_range), macOS passes on only what the
// file actions name (POSIX_SPAWN_CLOEXEC_DEFAULT). Call after the other file actions and flags.
// Returns 0, or an errno value as posix_spawn does.
int inherit_only_standard_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes) noexcept;

}  // namespace velmora
