#pragma once
// A raw HTTP/1.0 client for console tests: every byte of the request is the test's own, and the answer
// is read to the end of the stream and split into status, header fields and body.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

struct RawResponse {
  bool answered = false;  // false: the server closed the connection without a byte
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;

  // Every value of a header (case-insensitive name).
  std::vector<std::string> all(std::string_view name) const;
  std::string header(std::string_view name) const;  // the first value, "" when absent
  std::string error() const;                         // the "error" member of a JSON body, "" if none
};

// A connected client socket; closes on destruction.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int fd() const { return fd_; }
  void send(std::string_view bytes);
  // Ends the sending direction (the server sees the end of the stream).
  void finish_sending();
  // Reads until the server closes (or `limit` passes) and parses what came.
  RawResponse receive(std::chrono::seconds limit = std::chrono::seconds(15));

 private:
  int fd_ = -1;
};

// Sends `bytes` on a new connection, ends the sending direction and reads the whole answer.
RawResponse round_trip(unsigned short port, std::string_view bytes);

// A request with the given head lines (each "Name: value") and body; Content-Length is not added.
std::string raw_request(std::string_view method, std::string_view target, const std::vector<std::string>& lines,
                        std::string_view body = {});

// Parses a complete HTTP answer.
RawResponse parse_response(std::string_view bytes);

}  // namespace velmora::testing
