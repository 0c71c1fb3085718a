#pragma once

// The serving side of the envelope protocol: the book of driver connections
// behind one envelope transport, and the one route handler every transport
// hands its requests to. Every exchange ends in a reply whose
// `completion_known` is exact, and a connection whose desktop state became
// uncertain is closed, so a controller never stacks actions on an outcome
// it did not see.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.hpp"
#include "base/time.hpp"
#include "driver/policy/permission_mode.hpp"
#include "driver/sdk/driver.hpp"
#include "driver/sdk/envelope.hpp"
#include "driver/sdk/error.hpp"

namespace quv::sdk {

// What a connection runs its requests on: the daemon's driver with the
// session bound for the connection. Each operation owns what it needs, so
// the receiver may stop waiting for it at any point.
class DriverAdapter {
 public:
  virtual ~DriverAdapter() = default;
  virtual boost::asio::awaitable<SdkResult<boost::json::value>> metadata() = 0;
  virtual boost::asio::awaitable<SdkResult<boost::json::value>> list() = 0;
  virtual boost::asio::awaitable<SdkResult<boost::json::value>> call(std::string name, boost::json::value arguments) = 0;
  // Interrupts the work running in the bound session; called once, when
  // the connection closes.
  virtual void interrupt() = 0;
  // Stops the recording the bound session owns, if the runtime still
  // lives; called once, after `interrupt`, when the connection closes.
  virtual void finish_session_recording() {}
};

// The eight members of the record, `host_bundle_id` null when it has none.
boost::json::value metadata_object(const DriverMetadata& metadata);
// Keeps, of a `tools` array, the objects whose `name` is a tool a remote
// controller may call; any other shape stays as it is.
boost::json::value filter_remote_tools(boost::json::value listing);
// `Protocol` with the reader's message (and position) for a text that is no JSON.
SdkResult<boost::json::value> read_driver_json(std::string_view text);

// The adapter over a driver handle and the session bound on it under
// `public_session` (empty: none to finish a recording of).
std::shared_ptr<DriverAdapter> make_driver_adapter(QuvDriver driver, DriverSession session,
                                                   std::string public_session = {});

// A new connection's driver and the session label it was bound under, or
// the failure text (which never reaches the controller).
struct OpenedDriver {
  std::shared_ptr<DriverAdapter> adapter;
  std::string public_session;
};
using ConnectionFactory = std::function<velmoran::Result<OpenedDriver>()>;

// Binds a trusted session labelled "http-<uuid>" in `mode` for an hour,
// idle for five minutes at most, without manifests.
velmoran::Result<OpenedDriver> open_remote_connection(const QuvDriver& driver, policy::PermissionMode mode);

class RemoteConnection;

// Marks the connection closed, cancels every request it has seen and then
// interrupts its driver; later calls do nothing.
void close_remote_connection(RemoteConnection& connection);

struct ConnectionEntry {
  std::size_t in_flight = 0;
  std::shared_ptr<RemoteConnection> connection;
  velmoran::time::Clock::Instant last_used;
};

class EnvelopeConnectionRegistry;

// A connection held for one route call; dropping it releases it.
class ConnectionLease {
 public:
  ConnectionLease(std::string id, std::shared_ptr<EnvelopeConnectionRegistry> registry,
                  std::shared_ptr<RemoteConnection> connection);
  ConnectionLease(ConnectionLease&&) = default;
  ConnectionLease& operator=(ConnectionLease&&) = delete;
  ~ConnectionLease();
  [[nodiscard]] RemoteConnection& connection() const { return *connection_; }

 private:
  std::string id_;
  std::shared_ptr<EnvelopeConnectionRegistry> registry_;
  std::shared_ptr<RemoteConnection> connection_;
};

struct ReceiverClocks {
  std::shared_ptr<velmoran::time::Clock> monotonic;
  velmoran::time::WallClock wall = &velmoran::time::wall_ms;
};

class EnvelopeConnectionRegistry {
 public:
  EnvelopeConnectionRegistry(ConnectionFactory factory, ReceiverClocks clocks);
  EnvelopeConnectionRegistry(const EnvelopeConnectionRegistry&) = delete;
  EnvelopeConnectionRegistry& operator=(const EnvelopeConnectionRegistry&) = delete;
  // Closes every connection still in the table.
  ~EnvelopeConnectionRegistry();

  // A held exchange permit of the 32, taken without waiting.
  bool try_take_permit();
  void return_permit();

  [[nodiscard]] std::size_t free_permits() const { return permits_.load(); }
  // How many entries the table holds, closed ones included.
  [[nodiscard]] std::size_t size() const;

 private:
  friend struct RegistryAccess;
  ConnectionFactory factory_;
  ReceiverClocks clocks_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ConnectionEntry> table_;
  std::atomic<std::size_t> permits_{kMaxExchanges};
};

// The registry of one transport over the daemon's driver: every connection
// opened through it runs in `mode`.
std::shared_ptr<EnvelopeConnectionRegistry> make_envelope_registry(QuvDriver driver, policy::PermissionMode mode,
                                                                   ReceiverClocks clocks);

// 404 "connection_not_found" for an unknown id, 409 "stale_connection" for
// another generation; else a lease (in flight up by one, last used now).
std::expected<ConnectionLease, EnvelopeHttpRefusal> acquire_connection(
    const std::shared_ptr<EnvelopeConnectionRegistry>& registry, const std::string& id, const std::string& generation);
// What dropping a lease does: in flight down by one and last used now, when
// the entry is still listed.
void release_connection(EnvelopeConnectionRegistry& registry, const std::string& id);
// Closes and removes every entry without a lease that was last used 300 s
// or more ago.
void prune_idle_connections(EnvelopeConnectionRegistry& registry);

// Closes every connection of the table and keeps their entries (pruning
// removes them later): what a transport does when it ends.
void close_all_connections(EnvelopeConnectionRegistry& registry);

// How many request identities the connection has seen.
std::size_t seen_identities(RemoteConnection& connection);
[[nodiscard]] bool is_closed(RemoteConnection& connection);

// Success, or why the connection refused the cancel.
velmoran::Result<void> cancel_remote_request(RemoteConnection& connection, std::string_view generation,
                                             std::string_view request_id);

// A request as its transport validated it: the target exactly as sent,
// the body bytes, and the generation header's value when there was one.
struct EnvelopeHttpRequest {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> generation;
};
using RouteResult = std::expected<boost::json::value, EnvelopeHttpRefusal>;

// Routes one request, after pruning the table: open, close, cancel or
// exchange. Its transport may drop it at any point: a running operation's
// connection is then closed, and nothing it took stays taken.
boost::asio::awaitable<RouteResult> handle_remote_request(std::shared_ptr<EnvelopeConnectionRegistry> registry,
                                                          EnvelopeHttpRequest request);

}  // namespace quv::sdk
