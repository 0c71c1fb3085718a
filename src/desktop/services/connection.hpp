#pragma once

// One host's connection task on the networking thread: it reaches the host
// (through its ssh tunnel when it has one), presents the bearer, checks the
// host's hello, sends what the UI queues, writes what arrives into the
// cache before the UI hears of it, and reconnects on a fixed schedule. The
// task of "local" also runs the local host's service in this process when
// nothing answers on its address.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/time.hpp"
#include "desktop/services/cache.hpp"
#include "desktop/services/channel.hpp"
#include "desktop/services/host_event.hpp"
#include "protocol/client_message.hpp"

namespace velmoran::desktop::services {

inline constexpr std::string_view kNetTarget = "velmoran_desktop::net";
// How a lost text of "local" begins while its embedded service is down.
inline constexpr std::string_view kServiceStopped = "Its service stopped: ";

// The local host's service as the connection to "local" starts and watches
// it. Dropping it stops the service.
class LocalService {
 public:
  virtual ~LocalService() = default;
  [[nodiscard]] virtual bool finished() const = 0;
  // How it ended, once finished: success when its listeners closed.
  [[nodiscard]] virtual Result<void> outcome() const = 0;
};

struct LocalStarter {
  std::uint16_t port = 0;
  std::function<std::unique_ptr<LocalService>()> start;
};

// What every connection of the networking thread shares.
struct ConnectionContext {
  std::shared_ptr<SharedCache> cache;
  std::shared_ptr<Channel<HostEvent>> events;
  std::shared_ptr<time::Clock> clock;
  boost::asio::any_io_executor blocking;  // where forge tokens are fetched
  std::filesystem::path data_dir;         // whose forge sign-in gives them
};

class ConnectionTask {
 public:
  virtual ~ConnectionTask() = default;
  // Ends the task at its next wait; it sends nothing more.
  virtual void stop() = 0;
};

// Starts the task of one host on `executor`, which must run on one thread.
// `local` is given only to the task of the host named "local".
std::shared_ptr<ConnectionTask> start_host_connection(boost::asio::any_io_executor executor, std::string name,
                                                      HostAddress address,
                                                      std::shared_ptr<Channel<protocol::ClientMessage>> requests,
                                                      ConnectionContext context, std::optional<LocalStarter> local);

// An address as logs may show it: without user, password and query.
std::string shown_address(std::string_view url);

}  // namespace velmoran::desktop::services
