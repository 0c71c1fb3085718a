#pragma once

// One handle for a host to drive the driver from code, whatever serves it:
// the runtime in this process, the user's daemon, a private worker process
// of its own, or a remote driver over a carrier. The back-end is fixed when
// the handle is made; every operation takes its road to the end and never
// falls back to another. An operation reads the handle when it first runs,
// so the handle must outlive what the operation returns.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "driver/engine/runtime.hpp"
#include "driver/pipe/records.hpp"
#include "driver/sdk/abi.hpp"
#include "driver/sdk/error.hpp"
#include "driver/sdk/metadata.hpp"
#include "driver/sdk/remote_client.hpp"
#include "driver/sdk/tool_result.hpp"
#include "driver/sdk/trusted_service.hpp"
#include "driver/sdk/worker_client.hpp"

namespace quv::sdk {

// A remote driver's carrier and whether it has been closed; a handle and
// its sessions share one.
class RemoteDriverClient {
 public:
  explicit RemoteDriverClient(std::shared_ptr<Carrier> carrier) : carrier_(std::move(carrier)) {}
  [[nodiscard]] const std::shared_ptr<Carrier>& carrier() const { return carrier_; }
  [[nodiscard]] bool closed() const { return closed_.load(); }
  // Whether this was the first close: the caller then closes the carrier.
  bool mark_closed() { return !closed_.exchange(true); }
  // Closes the carrier once, on a thread of its own; returns at once.
  void close();

 private:
  std::shared_ptr<Carrier> carrier_;
  std::atomic<bool> closed_{false};
};

// The runtime in this process behind its C-shaped handle.
struct DirectBackend {
  DriverHandlePtr native;
  std::shared_ptr<engine::SessionRuntime> runtime;
};

// The user's daemon: its socket, the session calls name and the client
// kind it is told. A handle under a label of its own asks the daemon, at
// its last release, to end the session it may keep under that label (the
// answer is not waited for long and never matters); a name the host chose
// stays the host's.
struct TrustedServiceBackend {
  std::string socket;
  std::string session_id;
  std::optional<pipe::ClientKind> client_kind;
  bool ends_on_release = false;

  TrustedServiceBackend(std::string socket, std::string session_id, std::optional<pipe::ClientKind> client_kind,
                        bool ends_on_release)
      : socket(std::move(socket)),
        session_id(std::move(session_id)),
        client_kind(client_kind),
        ends_on_release(ends_on_release) {}
  TrustedServiceBackend(const TrustedServiceBackend&) = delete;
  TrustedServiceBackend& operator=(const TrustedServiceBackend&) = delete;
  ~TrustedServiceBackend();
};

class DriverSession {
 public:
  enum class Kind : std::uint8_t { Direct, PrivateWorker, TrustedService, Remote };
  struct State;
  explicit DriverSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

  [[nodiscard]] Kind kind() const;
  // The arguments as JSON text; checked before anything else.
  boost::asio::awaitable<SdkResult<ToolCallOutcome>> call(std::string name, std::string arguments) const;
  // The same, the back-end's MCP result object as it came.
  boost::asio::awaitable<SdkResult<boost::json::value>> call_result(std::string name, std::string arguments) const;
  // Stops what runs in the session now: a direct session's running calls
  // are cancelled, a daemon session's exchange cut (the next call
  // resumes), a private worker running this session's call killed, a
  // remote one's carrier closed. Each interrupted call ends
  // `ActionInterrupted`, completion unknown.
  void interrupt() const;
  // Ends the session once; later calls answer `Shutdown`.
  void end() const;

 private:
  std::shared_ptr<State> state_;
};

class QuvDriver {
 public:
  enum class Kind : std::uint8_t { Direct, TrustedService, PrivateWorker, Remote };

  // The process's one direct runtime, built from `options`: a second while
  // one lives is `RuntimeAlreadyExists`.
  static SdkResult<QuvDriver> create_direct(engine::RuntimeOptions options);
  // The same over a runtime its host built (the daemon's).
  static SdkResult<QuvDriver> over_runtime(std::shared_ptr<engine::SessionRuntime> runtime);
  static QuvDriver trusted_service(std::string socket, std::string session_id,
                                   std::optional<pipe::ClientKind> client_kind);
  // The same under a label of its own ("sdk-" and a new UUID); an empty or
  // blank socket is a configuration error, found before anything is sent.
  static SdkResult<QuvDriver> open_service_session(std::string socket, pipe::ClientKind client_kind);
  static QuvDriver private_worker(std::shared_ptr<PrivateWorkerClient> client);
  static QuvDriver remote(std::shared_ptr<Carrier> carrier);

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(backend_.index()); }
  // The direct runtime (none for other back-ends).
  [[nodiscard]] std::shared_ptr<engine::SessionRuntime> runtime() const;

  // The listing as compact JSON, keys in byte order.
  boost::asio::awaitable<SdkResult<std::string>> list_driver_tools() const;
  boost::asio::awaitable<SdkResult<DriverMetadata>> metadata() const;
  boost::asio::awaitable<SdkResult<ToolCallOutcome>> call(std::string name, boost::json::value arguments) const;
  // The same, the back-end's MCP result object as it came.
  boost::asio::awaitable<SdkResult<boost::json::value>> call_result(std::string name,
                                                                    boost::json::value arguments) const;
  // Blocks while it binds.
  SdkResult<DriverSession> bind_trusted_session(const TrustedSessionOptions& options) const;
  // Direct: waits for running calls and closes the runtime. Private worker:
  // its graceful exit within the client's timeout. Remote: the carrier's
  // close. The daemon is left as it is.
  boost::asio::awaitable<SdkResult<void>> shutdown() const;

 private:
  using Backend = std::variant<std::shared_ptr<DirectBackend>, std::shared_ptr<TrustedServiceBackend>,
                               std::shared_ptr<PrivateWorkerClient>, std::shared_ptr<RemoteDriverClient>>;
  explicit QuvDriver(Backend backend) : backend_(std::move(backend)) {}
  Backend backend_;
};

// The daemon's record once its versions match this build's.
boost::asio::awaitable<SdkResult<DriverMetadata>> check_daemon_compatibility(std::string socket);

}  // namespace quv::sdk
