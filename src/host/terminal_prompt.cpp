#include "host/terminal_prompt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <iostream>

#include "common/errors.hpp"

namespace velmora {

namespace {

// The self-pipe the handler writes to; one watch at a time in this process.
int interrupt_pipe[2] = {-1, -1};
struct sigaction previous_action {};

void on_interrupt(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] auto n = ::write(interrupt_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

InterruptWatch::InterruptWatch() {
  if (::pipe(interrupt_pipe) != 0) throw_errno("pipe", errno);
  for (int fd : interrupt_pipe) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous_action);
}

InterruptWatch::~InterruptWatch() {
  ::sigaction(SIGINT, &previous_action, nullptr);
  ::close(interrupt_pipe[0]);
  ::close(interrupt_pipe[1]);
  interrupt_pipe[0] = interrupt_pipe[1] = -1;
}

int InterruptWatch::descriptor() const { return interrupt_pipe[0]; }

bool InterruptWatch::interrupted() { return wait_ms(0); }

bool InterruptWatch::wait_ms(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{interrupt_pipe[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
    if (n > 0) return true;  // the byte stays: later waits see the interrupt too
    if (n == 0) return false;
    if (errno != EINTR) throw_errno("poll", errno);
  }
}

std::optional<bool> ask_yes_no(const std::string& question, InterruptWatch& interrupt) {
  std::cout << question << std::flush;
  std::string line;
  for (;;) {
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {interrupt.descriptor(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll", errno);
    }
    if (p[1].revents & POLLIN) return std::nullopt;
    char c = 0;
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw_errno("read", errno);
    }
    if (got == 0 || c == '\n') break;
    if (line.size() < 16) line += c;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  while (!line.empty() && line.front() == ' ') line.erase(0, 1);
  for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return line == "y" || line == "yes";
}

}  // namespace velmora
