#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <span>
#include <vector>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/version.hpp"
#include "protocol/client_message.hpp"
#include "protocol/close_reasons.hpp"
#include "protocol/server_message.hpp"
#include "protocol/text_limits.hpp"
#include "service/edge/bearer.hpp"
#include "service/edge/key_watch.hpp"
#include "service/edge/screen.hpp"
#include "service/edge/ws_session.hpp"
#include "base/signal.hpp"

namespace velmoran::service::edge {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Counts the requests in flight on one connection. The reader waits at the
// bound, so a client that sends without reading is held back by TCP itself
// instead of having replies built for it without end.
class RequestGate {
 public:
  explicit RequestGate(asio::any_io_executor executor) : wake_(std::move(executor)) {}
  asio::awaitable<void> enter() {
    while (in_flight_.load() >= kMaxRequestsInFlight) co_await wake_.wait();
    ++in_flight_;
  }
  void leave() {
    --in_flight_;
    wake_.notify();
  }
  [[nodiscard]] bool full() const { return in_flight_.load() >= kMaxRequestsInFlight; }

 private:
  std::atomic<std::size_t> in_flight_{0};
  async::Notify wake_;
};

// A frame's text for the log: a short prefix and its whole length, so a
// client cannot grow the log by the size of what it sends.
std::string frame_excerpt(std::string_view message) {
  bool cut = false;
  std::string_view head = text::first_chars(message, kLoggedFrameChars, &cut);
  if (!cut) return std::string(message);
  return fmt::format("{}… ({} bytes)", head, message.size());
}

// A warning that holds what a client sent: short, and not too often.
void warn_about_client(EdgeState& state, std::string_view target, std::string_view text, const std::string& peer) {
  warn_about_peer(state, target, frame_excerpt(text), peer);
}

void close_socket(const std::weak_ptr<WsStream>& weak_ws) {
  if (auto s = weak_ws.lock()) beast::get_lowest_layer(*s).close();
}

// The close frame the connection owes its client (1008 and a reason), for
// the writer to send between messages. Used on the connection's loop only.
class Closing {
 public:
  Closing(std::shared_ptr<async::Notify> wake, asio::any_io_executor executor, std::weak_ptr<WsStream> ws)
      : wake_(std::move(wake)), grace_(std::move(executor)), ws_(std::move(ws)) {}
  // The first reason stays. A client that does not take the frame within
  // the grace loses its socket.
  void request(std::string reason) {
    if (reason_) return;
    reason_ = std::move(reason);
    wake_->notify();
    grace_.expires_after(kCloseGrace);
    grace_.async_wait([ws = ws_](error_code ec) {
      if (!ec) close_socket(ws);
    });
  }
  [[nodiscard]] const std::optional<std::string>& reason() const { return reason_; }
  void cancel() { grace_.cancel(); }

 private:
  std::shared_ptr<async::Notify> wake_;
  asio::steady_timer grace_;
  std::weak_ptr<WsStream> ws_;
  std::optional<std::string> reason_;
};

constexpr std::string_view kPushesUnread = "fell too far behind reading the pushes";

// Whether the API key that admitted the connection is still stored, asked
// before each request runs; the key watch closes a connection whose key is
// revoked between its requests. One indexed lookup on the blocking pool.
asio::awaitable<bool> key_still_stored(EdgeState& state, const std::string& hash) {
  auto lookup = [&] { return state.keys->find_api_key(hash); };
  auto found = co_await async::run_blocking(state.blocking, std::move(lookup));
  co_return found && *found;
}

// Closes a connection whose API key is no longer stored, once.
void close_revoked(EdgeState& state, Closing& closing, const std::string& peer) {
  if (closing.reason()) return;
  state.log(log::Level::warn, kServerTarget, "the connection's API key was revoked: closing it", {{"peer", peer}});
  closing.request(std::string(protocol::kKeyRevoked));
}

// Closes the connection once its forge token has run out.
// The timer is cancelled when the connection ends first.
asio::awaitable<void> close_when_expired(std::weak_ptr<WsStream> weak_ws, std::int64_t closes_at,
                                         std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<EdgeState> state,
                                         std::string peer) {
  for (;;) {
    const std::int64_t now = time::wall_ms() / 1000;
    if (now >= closes_at) break;
    // Waits of at most an hour, so a wall clock that moves is followed.
    timer->expires_after(std::chrono::seconds(std::min<std::int64_t>(closes_at - now, 3600)));
    auto [ec] = co_await timer->async_wait(kTuple);
    if (ec || weak_ws.expired()) co_return;
  }
  if (weak_ws.expired()) co_return;
  state->log(log::Level::info, kServerTarget, "forge token expired: closing the connection", {{"peer", peer}});
  close_socket(weak_ws);
}

// A slice of the thread's screen picture, cut from what the client holds.
asio::awaitable<Result<Reply>> screen_reply(EdgeState& state, ClientHandle& client, protocol::request::GetScreen request) {
  auto slice = co_await answer_get_screen(*state.screens, state.blocking, client.slices(), state.log,
                                          std::move(request.thread_id), request.frame, request.offset);
  co_return Reply{Lane::screen, protocol::serialize_server_message(protocol::ServerMessage::Screen{
                                    request.id, std::move(slice.thread_id), slice.frame, "image/jpeg", slice.total,
                                    slice.offset, std::move(slice.data)})};
}

// `frame` is what the request's frame holds of the frame budget, kept
// until its reply is made.
asio::awaitable<void> run_request(std::shared_ptr<EdgeState> state, protocol::ClientMessage request,
                                  ClientHandle client, std::string peer, std::shared_ptr<RequestGate> gate,
                                  std::shared_ptr<const Admission> admission, std::shared_ptr<Closing> closing,
                                  FrameHold frame) {
  const std::uint64_t id = request.id();
  if (admission->key_hash && !co_await key_still_stored(*state, *admission->key_hash)) {
    close_revoked(*state, *closing, peer);
    gate->leave();
    co_return;
  }
  Result<Reply> reply = fail("request failed");
  try {
    if (auto* screen = std::get_if<protocol::request::GetScreen>(&request); screen && state->screens) {
      reply = co_await screen_reply(*state, client, std::move(*screen));
    } else {
      reply = co_await state->dispatcher->handle(std::move(request), client);
    }
  } catch (const std::exception& e) {
    reply = fail(e.what());
  }
  if (!reply) {
    const std::string text = reply.error().full();
    warn_about_client(*state, kRequestTarget, fmt::format("request {} failed: {}", id, text), peer);
    reply = Reply{Lane::reply, error_text(id, text)};
  }
  frame.release();
  // A closed queue means the client has gone: the reply has nobody to reach.
  client.send(reply->lane, std::move(reply->text), [gate] { gate->leave(); });
}

// One message on its way out: this client's own text, or a push shared by
// every connection.
struct Outgoing {
  text::Pieces own;
  SharedText shared;
  [[nodiscard]] std::size_t size() const { return shared ? shared->size() : own.size(); }
  // Its pieces as one buffer sequence: the frame goes out in one gather write.
  void buffers(std::vector<asio::const_buffer>& out) const {
    out.clear();
    if (shared) {
      out.push_back(asio::buffer(*shared));
      return;
    }
    own.each([&](std::string_view piece) { out.push_back(asio::buffer(piece.data(), piece.size())); });
  }
};

// What the writer takes in one go and hands the socket together: at most
// this many messages, and it stops adding once it holds this many bytes.
constexpr std::size_t kBatchMessages = 64;
constexpr std::size_t kBatchBytes = std::size_t{256} << 10;

// Writes this connection's messages, always taking the first source that has
// one: own replies, then pushes to all, then screen replies, then blobs.
// Whatever is ready when the writer looks goes out as one batch, in that
// same order.
asio::awaitable<void> write_loop(std::shared_ptr<WsStream> ws, std::shared_ptr<Outbox> outbox,
                                 std::shared_ptr<PushChannel::Receiver> pushes,
                                 std::shared_ptr<async::Notify> wake, std::shared_ptr<bool> waiting,
                                 async::Signal stop,
                                 std::shared_ptr<EdgeState> state, std::string peer,
                                 std::shared_ptr<Closing> closing) {
  ws->text(true);
  // Each message as one frame: split into frames of the write buffer's size
  // (4 KiB), a large reply costs a send for every 4 KiB of it.
  ws->auto_fragment(false);
  std::vector<Outgoing> batch;
  batch.reserve(kBatchMessages);
  std::vector<asio::const_buffer> buffers;
  // The next message by priority into the batch; false when there is none.
  // A closed broadcast ends the writer.
  bool closed = false;
  auto take = [&]() -> bool {
    for (;;) {
      if (auto reply = outbox->pop(Lane::reply)) {
        batch.push_back({std::move(*reply), nullptr});
        return true;
      }
      auto next = pushes->try_recv();
      if (auto* push = std::get_if<SharedText>(&next)) {
        batch.push_back({{}, std::move(*push)});
        return true;
      }
      if (auto* lag = std::get_if<PushChannel::Lagged>(&next)) {
        warn_about_client(*state, kServerTarget, fmt::format("client lagged, dropped {} pushes", lag->skipped), peer);
        continue;
      }
      if (std::holds_alternative<PushChannel::CutOff>(next)) {
        closing->request(std::string(kPushesUnread));
        return false;
      }
      if (std::holds_alternative<PushChannel::Closed>(next)) {
        closed = true;
        return false;
      }
      for (Lane lane : {Lane::screen, Lane::blob}) {
        if (auto own = outbox->pop(lane)) {
          batch.push_back({std::move(*own), nullptr});
          return true;
        }
      }
      return false;
    }
  };
  std::size_t bytes = 0;
  // Adds what is ready to the batch; false when nothing was.
  auto fill = [&] {
    const std::size_t before = batch.size();
    while (batch.size() < kBatchMessages && bytes < kBatchBytes && take()) bytes += batch.back().size();
    return batch.size() > before;
  };
  while (!stop.fired()) {
    // What the reader holds goes before anything else, a close too.
    if (ws->next_layer().holding()) {
      const error_code left = co_await ws->next_layer().release();
      if (left) co_return;
    }
    if (const auto& reason = closing->reason()) {
      beast::websocket::close_reason why(beast::websocket::close_code::policy_error, *reason);
      co_await ws->async_close(why, kTuple);
      co_return;
    }
    batch.clear();
    bytes = 0;
    if (!fill()) {
      if (closing->reason()) continue;
      if (closed) co_return;
      pushes->on_ready([wake] { wake->notify(); });
      *waiting = true;
      co_await wake->wait();
      *waiting = false;
      continue;
    }
    // Requests the reader has already received are answered first: each
    // turn of the loop lets it take one more, until no reply comes of it or
    // it waits on the socket (a turn then would only cost a poll).
    while (batch.size() < kBatchMessages && bytes < kBatchBytes && !ws->next_layer().awaiting_bytes()) {
      co_await asio::post(ws->get_executor(), asio::use_awaitable);
      if (!fill()) break;
    }
    // A batch goes to the socket in one write, but for a large message,
    // which gathering would copy: it goes on its own, straight from its
    // pieces. A small one is framed into the batch here, which costs no
    // write of the WebSocket's, unless a frame of the WebSocket's own is on
    // its way: only the WebSocket's writes are ordered after that.
    auto& socket = ws->next_layer();
    const bool gathered = batch.size() > 1;
    bool holding = false;
    error_code failure;
    for (const auto& message : batch) {
      const bool large = message.size() >= kBatchBytes;
      const bool framed_here = !large && socket.quiet() && ws->is_open();
      if (holding && large) {
        holding = false;
        failure = co_await socket.release();
        if (failure) break;
      } else if ((gathered || framed_here) && !holding && !large) {
        holding = true;
        socket.hold();
      }
      message.buffers(buffers);
      // A span, not the vector: the write's layers copy the sequence they
      // are given at every step, and a vector's copy allocates.
      const std::span<const asio::const_buffer> payload(buffers);
      if (framed_here) {
        socket.hold_text_frame(payload);
        continue;
      }
      auto [ec, written] = co_await ws->async_write(payload, kTuple);
      failure = ec;
      if (failure) break;
    }
    // Released even after a failure: a teardown may wait for it.
    if (holding) {
      const error_code released = co_await socket.release();
      if (!failure) failure = released;
    }
    if (failure) co_return;
  }
}

// A reply the dispatcher can make at once; none when it throws, and the
// request then takes the ordinary way, which reports the failure.
std::optional<Reply> answer_now(EdgeState& state, const protocol::ClientMessage& request) {
  try {
    return state.dispatcher->answer_now(request);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Frames a reply made at once on the reader's own side, when the writer
// waits with nothing before it and no frame of the WebSocket's is on its
// way: no hand-off and no turn of the loop, and the replies to what came
// together leave together once the reader waits for more. False when the
// writer must take it. What the socket does not take then is the writer's
// to send, before anything else.
bool hold_from_reader(WsStream& ws, const Outbox& outbox, bool writer_waiting, const Closing& closing,
                      const std::shared_ptr<async::Notify>& wake, const Reply& reply,
                      std::vector<asio::const_buffer>& buffers) {
  auto& socket = ws.next_layer();
  if (reply.lane != Lane::reply || !writer_waiting || !outbox.empty() ||
      (socket.holding() && !socket.holds_readers()) || socket.held_bytes() + reply.text.size() >= kBatchBytes ||
      !socket.quiet() || !ws.is_open() || closing.reason()) {
    return false;
  }
  buffers.clear();
  reply.text.each([&](std::string_view piece) { buffers.push_back(asio::buffer(piece.data(), piece.size())); });
  socket.hold_readers_frame(buffers, [wake] { wake->notify(); });
  return true;
}

bool clean_end(const error_code& ec) {
  return ec == beast::websocket::error::closed || ec == asio::error::eof;
}

// How much of a frame one read takes at most, so its buffer grows by
// what the frame budget allows.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// Reads the next message into `text`, its buffer covered by `frame`. A
// message whose buffer the budget cannot cover is read to its end and
// dropped: `dropped` is set and `text` left empty.
asio::awaitable<error_code> read_frame(WsStream& ws, std::string& text, FrameHold& frame, bool& dropped) {
  dropped = false;
  std::string scratch;
  for (;;) {
    if (!dropped && text.size() + kReadChunk > text.capacity()) {
      const std::size_t grown =
          std::min(std::max(text.size() + kReadChunk, text.capacity() + text.capacity() / 2), kMaxMessageBytes);
      if (frame.cover(grown)) {
        text.reserve(grown);
      } else {
        dropped = true;
        std::string().swap(text);
        frame.release();
      }
    }
    std::string& into = dropped ? scratch : text;
    if (dropped) scratch.clear();
    auto buffer = asio::dynamic_buffer(into, kMaxMessageBytes);
    auto [ec, n] = co_await ws.async_read_some(buffer, kReadChunk, kTuple);
    if (ec) co_return ec;
    if (ws.is_message_done()) co_return error_code{};
  }
}

}  // namespace

EdgeState::EdgeState(PushChannel::Sender sender, async::LoopPool& loops)
    : pushes(std::move(sender)), key_watch(std::make_shared<KeyWatch>()), loops(loops) {}

void warn_about_peer(EdgeState& state, std::string_view target, std::string message, const std::string& peer) {
  if (auto line = state.client_warnings.line(peer_address(peer), std::move(message))) {
    state.log(log::Level::warn, target, *line, {{"peer", peer}});
  }
}

PushChannel::Sender make_push_channel(std::uint64_t max_behind, std::size_t capacity) {
  return PushChannel::make(capacity, max_behind, [](const SharedText& text) { return text ? text->size() : 0; })
      .first;
}

std::string hello_text(std::string_view host_name, std::string_view service_id) {
  return protocol::serialize_server_message(protocol::ServerMessage::Hello{
      std::string(host_name), std::string(kVersion), std::string(service_id), protocol::kProtocolRevision});
}

std::string error_text(std::optional<std::uint64_t> reply_to, std::string_view message) {
  return protocol::serialize_server_message(protocol::ServerMessage::Error{reply_to, std::string(message)});
}

asio::awaitable<void> serve_connection(std::shared_ptr<WsStream> ws, std::shared_ptr<EdgeState> state,
                                       std::string peer, Admission admitted) {
  state->log(log::Level::debug, kServerTarget, "client connected", {{"peer", peer}});
  auto executor = ws->get_executor();
  auto wake = std::make_shared<async::Notify>(executor);
  async::Signal stop;
  std::weak_ptr<WsStream> weak_ws = ws;
  auto outbox = std::make_shared<Outbox>(
      state->max_queued_bytes, [wake] { wake->notify(); },
      [state, peer, executor, weak_ws](std::size_t queued) {
        warn_about_peer(*state, kServerTarget, fmt::format("client isn't reading: closing it with {} bytes queued", queued),
                        peer);
        asio::post(executor, [weak_ws] { close_socket(weak_ws); });
      });
  const std::uint64_t client = state->next_client.fetch_add(1);
  ClientHandle handle(outbox, client, std::make_shared<SliceCache>());
  auto closing = std::make_shared<Closing>(wake, executor, weak_ws);
  auto pushes = std::make_shared<PushChannel::Receiver>(state->pushes.subscribe());
  // Told on the thread that pushes; the close is the connection's own.
  pushes->on_cut_off([executor, closing, state, peer] {
    asio::post(executor, [closing, state, peer] {
      warn_about_peer(*state, kServerTarget, "client " + std::string(kPushesUnread) + ": closing it", peer);
      closing->request(std::string(kPushesUnread));
    });
  });
  outbox->push(Lane::reply, hello_text(state->host_name, state->service_id));
  // Once the writer has ended, replies have no way out: they are dropped.
  // Whether the writer waits with nothing to write (it and the reader share
  // the loop).
  auto writer_waiting = std::make_shared<bool>(false);
  asio::co_spawn(executor, write_loop(ws, outbox, pushes, wake, writer_waiting, stop, state, peer, closing),
                 [outbox](std::exception_ptr) { outbox->close(); });

  auto admission = std::make_shared<const Admission>(std::move(admitted));
  auto expiry = std::make_shared<asio::steady_timer>(executor);
  if (admission->closes_at) {
    asio::co_spawn(executor, close_when_expired(weak_ws, *admission->closes_at, expiry, state, peer), asio::detached);
  }
  std::shared_ptr<void> watched;
  if (admission->key_hash && state->key_watch) {
    watched = state->key_watch->watch(state, *admission->key_hash, [executor, state, closing, peer] {
      asio::post(executor, [state, closing, peer] { close_revoked(*state, *closing, peer); });
    });
  }
  auto gate = std::make_shared<RequestGate>(executor);
  std::vector<asio::const_buffer> reader_buffers;
  std::optional<std::string> failure;
  for (;;) {
    // Answers held for the next wait on the socket go before a wait here,
    // which may last as long as the slowest request.
    if (gate->full()) ws->next_layer().send_readers_now();
    co_await gate->enter();
    // Read straight into the text the request is parsed from.
    std::string text;
    FrameHold frame(state->frames);
    bool dropped = false;
    const error_code ec = co_await read_frame(*ws, text, frame, dropped);
    ws->next_layer().message_taken();
    if (ec) {
      if (!clean_end(ec)) failure = ec.message();
      break;
    }
    if (closing->reason()) {
      gate->leave();
      continue;
    }
    if (!ws->got_text()) {
      gate->leave();
      continue;
    }
    if (dropped) {
      warn_about_peer(*state, kServerTarget, "frame dropped: " + std::string(kFramesRefused), peer);
      handle.send(Lane::reply, error_text(std::nullopt, kFramesRefused), [gate] { gate->leave(); });
      continue;
    }
    auto request = protocol::parse_client_message(text);
    if (request) {
      // Refused before any handler sees it: nothing stores or pushes it.
      if (auto refusal = protocol::over_long_text(*request)) {
        warn_about_client(*state, kRequestTarget, fmt::format("request {} refused: {}", request->id(), *refusal), peer);
        handle.send(Lane::reply, error_text(request->id(), *refusal), [gate] { gate->leave(); });
        continue;
      }
      // A connection a key admitted takes the ordinary way, which asks
      // first whether the key is still stored.
      if (auto now = admission->key_hash ? std::nullopt : answer_now(*state, *request)) {
        if (hold_from_reader(*ws, *outbox, *writer_waiting, *closing, wake, *now, reader_buffers)) {
          gate->leave();
        } else {
          handle.send(now->lane, std::move(now->text), [gate] { gate->leave(); });
        }
        continue;
      }
      // Requests run beside the reader, on the connection's loop: they only
      // await, so they never hold the reader up, and their replies reach the
      // writer without crossing threads.
      asio::co_spawn(executor,
                     run_request(state, std::move(*request), handle, peer, gate, admission, closing, std::move(frame)),
                     asio::detached);
      continue;
    }
    auto bad = protocol::bad_request(text, request.error().full());
    warn_about_client(*state, kServerTarget, bad.message, peer);
    handle.send(Lane::reply, error_text(bad.reply_to, bad.message), [gate] { gate->leave(); });
  }

  watched.reset();
  stop.fire();
  expiry->cancel();
  closing->cancel();
  outbox->close();
  state->dispatcher->client_left(client);
  if (failure) {
    warn_about_peer(*state, kServerTarget, "connection dropped: " + *failure, peer);
  } else {
    state->log(log::Level::debug, kServerTarget, "client disconnected", {{"peer", peer}});
  }
  // A write still waiting on a client that has gone ends with the socket.
  error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

}  // namespace velmoran::service::edge
