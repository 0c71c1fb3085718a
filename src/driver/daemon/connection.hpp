#pragma once

// One accepted connection of the daemon's socket, from its first request
// line to its end: a DaemonRequest line in, one DaemonResponse line out,
// strictly in turn; what the connection claimed is let go when the peer goes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/signal.hpp"
#include "driver/daemon/trusted.hpp"
#include "driver/pipe/records.hpp"
#include "driver/sdk/sdk_adapter.hpp"

namespace quv::daemon {

// What every connection of one daemon shares.
struct DaemonState {
  std::shared_ptr<sdk::SdkAdapter> adapter;
  // The computer history (none without admission) and the thread its
  // blocking control work runs on.
  std::shared_ptr<history::HistoryStore> history;
  std::optional<boost::asio::any_io_executor> blocking;
  // Fired by the first successful shutdown; the listener stops on it.
  velmoran::async::Signal shutdown;
  // Requests read and not yet answered: a stop lets their answers (the
  // calls it cancelled) reach their peers before the loops end.
  std::atomic<std::size_t> answering{0};
  // The session ids connections claimed with session_begin.
  std::mutex connection_session_ids_mutex;
  std::set<std::string, std::less<>> connection_session_ids;
  // Trusted sessions of connections that ended, waiting for their resume.
  TrustedResumeStore trusted_resume;
};

// What the listener knows of the peer.
struct Peer {
  std::optional<std::string> image_path;  // /proc/<pid>/exe
  bool embedded_host = false;
};

boost::asio::awaitable<void> run_daemon_connection(boost::asio::local::stream_protocol::socket socket,
                                                   std::shared_ptr<DaemonState> state, Peer peer);

// The answer to one request line on a connection that holds `legacy_session_id`
// (none: no session_begin yet); sets `legacy_session_id` for a session_begin and
// `shutdown_after_reply` for a shutdown that succeeded. None: write nothing and
// end the connection.
struct ConnectionSlots {
  std::optional<std::string> legacy_session_id;
  // The ids the command line's calls came under: a one-shot command's
  // sessions are let go with its connection.
  std::set<std::string, std::less<>> one_shot;
  // The peer's executable, which history requests must match.
  std::optional<std::string> peer_image;
  bool shutdown_after_reply = false;
  bool end_connection = false;
  // The embedding host's own connection (QUV_DRIVER_EMBEDDED_HOST_PID), and
  // the trusted session it bound.
  bool embedded_host = false;
  std::shared_ptr<TrustedBinding> trusted;
};
boost::asio::awaitable<std::optional<pipe::DaemonResponse>> answer_request(pipe::DaemonRequest request,
                                                                          DaemonState& state,
                                                                          ConnectionSlots& slots);

// The answer to a line that is no DaemonRequest.
pipe::DaemonResponse unreadable_request(const std::string& why);

}  // namespace quv::daemon
