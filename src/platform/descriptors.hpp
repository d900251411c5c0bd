#pragma once
// Descriptors that stay out of the programs this process starts. Linux sets the flags atomically with
// the call; macOS has neither pipe2 nor the socket type flags, so they follow in a second call.
#include <unistd.h>

#include <utility>

namespace velmora {

// A pipe whose two ends are closed in programs this process starts. Throws Failure(FailureKind::io).
void open_pipe(int fds[2]);

// A non-blocking Unix stream socket, closed in programs this process starts, that raises no SIGPIPE
// where the system offers that per socket. Throws Failure(FailureKind::io).
int open_local_stream_socket();

// Marks a descriptor opened without the flag (Asio opens and accepts sockets so) close-on-exec. Until
// then a program started by another thread could inherit it, which is why every start also closes
// what is not its own in the child (start_program). Failures are ignored: the descriptor stays usable.
void mark_close_on_exec(int fd) noexcept;

// Owns one descriptor: closes it when it goes; -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace velmora
