// `velmora doctor [--json] [--bundle FILE]`.
#include <cstdlib>
#include <iostream>

#include "common/json.hpp"
#include "host/bounded_call.hpp"
#include "host/command_words.hpp"
#include "host/doctor.hpp"
#include "host/support_bundle.hpp"

namespace velmora {

int doctor_command(const HostPaths& paths, bool json, const std::optional<std::string>& bundle) {
  auto report = run_doctor(paths);
  int status = report.failed() ? 1 : 0;
  if (bundle) {
    write_support_bundle(paths, report, *bundle);
    std::cout << "支持包已写入 " << *bundle << "（已去除密钥、凭据、Cookie 与控制台链接）" << std::endl;
  } else if (json) {
    std::cout << json::spaced(report_json(report)) << std::endl;
  } else {
    std::cout << report_text(report) << std::flush;
  }
  // A check whose bound ran out may still be running on a thread of its own: end without waiting
  // for it, and without destroying what it uses.
  if (calls_left_behind > 0) {
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
  }
  return status;
}

}  // namespace velmora
