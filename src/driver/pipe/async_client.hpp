#pragma once

// send_daemon_request without a thread of its own: for a caller on an event
// loop that forwards one call after another. Like it, it tries to connect
// every 50 ms for three seconds, waiting on the loop's timer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/result.hpp"
#include "driver/pipe/records.hpp"

namespace quv::pipe {

boost::asio::awaitable<velmoran::Result<DaemonResponse>> async_send_daemon_request(std::string socket,
                                                                                   DaemonRequest request);

}  // namespace quv::pipe
