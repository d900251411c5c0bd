// `velmora pair [--no-qr]`: pairing a phone from a terminal, through the running service.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>
#include <string>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "host/command_words.hpp"
#include "host/control.hpp"
#include "host/terminal_prompt.hpp"
#include "host/terminal_qr.hpp"

namespace velmora {

namespace bj = boost::json;

namespace {

// How often the service's status is read while waiting for the phone.
constexpr int STATUS_POLL_MS = 500;

const char* UNVERIFIED =
    "未验证：这部手机没有证明它扫描过此处的二维码。请确认是你自己的手机后再批准。";

std::string text_of(const bj::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The reply, or a refusal with the service's error text.
bj::object ask(const HostPaths& paths, const std::string& request) {
  auto reply = control(paths.control_socket(), request, CONTROL_ACTION_TIMEOUT);
  if (const auto* error = reply.if_contains("error"); error && error->is_string())
    throw Refusal(std::string(error->get_string()));
  return reply;
}

std::optional<bj::object> pairing_entry(const HostPaths& paths, const std::string& id) {
  auto status = control(paths.control_socket(), "status");
  const auto* list = status.if_contains("pairings");
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& item : list->as_array()) {
    const auto* entry = item.if_object();
    if (entry && text_of(*entry, "id") == id) return *entry;
  }
  return std::nullopt;
}

std::string fingerprint_groups(const std::string& fp) {
  std::string out;
  for (std::size_t i = 0; i < fp.size(); i += 4) out += (i ? " " : "") + fp.substr(i, 4);
  return out;
}

int seconds_left(double expires) { return std::max(0, static_cast<int>(std::floor(expires - wall_seconds()))); }

}  // namespace

int pair_command(const HostPaths& paths, bool no_qr) {
  InterruptWatch interrupt;  // from here Ctrl-C rejects the offer instead of ending the process
  auto reply = ask(paths, "pair");
  const auto* offer = reply.if_contains("offer");
  const auto* text = reply.if_contains("text");
  if (!offer || !offer->is_object() || !text || !text->is_string())
    throw Failure(FailureKind::protocol, "Invalid control response");
  const std::string id = text_of(offer->as_object(), "pairingId");
  const auto* expires_value = offer->as_object().if_contains("expiresAt");
  if (id.empty() || !expires_value || !expires_value->is_number())
    throw Failure(FailureKind::protocol, "Invalid control response");
  const double expires = expires_value->to_number<double>();

  auto reject = [&](const char* why) {
    if (*why) std::cout << std::endl << why << std::endl;
    try {
      ask(paths, "reject " + id);
      std::cout << "已拒绝该配对。" << std::endl;
    } catch (const Refusal& r) {
      // Already gone (expired, or decided in the console meanwhile): nothing is left to reject.
      std::cout << r.what() << std::endl;
    }
    return 1;
  };

  if (no_qr) {
    std::cout << std::string(text->get_string()) << std::endl;
  } else {
    std::cout << terminal_qr(std::string(text->get_string())) << "用手机扫描上面的二维码。" << std::endl;
  }
  const bool live = ::isatty(STDOUT_FILENO);
  std::cout << "剩余 " << seconds_left(expires) << " 秒" << (live ? "" : "\n") << std::flush;

  // The phone claims the offer and stores its identity; then the owner decides.
  bj::object entry;
  for (;;) {
    if (interrupt.wait_ms(STATUS_POLL_MS)) return reject("已取消。");
    auto current = pairing_entry(paths, id);
    if (!current) {
      std::cout << std::endl;
      throw Refusal(seconds_left(expires) == 0 ? "配对码已过期，请重新运行 velmora pair" : "Pairing unavailable");
    }
    if (live) std::cout << "\r剩余 " << seconds_left(expires) << " 秒  " << std::flush;
    const auto* ready = current->if_contains("phoneReady");
    if (text_of(*current, "state") == "claimed" && ready && ready->is_bool() && ready->get_bool()) {
      entry = std::move(*current);
      break;
    }
  }
  const auto* verified = entry.if_contains("verified");
  const bool proved = verified && verified->is_bool() && verified->get_bool();
  const std::string name = text_of(entry, "name");
  std::cout << (live ? "\n" : "") << "手机：" << name << "\n"
            << "指纹：" << fingerprint_groups(text_of(entry, "fingerprint")) << "\n"
            << "二维码验证：" << (proved ? "已验证" : UNVERIFIED) << std::endl;
  auto answer = ask_yes_no("批准这台手机？[y/N] ", interrupt);
  if (!answer) return reject("已取消。");
  if (!*answer) return reject("");
  ask(paths, "approve " + id);
  std::cout << "已批准手机「" << name << "」。" << std::endl;
  return 0;
}

}  // namespace velmora
