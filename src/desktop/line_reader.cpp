#include "desktop/line_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"

namespace velmora {

LineReader::LineReader(int fd) : fd_(fd) {
  if (::pipe(wake_) != 0) throw_errno("pipe", errno);
  ::fcntl(wake_[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(wake_[1], F_SETFD, FD_CLOEXEC);
}

LineReader::~LineReader() {
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LineReader::stop() {
  char byte = 0;
  [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    auto newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(start_, newline - start_);
      start_ = scanned_ = newline + 1;
      return line;
    }
    scanned_ = buffer_.size();
    if (ended_) {
      if (start_ == buffer_.size()) return std::nullopt;
      std::string rest = buffer_.substr(start_);
      start_ = scanned_ = buffer_.size();
      return rest;
    }
    fill();
  }
}

void LineReader::fill() {
  if (start_ > 0) {  // only now, so a buffer of many short lines is not shifted once per line
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  // Otherwise one long line would stay resident for as long as the proxy runs.
  if (buffer_.capacity() > KEEP_BYTES && buffer_.size() + READ_CHUNK <= KEEP_BYTES) buffer_.shrink_to_fit();
  wait_readable();
  std::size_t used = buffer_.size();
  buffer_.resize(used + READ_CHUNK);
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + used, READ_CHUNK);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  buffer_.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n == 0) ended_ = true;
  if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) throw_errno("Cannot read standard input", err);
}

void LineReader::wait_readable() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll", errno);
    }
    if (fds[1].revents) throw Stopped{};
    // Some systems cannot poll devices (POLLNVAL): then the read simply blocks.
    if (fds[0].revents) return;
  }
}

}  // namespace velmora
