#pragma once

// The daemon's trusted service sessions: a session an embedded host binds
// to one connection of its own, its calls, its end, and the single-use
// credential that binds it again to a new connection after the first broke.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "driver/pipe/records.hpp"
#include "driver/sdk/abi.hpp"

namespace quv::daemon {

struct DaemonState;
struct ConnectionSlots;

// A session bound to one connection.
struct TrustedBinding {
  sdk::AbiTrustedSessionOptions options;  // with the transport identity
  std::string resume_credential;
  std::shared_ptr<sdk::DirectSession> session;
};

// Bindings of connections that ended, by resume credential: each taken out
// once, by the first resume that names it before its deadline.
class TrustedResumeStore {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  void park(std::string credential, sdk::AbiTrustedSessionOptions options, Instant now);
  struct Parked {
    sdk::AbiTrustedSessionOptions options;
    Instant deadline;
  };
  std::optional<Parked> take(const std::string& credential);

 private:
  std::mutex mutex_;
  std::map<std::string, Parked, std::less<>> parked_;
};

// The four trusted_session_* methods; none for another method.
boost::asio::awaitable<std::optional<pipe::DaemonResponse>> answer_trusted_request(const pipe::DaemonRequest& request,
                                                                                  DaemonState& state,
                                                                                  ConnectionSlots& slots);

// A connection that held a binding ended: its session's authorization is
// let go and the binding parked for a resume.
void park_binding(DaemonState& state, ConnectionSlots& slots);

}  // namespace quv::daemon
