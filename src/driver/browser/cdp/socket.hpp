#pragma once

// One DevTools connection to a browser: a loopback WebSocket whose single
// reader routes replies to the commands waiting for them and events to every
// subscriber, and keeps which flat-mode session belongs to which target,
// which page has a JavaScript dialog open, and which sessions carry emulated
// media. Shared by reference among all its holders; the last one to let go
// closes it.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/time.hpp"

namespace quv::browser::cdp {

// The standard limit of one connection attempt.
inline constexpr std::chrono::seconds kCdpConnectTimeout{10};
// The largest message a socket reads whole: a page's whole DOM or a full
// screenshot runs to tens of megabytes, and one larger reply ends the socket.
inline constexpr std::size_t kCdpMessageLimit = std::size_t{128} << 20;

struct CdpEvent {
  std::string method;
  std::optional<std::string> session_id;  // the message's top-level "sessionId"
  boost::json::value params;              // null when the message has none
};

// The JavaScript dialog a page has open, as far as the socket has seen.
struct PendingDialog {
  std::string kind;  // "alert", "confirm", "prompt", "beforeunload" or "other"
  std::string session_id;
  std::uint64_t sequence = 0;
  bool session_detached = false;
  // The address of the top-level page that opened it; empty for a frame's.
  std::string page_url;
  friend bool operator==(const PendingDialog&, const PendingDialog&) = default;
};

// The receiving end of one subscription: every event after the subscription,
// in arrival order, until the socket closes or this is dropped (which
// discards what is still queued).
class CdpEvents {
 public:
  struct Queue;
  explicit CdpEvents(std::shared_ptr<Queue> queue);
  CdpEvents(CdpEvents&&) noexcept;
  CdpEvents& operator=(CdpEvents&&) noexcept;
  ~CdpEvents();

  // The next event; none once the subscription has ended.
  boost::asio::awaitable<std::optional<CdpEvent>> next();
  // The next event; none when the subscription ended or nothing came within
  // `limit` on `clock` (ended() tells which).
  boost::asio::awaitable<std::optional<CdpEvent>> next_for(velmoran::time::Clock& clock,
                                                           velmoran::time::Clock::Duration limit);
  // Whether the subscription has ended and nothing is left to take.
  [[nodiscard]] bool ended() const;

 private:
  std::shared_ptr<Queue> queue_;
};

class CdpSocket {
 public:
  struct State;
  explicit CdpSocket(std::unique_ptr<State> state);
  CdpSocket(const CdpSocket&) = delete;
  CdpSocket& operator=(const CdpSocket&) = delete;
  // Stops the reader, fails what still waits, ends every subscription and
  // closes the connection without a close handshake.
  ~CdpSocket();

  [[nodiscard]] State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

using CdpSocketRef = std::shared_ptr<CdpSocket>;

// Opens a socket to a loopback ws:// endpoint within `limit` (lookup,
// connection and handshake). Command time-outs run on `clock`, the steady
// clock unless given.
boost::asio::awaitable<velmoran::Result<CdpSocketRef>> connect_cdp_socket(
    velmoran::time::Clock::Duration limit, std::string url, std::shared_ptr<velmoran::time::Clock> clock = nullptr);
// connect_cdp_socket with kCdpConnectTimeout.
boost::asio::awaitable<velmoran::Result<CdpSocketRef>> open_cdp_socket(
    std::string url, std::shared_ptr<velmoran::time::Clock> clock = nullptr);

// Set once the browser ended the connection (or the socket was released).
[[nodiscard]] bool cdp_socket_closed(const CdpSocket& socket);
// The user's own browser profile: from then on only the reviewed command set
// is sent. Never cleared.
[[nodiscard]] bool is_existing_profile_socket(const CdpSocket& socket);
void mark_existing_profile_socket(const CdpSocket& socket);

CdpEvents subscribe_cdp_events(const CdpSocket& socket);

// Maps a flat-mode session to its target, dropping an older session of it.
void register_cdp_session(const CdpSocket& socket, const std::string& session_id, const std::string& target_id);
// Forgets the session only while it still maps to that target.
void forget_cdp_session(const CdpSocket& socket, const std::string& session_id, const std::string& target_id);
[[nodiscard]] bool target_has_cdp_session(const CdpSocket& socket, const std::string& target_id);

// The target's page or out-of-process frame crashed: its renderer is gone
// until a navigation brings one back, and nothing but a navigation is sent
// to its sessions.
[[nodiscard]] bool target_crashed(const CdpSocket& socket, const std::string& target_id);
// The last address the browser reported for an out-of-process frame's
// target; empty when it reported none.
[[nodiscard]] std::string last_frame_url(const CdpSocket& socket, const std::string& target_id);

// The target a flat-mode session of this socket is attached to.
[[nodiscard]] std::optional<std::string> attached_session_target(const CdpSocket& socket,
                                                                 const std::string& session_id);

[[nodiscard]] std::optional<PendingDialog> pending_dialog_for_target(const CdpSocket& socket,
                                                                     const std::string& target_id);
// Removes the target's dialog only while it is the one of that sequence.
void clear_dialog_if_sequence(const CdpSocket& socket, const std::string& target_id, std::uint64_t sequence);
// "dialog-" + the sequence.
std::string dialog_id(const PendingDialog& dialog);

// The sessions on which emulated media was set, under keys of the caller's.
[[nodiscard]] std::optional<std::string> emulated_media_session(const CdpSocket& socket, const std::string& key);
void record_emulated_media(const CdpSocket& socket, const std::string& key, const std::string& session_id);
// Removes the key only while it holds exactly that session.
void forget_emulated_media_if_session(const CdpSocket& socket, const std::string& key, const std::string& session_id);

}  // namespace quv::browser::cdp
