#pragma once
// Tells the owner at the computer, with a desktop notification, that a phone has claimed an offer and
// waits for approval, and that a phone has been approved: pairing happens while the owner may be
// looking elsewhere. At most one notification per pairing and event. Showing one is blocking and may
// fail (no notification service): it runs on the worker pool, and its failure is only logged, never
// the pairing's.
#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <set>
#include <string>
#include <utility>

namespace velmora {

inline constexpr const char* QR_SECRET_PROVED = "已验证二维码密钥";
inline constexpr const char* QR_SECRET_NOT_PROVED = "未验证二维码密钥";

class PairingNotices {
 public:
  using Show = std::function<void(const std::string& title, const std::string& body)>;
  PairingNotices(boost::asio::any_io_executor workers, Show show);
  explicit PairingNotices(boost::asio::any_io_executor workers);

  // The records as they were when the registry was made: nothing of them is news.
  void known(const boost::json::object& pending);
  // The records after a change (the registry's watch): a notification for each newly claimed or
  // approved pairing. On the loop.
  void changed(const boost::json::object& pending);

 private:
  void note(const boost::json::object& pending, bool show);

  boost::asio::any_io_executor workers_;
  Show show_;
  std::set<std::pair<std::string, std::string>> told_;  // (pairing id, state); pruned with the records
};

}  // namespace velmora
