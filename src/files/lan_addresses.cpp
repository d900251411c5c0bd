#include "files/lan_addresses.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace velmora {

namespace {

bool word_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "inet a.b.c.d" at the start of an indented line; the four groups, or none.
std::optional<std::array<unsigned, 4>> inet_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  if (i == 0) return std::nullopt;
  constexpr std::string_view INET = "inet ";
  if (line.substr(i, INET.size()) != INET) return std::nullopt;
  i += INET.size();
  std::array<unsigned, 4> groups{};
  for (int g = 0; g < 4; ++g) {
    if (g > 0) {
      if (i >= line.size() || line[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    unsigned value = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
      if (value < 1000) value = value * 10 + static_cast<unsigned>(line[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return std::nullopt;  // no digits, or no IPv4 address
    groups[g] = value;
  }
  if (i < line.size() && word_character(line[i])) return std::nullopt;
  return groups;
}

bool is_private(const std::array<unsigned, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

}  // namespace

std::vector<std::string> private_addresses(std::string_view output) {
  std::vector<std::string> found;
  std::string interface;
  std::size_t pos = 0;
  while (pos <= output.size() && found.size() < ADDRESS_LIMIT) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!std::isspace(static_cast<unsigned char>(line[0]))) {
      interface = std::string(line.substr(0, line.find(':')));
      continue;
    }
    auto groups = inet_line(line);
    if (!groups) continue;
    if (interface.starts_with("lo") || interface.starts_with("utun") || interface.starts_with("ipsec")) continue;
    if (!is_private(*groups)) continue;
    std::string text = std::to_string((*groups)[0]) + "." + std::to_string((*groups)[1]) + "." +
                       std::to_string((*groups)[2]) + "." + std::to_string((*groups)[3]);
    if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(std::move(text));
  }
  return found;
}

}  // namespace velmora
