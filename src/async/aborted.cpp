#include "async/aborted.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace velmora {

bool aborted(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void throw_aborted() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

}  // namespace velmora
