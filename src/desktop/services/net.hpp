#pragma once

// The networking thread: one event loop on which every host has one
// connection task. The UI thread holds the handle: it puts requests on the
// channel of the host they are for and tells the thread to start or stop a
// host's task; events come back on one channel.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "desktop/services/cache.hpp"
#include "desktop/services/channel.hpp"
#include "desktop/services/connection.hpp"
#include "desktop/services/host_event.hpp"
#include "protocol/client_message.hpp"

namespace velmoran::desktop::services {

inline constexpr std::string_view kLocalHost = "local";

struct NetSettings {
  std::shared_ptr<SharedCache> cache;
  std::shared_ptr<Channel<HostEvent>> events;
  // Given to the task of the host named exactly "local".
  std::optional<LocalStarter> local;
  std::filesystem::path data_dir;  // whose forge sign-in gives forge tokens
  // None: the steady clock, with its timers on the networking thread.
  std::shared_ptr<time::Clock> clock;
};

class NetHandle {
 public:
  // Starts the thread and adds each host, in order.
  NetHandle(const std::vector<std::pair<std::string, HostAddress>>& hosts, NetSettings settings);
  // Stops every connection, the local service with it, and then the thread.
  ~NetHandle();
  NetHandle(const NetHandle&) = delete;
  NetHandle& operator=(const NetHandle&) = delete;

  // A host added again replaces its earlier task, which stops.
  void add_host(const std::string& name, HostAddress address);
  void remove_host(const std::string& name);
  // Never blocks; dropped for a host it does not hold or whose task ended.
  void send_to_host(const std::string& name, protocol::ClientMessage message);

  struct Net;

 private:
  std::shared_ptr<Net> net_;
  std::unordered_map<std::string, std::shared_ptr<Channel<protocol::ClientMessage>>> hosts_;
};

// Runs this host's service in this process, on the port.
LocalStarter embedded_service(std::uint16_t port);

}  // namespace velmoran::desktop::services
