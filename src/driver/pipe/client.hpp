#pragma once

// The client side of the per-user daemon: one connection per request, one
// JSON line out, one JSON line back. Blocking; for command threads and the
// blocking pool. The socket and the process listening on it must belong to
// this user: anything else is refused before a byte is written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "driver/pipe/records.hpp"

namespace quv::pipe {

using velmoran::Result;

// Connects (retrying every 50 ms for `connect_for` while a daemon starts),
// checks the socket's owner and its listener's uid, writes the request,
// reads one line back. A well-formed answer is returned whatever its `ok`;
// a connection closed before a line is "daemon closed connection without
// response". With `reply_within`, an answer that takes longer is a failure.
Result<DaemonResponse> send_daemon_request(const std::string& socket, const DaemonRequest& request,
                                           std::chrono::milliseconds connect_for = std::chrono::seconds(3),
                                           std::optional<std::chrono::milliseconds> reply_within = std::nullopt);

// A connection to the daemon, checked as send_daemon_request checks it:
// the socket's owner before connecting, its listener's uid after. The
// caller owns the descriptor.
Result<int> connect_daemon(const std::string& socket, std::chrono::milliseconds connect_for);

// The metadata of the daemon listening now (no waiting for one that
// starts): its answer, or why there is none.
Result<DaemonMetadata> query_daemon_metadata(const std::string& socket);

struct NotRunning {};
struct Starting {
  std::filesystem::path lock_path;
};
struct Running {
  std::uint32_t pid = 0;
  bool permissions_pending = false;
};
using DaemonProbe = std::variant<NotRunning, Starting, Running>;

// The daemon's record over a connection of its own, waiting for one that
// starts and giving up on one that does not answer within 10 s; the error
// texts are the caller's to frame.
Result<DaemonMetadata> request_daemon_metadata(const std::string& socket);
// Why a daemon cannot serve this build: "incompatible daemon: <which
// version> <value> does not match SDK <ours>" for the first of the four
// contract versions that differs; none when they all match, whatever its
// driver version.
std::optional<std::string> metadata_mismatch(const DaemonMetadata& daemon);

// A daemon answering within about two seconds, else one whose start-up lock
// is held, else none.
DaemonProbe probe_daemon(const std::string& socket);

}  // namespace quv::pipe
