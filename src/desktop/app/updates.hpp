#pragma once

// The update menu's rows of the hosts that offer a newer service, and the
// desktop's own update as the update worker reports it.

#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/host_entry.hpp"
#include "desktop/lists/sidebar_model.hpp"
#include "desktop/services/update.hpp"

namespace velmoran::desktop::app {

// One host's row, "update-host-<host>": what picking it does, if anything.
struct HostUpdateRow {
  enum class Pick : std::uint8_t { update, cancel, none };
  std::string host, id, label, detail;
  Pick pick = Pick::update;
  friend bool operator==(const HostUpdateRow&, const HostUpdateRow&) = default;
};
// The rows of the hosts with an offer, in host order.
std::vector<HostUpdateRow> host_update_rows(const std::vector<shell::HostEntry>& hosts);
bool any_host_offer(const std::vector<shell::HostEntry>& hosts);

// The worker's message applied to what the sidebar shows.
lists::AppUpdate apply_update_event(lists::AppUpdate shown, const services::UpdateStatus& status);

}  // namespace velmoran::desktop::app
