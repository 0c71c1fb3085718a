#pragma once

// The MCP envelope stream: MCP JSON-RPC one message a line in each
// direction, answered in process, with four driver envelope operations
// ("quv/driver/v1/open", "exchange", "cancel", "close") that reach the
// remote driver receiver. Ordinary requests and exchanges run as tasks of
// their own (32 at most), replies are written whole in the order they
// finish, and at the end of input every driver connection of the stream
// is closed and its transport's sessions released: calls still in flight
// are cancelled. Served on a daemon connection after its opening line, and
// by `quv-driver mcp` on its standard streams.
//
// Everything of one stream runs on one single-threaded executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "driver/mcp/dispatch.hpp"
#include "driver/sdk/sdk_adapter.hpp"
#include "driver/sdk/receiver.hpp"

namespace quv::frontends {

inline constexpr std::string_view kEnvelopeRoutePrefix = "quv/driver/v1/";
inline constexpr std::size_t kEnvelopeLineLimit = 1'048'576;
inline constexpr std::size_t kEnvelopeTaskLimit = 32;

// The two byte streams of a stream. Writes may be cancelled.
class EnvelopeIo {
 public:
  virtual ~EnvelopeIo() = default;
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer into) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes) = 0;
  // Cancels what waits and closes both streams.
  virtual void close() = 0;
};

// This process's standard input and output (duplicated descriptors).
std::unique_ptr<EnvelopeIo> stdio_envelope_io(boost::asio::any_io_executor executor);

struct EnvelopeStreamState {
  std::unique_ptr<EnvelopeIo> io;
  // Bytes already read behind the opening line.
  std::string pending;
  std::shared_ptr<sdk::EnvelopeConnectionRegistry> host;
  std::shared_ptr<sdk::SdkAdapter> daemon;
  std::shared_ptr<mcp::McpToolHost> tools;
};

// "mcp-typed-" and a fresh version-4 UUID.
std::string mint_envelope_transport_id();

// Until the end of input (success), or the error that ended the stream.
boost::asio::awaitable<velmoran::Result<void>> run_envelope_loop(EnvelopeStreamState state);

// A daemon connection whose request line asked for the stream: answers the
// opening and runs the loop over the rest of the connection.
boost::asio::awaitable<velmoran::Result<void>> serve_envelope_stream(boost::asio::local::stream_protocol::socket socket,
                                                                     std::string pending,
                                                                     std::shared_ptr<sdk::SdkAdapter> daemon);

// One driver envelope operation: its checks, the receiver's request, and
// the receiver's answer as the reply. Never fails as a whole.
boost::asio::awaitable<mcp::Response> run_envelope_operation(mcp::Request request,
                                                             std::shared_ptr<sdk::EnvelopeConnectionRegistry> host);

// A UUID as 32 hex digits, hyphenated, braced or as a lower-case "urn:uuid:".
bool is_uuid_text(std::string_view text);

}  // namespace quv::frontends
