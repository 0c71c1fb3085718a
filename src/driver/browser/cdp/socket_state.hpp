#pragma once

// What a DevTools socket shares with its reader task, for the library's own
// files: the tables, the reply slots and the write half.

#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/async.hpp"
#include "base/net/websocket.hpp"
#include "driver/browser/cdp/socket.hpp"

namespace quv::browser::cdp {

struct CdpErrorReply {
  std::optional<std::int64_t> code;
  std::string message;
};
// Put into a waiting command's slot when the socket closes.
struct SocketClosed {};
// Put into the slot of a command whose session can no longer answer: the
// browser never replies to a command on a session that detached, or
// (until a navigation) on a page whose renderer crashed.
struct SessionLost {
  bool crashed = false;  // else detached
};
using ReplyOutcome = std::variant<boost::json::value, CdpErrorReply, SocketClosed, SessionLost>;
using ReplySlot = velmoran::async::Oneshot<ReplyOutcome>;

struct PendingCommand {
  ReplySlot slot;
  std::optional<std::string> session_id;
};

// One subscription's events, shared by the socket's list and the receiver.
struct CdpEvents::Queue {
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex mutex;
  std::deque<CdpEvent> events;
  bool ended = false;
  bool dropped = false;  // the receiver let go
  std::shared_ptr<Wake> waiter;

  // False once the receiver has let go.
  bool push(const CdpEvent& event);
  void end();
};

struct CdpSocketShared {
  std::mutex subscribers_mutex;
  std::vector<std::shared_ptr<CdpEvents::Queue>> subscribers;
  std::mutex pending_mutex;
  std::unordered_map<std::uint64_t, PendingCommand> pending;
  std::mutex sessions_mutex;
  std::unordered_map<std::string, std::string> sessions;  // session id -> target id
  // Every flat-mode session the browser reports attached, whoever asked
  // for it, with its target; the targets whose page or frame crashed; and
  // the last address of each out-of-process frame the browser reported,
  // which a crashed frame's target no longer carries.
  std::mutex attached_mutex;
  std::unordered_map<std::string, std::string> attached;  // session id -> target id
  std::mutex crashed_mutex;  // also guards frame_urls
  std::unordered_set<std::string> crashed;
  std::unordered_map<std::string, std::string> frame_urls;  // frame target id -> address
  std::mutex dialogs_mutex;
  std::unordered_map<std::string, PendingDialog> dialogs;  // target id -> dialog
  std::mutex media_mutex;
  std::unordered_map<std::string, std::string> emulated_media;  // key -> session id
  std::atomic<std::uint64_t> dialog_sequence{1};
  std::atomic<bool> closed{false};
  // Set by the release: the stopped reader leaves the closing to it.
  std::atomic<bool> released{false};
};

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

struct CdpSocket::State {
  State(Strand strand, std::shared_ptr<velmoran::ws::Socket> ws, std::shared_ptr<velmoran::time::Clock> clock)
      : strand(strand), ws(std::move(ws)), writer(strand), clock(std::move(clock)),
        shared(std::make_shared<CdpSocketShared>()) {}

  // The WebSocket's operations all run on it.
  Strand strand;
  std::shared_ptr<velmoran::ws::Socket> ws;
  // One message written and flushed at a time.
  velmoran::async::Mutex writer;
  std::shared_ptr<velmoran::time::Clock> clock;
  std::shared_ptr<CdpSocketShared> shared;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> existing_profile{false};
};

// Sets `closed` and empties every table: waiting commands fail as closed,
// subscriptions end.
void mark_cdp_closed(CdpSocketShared& shared);

// The page of the session's target crashed.
[[nodiscard]] bool session_target_crashed(const CdpSocket& socket, const std::string& session_id);

// Routes one text message as the reader does.
void route_cdp_message(CdpSocketShared& shared, std::string_view text);

}  // namespace quv::browser::cdp
