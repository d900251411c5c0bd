#include "host/device_contacts.hpp"

#include <algorithm>
#include <iostream>
#include <vector>

#include "async/aborted.hpp"
#include "async/jobs.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {
constexpr std::size_t FILE_LIMIT = 1 << 20;  // bytes read of the file
}

DeviceContacts::DeviceContacts(asio::any_io_executor loop, asio::any_io_executor workers, std::filesystem::path file,
                               std::function<double()> clock)
    : workers_(std::move(workers)), file_(std::move(file)), clock_(std::move(clock)), changed_(loop) {}

DeviceContacts::DeviceContacts(asio::any_io_executor loop, asio::any_io_executor workers, std::filesystem::path file)
    : DeviceContacts(std::move(loop), std::move(workers), std::move(file), wall_seconds) {}

asio::awaitable<void> DeviceContacts::load() {
  auto read = [file = file_] {
    std::map<std::string, Contact> out;
    auto text = read_file(file);
    if (!text) return out;
    if (text->size() > FILE_LIMIT) throw Failure(FailureKind::parse, file.string() + " is too large");
    bj::value value = json::parse(*text);
    if (!value.is_object()) throw Failure(FailureKind::parse, file.string() + " does not hold a JSON object");
    for (const auto& kv : value.get_object()) {
      const bj::object* entry = kv.value().if_object();
      if (!entry || out.size() >= LIMIT) continue;
      Contact c;
      if (const auto* s = entry->if_contains("lastSessionStart"); s && s->is_number()) c.start = s->to_number<double>();
      if (const auto* e = entry->if_contains("lastSessionEnd"); e && e->is_number()) c.end = e->to_number<double>();
      out.emplace(std::string(kv.key()), c);
    }
    return out;
  };
  try {
    auto loaded = co_await worker_work(workers_, std::move(read));
    for (auto& [id, c] : loaded) contacts_.try_emplace(id, c);
  } catch (const std::exception& e) {
    if (aborted(std::current_exception())) throw;
    std::cerr << "device contacts not read: " << e.what() << std::endl;
  }
}

void DeviceContacts::opened(const std::string& device) {
  if (device.empty()) return;
  if (!contacts_.contains(device) && contacts_.size() >= LIMIT) {
    // The one longest out of contact, and not online, makes room.
    auto oldest = contacts_.end();
    for (auto it = contacts_.begin(); it != contacts_.end(); ++it) {
      if (it->second.open) continue;
      double at = std::max(it->second.start.value_or(0), it->second.end.value_or(0));
      if (oldest == contacts_.end() || at < std::max(oldest->second.start.value_or(0), oldest->second.end.value_or(0)))
        oldest = it;
    }
    if (oldest != contacts_.end()) contacts_.erase(oldest);
  }
  Contact& c = contacts_[device];
  c.open += 1;
  c.start = clock_();
  c.end.reset();  // until this session ends, its start is the latest contact
  dirty_ = true;
  changed_.set();
}

void DeviceContacts::closed(const std::string& device) {
  auto it = device.empty() ? contacts_.end() : contacts_.find(device);
  if (it == contacts_.end()) return;
  Contact& c = it->second;
  if (c.open > 0) c.open -= 1;
  if (c.open == 0) {
    c.end = clock_();
    dirty_ = true;
    changed_.set();
  }
}

void DeviceContacts::add_to(bj::object& entry, const std::string& device) const {
  auto it = contacts_.find(device);
  entry["online"] = it != contacts_.end() && it->second.open > 0;
  if (it == contacts_.end()) return;
  if (it->second.start) entry["lastSessionStart"] = *it->second.start;
  if (it->second.end) entry["lastSessionEnd"] = *it->second.end;
}

bj::object DeviceContacts::file_content() const {
  bj::object out;
  for (const auto& [id, c] : contacts_) {
    bj::object entry;
    if (c.start) entry["lastSessionStart"] = *c.start;
    if (c.end) entry["lastSessionEnd"] = *c.end;
    out[id] = std::move(entry);
  }
  return out;
}

asio::awaitable<void> DeviceContacts::write() {
  dirty_ = false;
  auto job = [file = file_, text = json::spaced(file_content()) + "\n"] { write_file_atomic(file, text); };
  try {
    co_await owned_file_work(workers_, std::move(job));
  } catch (const std::exception& e) {
    if (aborted(std::current_exception())) throw;
    std::cerr << "device contacts not written: " << e.what() << std::endl;
  }
}

// Ends with its cancellation (the waits throw).
asio::awaitable<void> DeviceContacts::run() {
  for (;;) {
    if (!dirty_) {
      changed_.reset();
      co_await changed_.wait();
      continue;
    }
    co_await write();
    co_await sleep_for(WRITE_GAP);
  }
}

asio::awaitable<void> DeviceContacts::flush() {
  if (dirty_) co_await write();
}

}  // namespace velmora
