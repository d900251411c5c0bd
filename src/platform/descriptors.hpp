#pragma once
// Descriptors that stay out of the programs this process starts. Linux sets the flags atomically with
// the call; macOS has neither pipe2 nor the socket type flags, so they follow in a second call.

namespace velmora {

// A pipe whose two ends are closed in programs this process starts. Throws Failure("io").
void open_pipe(int fds[2]);

// A non-blocking Unix stream socket, closed in programs this process starts, that raises no SIGPIPE
// where the system offers that per socket. Throws Failure("io").
int open_local_stream_socket();

}  // namespace velmora
