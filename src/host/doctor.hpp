#pragma once
// `velmora doctor`: ordered, read-only checks of everything a phone's connection depends on, each
// bounded in time, each one line with what was found and, when it is not right, what to do.
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "paths/host_paths.hpp"

namespace velmora {

// One step's bound and the whole report's.
inline constexpr std::chrono::seconds DOCTOR_STEP_BOUND{5};
inline constexpr std::chrono::seconds DOCTOR_TOTAL_BOUND{20};

enum class CheckStatus { ok, warn, fail, skip };

struct DoctorCheck {
  std::string id;      // stable machine name ("service", "relay.tls", ...)
  std::string title;   // what was checked, for the owner
  CheckStatus status = CheckStatus::ok;
  std::string found;   // what was found
  std::string advice;  // what to do; empty when nothing is to be done
};

struct DoctorReport {
  std::vector<DoctorCheck> checks;
  bool failed() const;
};

// Runs every check in order. Changes nothing: no file, no secret item, no service state is written.
DoctorReport run_doctor(const HostPaths& paths);

// One line per check: its mark, title, what was found, and what to do.
std::string report_text(const DoctorReport& report);
// {"ok": ..., "checks": [{"id", "title", "status", "found", "advice"}]}; status "ok", "warn", "fail",
// "skip".
boost::json::object report_json(const DoctorReport& report);

// A device entry's last contact as the status record tells it ("当前在线", "最近联系于 …").
std::string last_contact_text(const boost::json::object& device);

// `path` with the home folder written as "~".
std::string home_relative(const std::filesystem::path& path, const std::filesystem::path& home);

}  // namespace velmora
