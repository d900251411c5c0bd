#pragma once
// Each paired device's last contact: the start and end of its latest session (wall-clock seconds) and
// whether a session is open now, for the status record, `velmora devices` and the doctor. Kept in the
// host folder (device-contacts.json), never in the secret store: a contact is no secret, and a
// Keychain write per session could prompt the owner. The file is written (atomically, on the worker
// pool) at most once a minute, and once more at the stop for what is still pending; whether a session
// is open lives in memory only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "async/event.hpp"

namespace velmora {

class DeviceContacts {
 public:
  static constexpr std::size_t LIMIT = 64;  // devices kept; the longest out of contact go first
  static constexpr std::chrono::seconds WRITE_GAP{60};

  DeviceContacts(boost::asio::any_io_executor loop, boost::asio::any_io_executor workers, std::filesystem::path file,
                 std::function<double()> clock);
  DeviceContacts(boost::asio::any_io_executor loop, boost::asio::any_io_executor workers, std::filesystem::path file);

  // Reads the file on the worker pool; an unreadable one is logged and starts empty.
  boost::asio::awaitable<void> load();
  // A session of `device` opened or ended ("" is no device: ignored). On the loop.
  void opened(const std::string& device);
  void closed(const std::string& device);
  // online, lastSessionStart and lastSessionEnd (each when known) for a status entry.
  void add_to(boost::json::object& entry, const std::string& device) const;

  // Writes changes as they come, at most once per WRITE_GAP; until cancelled.
  boost::asio::awaitable<void> run();
  // Writes what is pending (the stop's last write). Failures are logged.
  boost::asio::awaitable<void> flush();

 private:
  struct Contact {
    std::optional<double> start, end;
    int open = 0;  // sessions open now
  };
  boost::json::object file_content() const;
  boost::asio::awaitable<void> write();

  boost::asio::any_io_executor workers_;
  std::filesystem::path file_;
  std::function<double()> clock_;
  std::map<std::string, Contact> contacts_;
  bool dirty_ = false;
  Event changed_;
};

}  // namespace velmora
