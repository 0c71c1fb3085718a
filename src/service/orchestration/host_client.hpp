#pragma once

// The orchestration tool's client to another host: the host's /ws as any
// desktop uses it, `hello` first, then one request at a time, each answered
// by the message whose `reply_to` is the request's id. A connection lives
// for one tool call.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"
#include "protocol/service_records.hpp"

namespace velmoran::service::orchestration {

inline constexpr std::chrono::seconds kConnectLimit{3};
inline constexpr std::chrono::seconds kReplyLimit{30};

// Why asking a host gave no reply; `no_reply` when the time limit passed.
struct AskFailure {
  Error error;
  bool no_reply = false;
};
using Asked = std::expected<protocol::ServerMessage, AskFailure>;

class HostConnection;

// Opens the row's address and waits for the host's `hello`.
boost::asio::awaitable<Result<std::shared_ptr<HostConnection>>> connect_host(const protocol::HostInfo& row,
                                                                             std::chrono::milliseconds limit =
                                                                                 kConnectLimit);

// Sends the request and waits for its reply; exchanges on one connection
// wait for each other.
boost::asio::awaitable<Asked> host_request(std::shared_ptr<HostConnection> connection,
                                           protocol::ClientMessage request,
                                           std::chrono::milliseconds limit = kReplyLimit);

// The text a host that speaks another protocol gets.
std::string protocol_refusal(const std::string& host_version, std::uint32_t host_protocol);

}  // namespace velmoran::service::orchestration
