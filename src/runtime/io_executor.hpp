#pragma once

// For the runtime's own .cpp files only: the executor of the async workers. Pulls in Asio.

#include <boost/asio/any_io_executor.hpp>

namespace ovra::runtime::detail {

boost::asio::any_io_executor io_executor();

}  // namespace ovra::runtime::detail
