// The console's request-head reader on arbitrary bytes (any local process can send them): finding the
// head's end piece by piece agrees with finding it at once, and a parsed head answers every question
// the console asks of it without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "console/http_request.hpp"

namespace console = velmora::console;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the size of the pieces the head arrives in.
  const std::size_t piece = static_cast<unsigned char>(data[0]) % 64 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::optional<std::size_t> whole = console::find_head_end(in);
  if (whole && (*whole == 0 || *whole > in.size())) std::abort();
  std::optional<std::size_t> pieces;
  std::size_t seen = 0;
  while (seen < in.size() && !pieces) {
    std::size_t next = std::min(in.size(), seen + piece);
    pieces = console::find_head_end(in.substr(0, next), seen);
    seen = next;
  }
  if (pieces != whole) std::abort();
  if (!whole) return 0;

  auto result = console::parse_request_head(in.substr(0, *whole));
  if (!result.head) return 0;
  const console::RequestHead& head = *result.head;
  if (head.fields.size() > console::FIELD_COUNT_LIMIT) std::abort();
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
    auto length = console::json_body_length(head, limit);
    if (length && (*length == 0 || *length > limit)) std::abort();
  }
  // A piece such as "=" is a cookie with an empty name and value; only empty pieces are skipped.
  (void)console::parse_cookies(head.all("Cookie"));
  (void)head.first("Host");
  (void)console::is_action_route(head.target);
  return 0;
}
