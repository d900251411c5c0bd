// `velmora devices`: the paired phones as the running service knows them.
#include <iostream>

#include "common/errors.hpp"
#include "host/command_words.hpp"
#include "host/control.hpp"
#include "host/doctor.hpp"
#include "host/paired_devices.hpp"

namespace velmora {

int devices_command(const HostPaths& paths) {
  auto devices = paired_devices(paths);
  if (devices.empty()) {
    std::cout << "还没有已配对的手机。" << std::endl;
    return 0;
  }
  for (const auto& d : devices) {
    std::cout << d.name << "\t" << d.id << "\t" << last_contact_text(d.entry) << "\t"
              << (d.verified ? "二维码已验证" : "二维码未验证") << "\n";
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace velmora
