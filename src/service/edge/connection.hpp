#pragma once

// What a connection offers the service's dispatcher: the client's handle,
// the request it read, and the reply it expects back. The loop itself
// (serve_connection) lives with the WebSocket code in connection.cpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/broadcast.hpp"
#include "base/loops.hpp"
#include "base/result.hpp"
#include "service/edge/edge_log.hpp"
#include "service/edge/outbox.hpp"

namespace velmoran::protocol {
struct ClientMessage;
}

namespace velmoran::service {
class ScreenStore;
}

namespace velmoran::service::edge {

struct SliceCache;

// A push to every connection, serialised once and shared by all of them.
using SharedText = std::shared_ptr<const std::string>;
using PushChannel = Broadcast<SharedText>;
inline constexpr std::size_t kPushCapacity = 1024;
// How many bytes of pushes a connection may leave unread before it is cut
// off (closed with 1008): a client that never reads would otherwise hold
// the newest 1,024 pushes whole, however large.
inline constexpr std::uint64_t kMaxPushBytesBehind = std::uint64_t{64} << 20;
PushChannel::Sender make_push_channel(std::uint64_t max_behind = kMaxPushBytesBehind,
                                      std::size_t capacity = kPushCapacity);
// A close the connection asks for (an API key revoked, pushes not read) is
// sent once the message being written has gone; a client that has not read
// it by then loses its socket.
inline constexpr std::chrono::seconds kCloseGrace{5};
// Requests of one connection that are running or whose replies the writer has
// not taken yet; past it the connection reads no more frames.
inline constexpr std::size_t kMaxRequestsInFlight = 32;
// How much of a frame that cannot be read reaches the log.
inline constexpr std::size_t kLoggedFrameChars = 200;
class KeyStore;
class KeyWatch;

// Frames up to this size are read without asking the budget below, so a
// crowd holding it never keeps ordinary requests out.
inline constexpr std::uint64_t kFrameAllowanceBytes = std::uint64_t{1} << 20;
// What the frames of all connections may hold past their allowance, from
// their reading to the end of their request: four frames of the largest
// size. A frame that would pass it is dropped and answered with
// kFramesRefused.
inline constexpr std::uint64_t kFrameBudgetBytes = std::uint64_t{256} << 20;
inline constexpr std::string_view kFramesRefused =
    "the service is holding too many large frames: send this one again later";

// The bytes left of that budget; any thread takes and gives.
class FrameBudget {
 public:
  explicit FrameBudget(std::uint64_t bytes) : left_(bytes) {}
  // False, taking nothing, when fewer than `bytes` are left.
  bool take(std::uint64_t bytes) {
    std::uint64_t left = left_.load();
    do {
      if (left < bytes) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes));
    return true;
  }
  void give(std::uint64_t bytes) { left_ += bytes; }

 private:
  std::atomic<std::uint64_t> left_;
};

// What one frame holds of the budget; given back when it is dropped.
class FrameHold {
 public:
  explicit FrameHold(std::shared_ptr<FrameBudget> budget) : budget_(std::move(budget)) {}
  FrameHold(FrameHold&& other) noexcept
      : budget_(std::move(other.budget_)), held_(std::exchange(other.held_, 0)) {}
  FrameHold& operator=(FrameHold&&) = delete;
  ~FrameHold() { release(); }
  // Makes the hold cover a frame buffer of `bytes`; false when the budget
  // has not that much left.
  bool cover(std::uint64_t bytes) {
    const std::uint64_t need = bytes > kFrameAllowanceBytes ? bytes - kFrameAllowanceBytes : 0;
    if (need <= held_) return true;
    if (!budget_->take(need - held_)) return false;
    held_ = need;
    return true;
  }
  void release() {
    if (budget_ && held_) budget_->give(std::exchange(held_, 0));
  }

 private:
  std::shared_ptr<FrameBudget> budget_;
  std::uint64_t held_ = 0;
};

// The address of a peer written "<address>:<port>", for what is counted
// per peer: one client's connections share it.
inline std::string_view peer_address(std::string_view peer) { return peer.substr(0, peer.rfind(':')); }

// One connection as a request task sees it.
class ClientHandle {
 public:
  ClientHandle(std::shared_ptr<Outbox> outbox, std::uint64_t client,
               std::shared_ptr<SliceCache> slices)
      : outbox_(std::move(outbox)), client_(client), slices_(std::move(slices)) {}

  [[nodiscard]] std::uint64_t client() const { return client_; }
  // Queues a message for this client alone; false once the connection is gone.
  // `taken` runs once the writer has taken it, or once it is dropped.
  bool send(Lane lane, text::Pieces text, std::function<void()> taken = {}) const {
    return outbox_->push(lane, std::move(text), std::move(taken));
  }
  // This connection's screen slices (what get_screen holds between slices).
  [[nodiscard]] SliceCache& slices() const { return *slices_; }

 private:
  std::shared_ptr<Outbox> outbox_;
  std::uint64_t client_;
  std::shared_ptr<SliceCache> slices_;
};

struct Reply {
  Lane lane = Lane::reply;
  text::Pieces text;
};

// The service's handling of requests.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Answers one request with one reply, or fails; may take long.
  virtual boost::asio::awaitable<Result<Reply>> handle(protocol::ClientMessage request,
                                                       ClientHandle client) = 0;
  // The reply to a request that needs nothing but memory, made at once on
  // the reading thread, so it costs no task and no hand-off; none sends the
  // request to handle().
  virtual std::optional<Reply> answer_now(const protocol::ClientMessage&) { return std::nullopt; }
  // A client's connection ended: what ran for it alone may stop.
  virtual void client_left(std::uint64_t /*client*/) {}
};

// What every connection of the service shares.
struct EdgeState {
  EdgeState(PushChannel::Sender sender, async::LoopPool& loops);

  std::string host_name;
  std::string service_id;
  PushChannel::Sender pushes;
  std::shared_ptr<Dispatcher> dispatcher;
  // The threads' screen pictures, which a client fetches slice by slice
  // from what its connection holds (get_screen is answered here).
  std::shared_ptr<ScreenStore> screens;
  std::shared_ptr<KeyStore> keys;
  // The connections keys admitted, closed when their key is revoked.
  std::shared_ptr<KeyWatch> key_watch;
  boost::asio::any_io_executor blocking;  // the runtime's blocking pool: API key checks
  // Forge token checks, which may wait up to ten seconds on a fetch of the
  // forge's key set: one thread of their own, off the blocking pool whose
  // threads storage needs.
  async::WorkerPool forge_checks{1};
  // Where connections run, each on one loop; the runtime's, which stops them
  // once every listener has ended.
  async::LoopPool& loops;
  LogSink log;
  // Warnings about what a peer sent or did, held back per peer across its
  // connections: refused openings, bad frames, failed requests.
  log::PeerThrottle client_warnings = log::PeerThrottle::for_peers();
  std::shared_ptr<FrameBudget> frames = std::make_shared<FrameBudget>(kFrameBudgetBytes);
  std::size_t max_queued_bytes = Outbox::kMaxQueuedBytes;
  std::atomic<std::uint64_t> next_client{0};
};

// Logs a warning about what a peer sent or did, within its allowance.
void warn_about_peer(EdgeState& state, std::string_view target, std::string message, const std::string& peer);

// The texts of the messages the loop writes itself.
std::string hello_text(std::string_view host_name, std::string_view service_id);
std::string error_text(std::optional<std::uint64_t> reply_to, std::string_view message);

}  // namespace velmoran::service::edge
