#include "host/support_bundle.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "host/control.hpp"
#include "host/host_state.hpp"

namespace velmora {

namespace bj = boost::json;

namespace {

constexpr std::size_t TOKEN_RUN = 32;  // shortest run of token characters taken for a secret

bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool base64_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-';
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  return true;
}

// Removes PEM blocks (an unterminated one to the end of the text).
std::string without_pem(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    auto begin = text.find("-----BEGIN", at);
    if (begin == std::string_view::npos) break;
    out.append(text.substr(at, begin - at));
    out += REMOVED;
    auto end = text.find("-----END", begin);
    if (end == std::string_view::npos) return out;
    auto close = text.find("-----", end + 8);
    at = close == std::string_view::npos ? text.size() : close + 5;
  }
  out.append(text.substr(at));
  return out;
}

// Values that follow a marker: up to the end of the line for headers, the run of token or base64
// characters otherwise.
std::string without_marked_values(std::string_view text) {
  static constexpr std::string_view LINE_MARKERS[] = {"Set-Cookie:", "Cookie:", "X-CSRF-Token:", "Authorization:"};
  static constexpr std::string_view VALUE_MARKERS[] = {"#bootstrap=", "base64,"};
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool done = false;
    for (auto m : LINE_MARKERS) {
      if (!starts_with_nocase(text, i, m)) continue;
      out.append(text.substr(i, m.size()));
      out += " ";
      out += REMOVED;
      i += m.size();
      while (i < text.size() && text[i] != '\n' && text[i] != '"') ++i;
      done = true;
      break;
    }
    if (done) continue;
    for (auto m : VALUE_MARKERS) {
      if (!starts_with_nocase(text, i, m)) continue;
      out.append(text.substr(i, m.size()));
      out += REMOVED;
      i += m.size();
      while (i < text.size() && base64_char(text[i])) ++i;
      done = true;
      break;
    }
    if (done) continue;
    out += text[i++];
  }
  return out;
}

std::string without_token_runs(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!token_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && token_char(text[j])) ++j;
    auto run = text.substr(i, j - i);
    if (run.size() >= TOKEN_RUN && !is_uuid(run)) out += REMOVED;
    else out.append(run);
    i = j;
  }
  return out;
}

// Replaces the folder `from` where it stands as a whole path component: "/home/zhang/x", not
// "/home/zhangsan".
void replace_folder(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; };
  for (std::size_t at = text.find(from); at != std::string::npos;) {
    std::size_t end = at + from.size();
    if (end < text.size() && name_char(text[end])) {
      at = text.find(from, at + 1);
      continue;
    }
    text.replace(at, from.size(), to);
    at = text.find(from, at + to.size());
  }
}

// The home folder as given and as the file system resolves it; the longer first.
std::vector<std::string> home_spellings(const std::filesystem::path& home) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() > 1 && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  add(home.string());
  std::error_code ec;
  auto real = std::filesystem::canonical(home, ec);
  if (!ec) add(real.string());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

bool secret_name(std::string_view key) {
  std::string lower(key);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view WORDS[] = {"key",    "capability", "ticket",   "credential", "cookie", "csrf",
                                               "token",  "secret",     "password", "session",    "url",    "qr"};
  for (auto w : WORDS)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

// ---- a ustar archive ----

class Tar {
 public:
  void add(const std::string& name, std::string_view content) {
    char header[512] = {};
    std::snprintf(header, 100, "%s", ("velmora-support/" + name).c_str());
    std::snprintf(header + 100, 8, "%07o", 0600);
    std::snprintf(header + 108, 8, "%07o", 0);
    std::snprintf(header + 116, 8, "%07o", 0);
    std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(content.size()));
    std::snprintf(header + 136, 12, "%011llo", static_cast<unsigned long long>(std::time(nullptr)));
    std::memset(header + 148, ' ', 8);  // the checksum counts itself as blanks
    header[156] = '0';
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header + 148, 8, "%06o", sum);
    header[155] = ' ';
    data_.append(header, sizeof header);
    data_.append(content);
    data_.append((512 - content.size() % 512) % 512, '\0');
  }
  std::string finish() {
    data_.append(1024, '\0');
    return std::move(data_);
  }

 private:
  std::string data_;
};

std::string versions(const bj::object* status, const DoctorReport& report) {
  std::string out = std::string("host ") + HOST_VERSION + "\n";
  struct utsname u {};
  if (::uname(&u) == 0) out += std::string("system ") + u.sysname + " " + u.release + " " + u.version + " " + u.machine + "\n";
  const auto* version = status ? status->if_contains("version") : nullptr;
  if (version && version->is_string()) out += "desktop app server " + std::string(version->get_string()) + "\n";
  for (const auto& c : report.checks)
    if (c.id == "desktop") out += "desktop check: " + c.found + "\n";
  return out;
}

std::string limits() {
  struct Limit {
    const char* name;
    int resource;
  };
  static const Limit LIMITS[] = {{"open files", RLIMIT_NOFILE}, {"processes", RLIMIT_NPROC},
                                 {"core file size", RLIMIT_CORE}, {"stack size", RLIMIT_STACK},
                                 {"address space", RLIMIT_AS},    {"file size", RLIMIT_FSIZE},
                                 {"data size", RLIMIT_DATA},      {"cpu time", RLIMIT_CPU}};
  auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  std::string out = "limit soft hard\n";
  for (const auto& l : LIMITS) {
    struct rlimit r {};
    if (::getrlimit(l.resource, &r) != 0) continue;
    out += std::string(l.name) + " " + text(r.rlim_cur) + " " + text(r.rlim_max) + "\n";
  }
  return out;
}

}  // namespace

std::string scrub(std::string_view text, const std::filesystem::path& home) {
  std::string out = without_token_runs(without_marked_values(without_pem(text)));
  for (const auto& spelling : home_spellings(home)) replace_folder(out, spelling, "~");
  return out;
}

bj::value scrub_json(const bj::value& value, const std::filesystem::path& home) {
  if (const auto* o = value.if_object()) {
    bj::object out;
    for (const auto& kv : *o)
      out[kv.key()] = secret_name(kv.key()) ? bj::value(REMOVED) : scrub_json(kv.value(), home);
    return out;
  }
  if (const auto* a = value.if_array()) {
    bj::array out;
    for (const auto& v : *a) out.push_back(scrub_json(v, home));
    return out;
  }
  if (const auto* s = value.if_string()) return bj::value(scrub(std::string_view(*s), home));
  return value;
}

std::string file_tail(const std::filesystem::path& file, std::size_t limit) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    auto size = static_cast<std::size_t>(st.st_size);
    auto start = size > limit ? size - limit : 0;
    out.resize(size - start);
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    // A cut line may hold a cut secret that no rule would recognise: start at the next whole line.
    if (start > 0) {
      auto lf = out.find('\n');
      out.erase(0, lf == std::string::npos ? out.size() : lf + 1);
    }
  }
  ::close(fd);
  return out;
}

void write_support_bundle(const HostPaths& paths, const DoctorReport& report, const std::filesystem::path& file) {
  const auto& home = paths.home;
  Tar tar;
  tar.add("doctor.txt", scrub(report_text(report), home));
  tar.add("doctor.json", json::spaced(scrub_json(report_json(report), home)) + "\n");

  std::optional<bj::object> status;
  try {
    status = control(paths.control_socket(), "status");
    tar.add("status.json", json::spaced(scrub_json(*status, home)) + "\n");
  } catch (const std::exception& e) {
    tar.add("status.json", json::spaced(bj::object{{"error", scrub(e.what(), home)}}) + "\n");
  }

  tar.add("service.log", scrub(file_tail(paths.service_log(), BUNDLE_LOG_TAIL), home));
  tar.add("server.log", scrub(file_tail(paths.base / "server.log", BUNDLE_LOG_TAIL), home));

  // Settings: JSON members by name, and every text.
  const std::pair<const char*, std::filesystem::path> settings[] = {
      {"settings/relay.json", paths.relay_config()},
      {"settings/desktop.json", paths.desktop_config()},
      {"settings/folder-trust-policy.json", paths.base / "folder-trust-policy.json"},
  };
  for (const auto& [name, source] : settings) {
    std::string text = file_tail(source, BUNDLE_LOG_TAIL);
    if (text.empty()) continue;
    try {
      tar.add(name, json::spaced(scrub_json(json::parse(text), home)) + "\n");
    } catch (const Failure&) {
      tar.add(name, scrub(text, home));  // not JSON: as text, scrubbed
    }
  }
  tar.add("versions.txt", scrub(versions(status ? &*status : nullptr, report), home));
  tar.add("limits.txt", limits());
  write_file_atomic(file, tar.finish());
}

}  // namespace velmora
