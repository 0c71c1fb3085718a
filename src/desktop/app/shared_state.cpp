/*
 * Finds a host by name, giving null if there is none, and passes messages on to the network,
 * dropping them while `net` is unset.
 */
#include "desktop/app/shared_state.hpp"

namespace velmoran::desktop::app {

// The pointer leads into `hosts`, so do not keep it across a change to the list.
HostEntry* SharedState::find_host(std::string_view name) {
  auto found = std::ranges::find(hosts, name, &HostEntry::name);
  return found == hosts.end() ? nullptr : &*found;
}

void SharedState::send_to_host(const std::string& host, protocol::ClientMessage message) {
  if (net) net->send_to_host(host, std::move(message));
}

}  // namespace velmoran::desktop::app
