/*
 * Speaks HTTP over a plain loopback socket, so nothing between the test and the server corrects or
 * completes a request. round_trip is the usual path: connect, send, shut down the sending side,
 * then collect bytes until the server closes and hand them to parse_response. Because the end of
 * the stream marks the end of the answer, a server that keeps the connection open makes receive
 * throw at its limit. Socket and parse failures surface as exceptions, except that a failed send
 * is silent.
 */
#include "support/console/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velmora::testing {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // std::tolower is undefined for negative values other than EOF, hence the casts to unsigned
  // char.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

std::vector<std::string> RawResponse::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

std::string RawResponse::header(std::string_view name) const {
  auto values = all(name);
  return values.empty() ? "" : values.front();
}

// A body that is not JSON, is not an object or has a non-string "error" gives "" as well, so ""
// alone does not prove success.
std::string RawResponse::error() const {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return "";
  const auto* e = v.as_object().if_contains("error");
  return e && e->is_string() ? std::string(e->as_string()) : "";
}

RawConnection::RawConnection(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno. The destructor does not run when a
    // constructor throws, so the socket has to be closed here.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect: " + std::string(std::strerror(err)));
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program. A short write is handled by dropping the sent prefix and looping.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the server may already have answered and closed
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawConnection::finish_sending() { ::shutdown(fd_, SHUT_WR); }

RawResponse RawConnection::receive(std::chrono::seconds limit) {
  std::string data;
  // One deadline covers the whole answer; bytes that arrive do not extend it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no end of the answer in time");
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of stream, or a reset
    data.append(buf, static_cast<std::size_t>(n));
  }
  return parse_response(data);
}

RawResponse round_trip(unsigned short port, std::string_view bytes) {
  RawConnection c(port);
  c.send(bytes);
  c.finish_sending();
  return c.receive();
}

std::string raw_request(std::string_view method, std::string_view target, const std::vector<std::string>& lines,
                        std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& l : lines) out += l + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

RawResponse parse_response(std::string_view bytes) {
  RawResponse r;
  if (bytes.empty()) return r;
  r.answered = true;
  auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) throw std::runtime_error("incomplete answer: " + std::string(bytes));
  std::string_view head = bytes.substr(0, head_end);
  r.body = bytes.substr(head_end + 4);
  auto eol = head.find("\r\n");
  r.status_line = head.substr(0, eol);
  // "HTTP/1.1 200" is exactly 12 characters, with the code at offsets 9 to 11, so the substr below
  // stays in range.
  if (r.status_line.size() < 12) throw std::runtime_error("bad status line: " + r.status_line);
  r.status = std::stoi(r.status_line.substr(9, 3));
  // The head excludes the blank line, so its last field has no line ending: find then gives npos,
  // substr takes the rest, and the loop stops after storing it.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    auto line = head.substr(0, eol);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) throw std::runtime_error("bad header line");
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return r;
}

}  // namespace velmora::testing
