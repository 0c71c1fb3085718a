#pragma once

// The MCP client: one JSON-RPC 2.0 endpoint talking to one MCP server over
// one transport. Its reader task takes in everything the server sends,
// hands each response to the request waiting for it, wakes a request the
// server reports progress on, answers the server's own few requests, and
// fails every waiting request when the connection ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/mcp/error.hpp"
#include "base/async.hpp"
#include "base/signal.hpp"
#include "base/time.hpp"

namespace velmoran::agent::mcp {

// Where the client's tasks run, where blocking work goes, and the clock
// every time limit and delay runs on.
struct Runtime {
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
  std::shared_ptr<time::Clock> clock;
};

// The unbounded channel of parsed messages from a transport to its client.
// It ends when the last sender goes.
class Incoming {
  struct State;

 public:
  class Sender {
   public:
    Sender(const Sender& other);
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender();
    // Dropped when the receiver has gone.
    void send(boost::json::value message) const;

   private:
    friend class Incoming;
    explicit Sender(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver();
    // The next message, or none once every sender has gone.
    boost::asio::awaitable<std::optional<boost::json::value>> next();

   private:
    friend class Incoming;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(boost::asio::any_io_executor executor);
};

class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // Delivers one message. `abandon`, when given, fires once nobody waits
  // for the outcome any more, so an exchange still under way may stop.
  virtual boost::asio::awaitable<McpResult<void>> send(const boost::json::value& message,
                                                       const async::Signal* abandon) = 0;
  virtual void set_protocol_version(std::string version) = 0;
  [[nodiscard]] virtual std::optional<std::string> stderr_tail() const = 0;
  // Ends the connection; never fails.
  virtual boost::asio::awaitable<void> close() = 0;
};

// A transport and the receiving end of the channel it feeds: what a client
// is made from.
struct Connection {
  std::unique_ptr<McpTransport> transport;
  Incoming::Receiver incoming;
};

// What the client keeps of the server's answer to "initialize".
struct HandshakeInfo {
  std::optional<std::string> instructions;
  bool tools = false;
};

// One tool as a server lists it.
struct ServerTool {
  std::string name;
  std::optional<std::string> description;
  boost::json::object input_schema;
};

class McpClient : public std::enable_shared_from_this<McpClient> {
 public:
  struct Waiting;

  McpClient(Runtime runtime, std::unique_ptr<McpTransport> transport, std::chrono::nanoseconds time_limit,
            boost::json::object root, std::function<void()> on_tools_changed);
  ~McpClient();

  [[nodiscard]] const Runtime& runtime() const { return runtime_; }
  [[nodiscard]] McpTransport& transport() const { return *transport_; }
  [[nodiscard]] std::chrono::nanoseconds time_limit() const { return time_limit_; }
  // The single entry answered to "roots/list".
  [[nodiscard]] const boost::json::object& root() const { return root_; }
  [[nodiscard]] const async::Signal& closed() const { return closed_; }
  [[nodiscard]] std::optional<HandshakeInfo> handshake() const;
  // Fills the cell once; later values are dropped.
  void keep_handshake(HandshakeInfo info);

  // The request ids and their waits.
  std::uint64_t take_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  void insert_pending(std::uint64_t id, std::shared_ptr<Waiting> waiting);
  void drop_pending_request(std::uint64_t id);
  std::shared_ptr<Waiting> take_pending(std::uint64_t id);
  std::shared_ptr<Waiting> find_pending(std::uint64_t id) const;
  // Takes every wait out, for close.
  std::vector<std::shared_ptr<Waiting>> drain_pending();

  void tools_changed() const {
    if (on_tools_changed_) on_tools_changed_();
  }

 private:
  Runtime runtime_;
  boost::json::object root_;
  std::chrono::nanoseconds time_limit_;
  std::unique_ptr<McpTransport> transport_;
  async::Signal closed_;
  std::function<void()> on_tools_changed_;
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Waiting>> pending_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex handshake_mutex_;
  std::optional<HandshakeInfo> handshake_;
};

// The root answered to "roots/list" for a working directory: its file URI
// and its last component (null for the file system's root).
boost::json::object root_entry(const std::filesystem::path& working_directory);

// Makes the client and starts its reader task.
std::shared_ptr<McpClient> new_client(Runtime runtime, std::unique_ptr<McpTransport> transport,
                                      Incoming::Receiver incoming, std::chrono::nanoseconds time_limit,
                                      const std::filesystem::path& working_directory,
                                      std::function<void()> on_tools_changed);

// Run by the reader task for each message, in arrival order.
void handle_message(const std::shared_ptr<McpClient>& client, boost::json::value message);

bool is_closed(const McpClient& client);
// The recent error output of the server's process; none over HTTP or when
// it wrote nothing.
std::optional<std::string> stderr_tail(const McpClient& client);
// The server's instructions from its answer to "initialize", trimmed; none
// before the handshake or when it gave none.
std::optional<std::string> client_instructions(const McpClient& client);
// Fails every waiting request with Closed; safe to call more than once.
void close_client(McpClient& client);
// close_client, then the transport's close.
boost::asio::awaitable<void> shutdown_client(std::shared_ptr<McpClient> client);

boost::asio::awaitable<McpResult<void>> send_notification(McpClient& client, std::string method,
                                                          std::optional<boost::json::value> params = std::nullopt,
                                                          const async::Signal* abandon = nullptr);

// The one way a JSON-RPC request leaves the client: sent, then the answer,
// a failed send, the client's close, the caller's cancellation or the time
// limit (restarted by progress), whichever comes first. A timeout or a
// cancellation is told to the server. `abandon` ends the wait with Closed
// and tells the server nothing: for work raced against a shutdown.
boost::asio::awaitable<McpResult<boost::json::value>> request(McpClient& client, std::string method,
                                                              std::optional<boost::json::value> params,
                                                              std::chrono::nanoseconds limit,
                                                              const async::Signal& cancel,
                                                              const async::Signal* abandon = nullptr);

// The opening handshake: "initialize", the version check, the version to
// the transport, "notifications/initialized", and the handshake cell.
boost::asio::awaitable<McpResult<void>> initialize_mcp_session(McpClient& client,
                                                               const async::Signal* abandon = nullptr);

// Every page of "tools/list"; none asked of a server that offers no tools.
boost::asio::awaitable<McpResult<std::vector<ServerTool>>> list_mcp_tools(McpClient& client,
                                                                         const async::Signal* abandon = nullptr);

// One entry of a page, or none when it is no usable tool.
std::optional<ServerTool> read_server_tool(const boost::json::value& entry);

// "tools/call" and the check that the answer is a tool's result.
boost::asio::awaitable<McpResult<boost::json::object>> request_tool_call(McpClient& client, std::string name,
                                                                         boost::json::value arguments,
                                                                         std::chrono::nanoseconds limit,
                                                                         const async::Signal& cancel);

// The protocol version this client asks for.
inline constexpr std::string_view kProtocolVersion = "2025-11-25";

// A request id as a server may write it back: a non-negative integer, or a
// text of decimal digits after at most one "+", fitting 64 bits.
std::optional<std::uint64_t> request_id_of(const boost::json::value& id);

// One JSON text as a value, none when it is not one; large texts are read
// on the blocking pool.
boost::asio::awaitable<std::optional<boost::json::value>> parse_message(const Runtime& runtime, std::string text);

// Waits until `signal` fires or `limit` passes on the runtime's clock;
// whether the signal fired.
boost::asio::awaitable<bool> wait_signal_for(const Runtime& runtime, const async::Signal& signal,
                                             std::chrono::nanoseconds limit);

}  // namespace velmoran::agent::mcp
