#pragma once
// A stand-in for the model API on loopback, in process: every POST is answered with one streamed
// response whose assistant message is a fixed text. Request bodies are kept for the test.
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

class TitleModelStandIn {
 public:
  TitleModelStandIn(boost::asio::any_io_executor executor, std::string answer);
  ~TitleModelStandIn();
  TitleModelStandIn(const TitleModelStandIn&) = delete;
  TitleModelStandIn& operator=(const TitleModelStandIn&) = delete;

  unsigned short port() const;
  const std::vector<std::string>& requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
