#include "driver/daemon/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/lines.hpp"
#include "base/text.hpp"
#include "driver/frontends/envelope_stream.hpp"

namespace quv::daemon {

namespace asio = boost::asio;

namespace {

// Counts a request from its reading to its answer's write.
struct Answering {
  explicit Answering(std::atomic<std::size_t>& count) : count(count) { ++count; }
  ~Answering() { --count; }
  Answering(const Answering&) = delete;
  Answering& operator=(const Answering&) = delete;
  std::atomic<std::size_t>& count;
};

}  // namespace

pipe::DaemonResponse unreadable_request(const std::string& why) {
  return pipe::DaemonResponse::failure("JSON parse error: " + why, pipe::kExitBadRequest);
}

asio::awaitable<void> run_daemon_connection(asio::local::stream_protocol::socket socket,
                                            std::shared_ptr<DaemonState> state, Peer peer) {
  velmoran::lines::LineBuffer buffer;
  ConnectionSlots slots;
  slots.peer_image = std::move(peer.image_path);
  slots.embedded_host = peer.embedded_host;
  bool at_end = false;
  bool broken = false;  // the input ended in a failed read, not an orderly end
  char chunk[8192];
  while (!slots.end_connection) {
    // One line: up to its line feed, or what is left at the end of input.
    std::optional<std::string> next;
    while (!(next = buffer.next_line()) && !at_end) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      buffer.append({chunk, n});
      if (ec) {
        at_end = true;
        broken = ec != asio::error::eof;
      }
    }
    // Only an orderly end of input makes what is left a last request.
    if (!next && (buffer.empty() || broken)) break;
    std::string line = next ? std::move(*next) : buffer.take_rest();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!velmoran::text::is_valid_utf8(line)) break;

    std::optional<pipe::DaemonResponse> response;
    std::optional<Answering> answering;
    auto request = velmoran::json::read_text<pipe::DaemonRequest>(line);
    if (!request) {
      response = unreadable_request(request.error().message);
    } else if (request->method == "mcp_envelope_stream" && !slots.legacy_session_id && !slots.trusted) {
      // The rest of the connection is the stream's; its end is not reported.
      (void)(co_await frontends::serve_envelope_stream(std::move(socket), buffer.take_rest(), state->adapter));
      break;
    } else {
      answering.emplace(state->answering);
      response = co_await answer_request(std::move(*request), *state, slots);
    }
    if (response) {
      std::string out = pipe::write_line(*response);
      out += '\n';
      // A failed write is not reported: the next read ends the connection.
      co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    }
    if (slots.shutdown_after_reply) {
      state->shutdown.fire();
      break;
    }
  }
  park_binding(*state, slots);
  if (slots.legacy_session_id) {
    {
      std::lock_guard lock(state->connection_session_ids_mutex);
      state->connection_session_ids.erase(*slots.legacy_session_id);
    }
    state->adapter->release_scoped_sessions(*slots.legacy_session_id);
  }
  for (const auto& id : slots.one_shot) state->adapter->release_scoped_sessions(id);
}

}  // namespace quv::daemon
