// `velmora revoke NAME|ID [--yes]`: revokes a paired phone, as the console's 撤销授权 does.
#include <iostream>

#include "common/errors.hpp"
#include "host/command_words.hpp"
#include "host/control.hpp"
#include "host/paired_devices.hpp"
#include "host/terminal_prompt.hpp"

namespace velmora {

int revoke_command(const HostPaths& paths, const std::string& target, bool yes) {
  auto device = find_device(paired_devices(paths), target);
  if (!yes) {
    InterruptWatch interrupt;
    auto answer = ask_yes_no("撤销后手机「" + device.name + "」将立即断开，且需要重新配对才能使用。确定撤销吗？[y/N] ",
                             interrupt);
    if (!answer || !*answer) {
      std::cout << (answer ? "" : "\n") << "未撤销。" << std::endl;
      return 1;
    }
  }
  auto reply = control(paths.control_socket(), "revoke " + device.id, CONTROL_ACTION_TIMEOUT);
  if (const auto* error = reply.if_contains("error"); error && error->is_string())
    throw Refusal(std::string(error->get_string()));
  std::cout << "已撤销手机「" << device.name << "」的授权。" << std::endl;
  return 0;
}

}  // namespace velmora
