#pragma once

// The short texts more than one pane shows: costs, run times, model names
// and the proxy's update notice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/proxy.hpp"

namespace velmoran::desktop::shell {

// A thread's name as a label gives it: "Untitled" when it has none, and
// without the embedding, override and isolate controls that could make it
// read as another name.
std::string thread_label(const std::optional<std::string>& name);
// The same set apart (first-strong isolate ... pop) for drawing beside
// other text: right-to-left text in it cannot reorder its neighbours.
std::string isolated_thread_label(const std::optional<std::string>& name);

// "$0.004" below a cent, else two decimals.
std::string format_cost(double dollars);
// "99ms" and "0.15s" under a second, else as format_long_duration.
std::string format_duration(std::int64_t ms);
// Whole seconds: "59s", "3m 05s", "2h 07m".
std::string format_long_duration(std::int64_t ms);
// The chip's label of a model id: the part after its last "/".
std::string_view model_chip_label(std::string_view model);
// The last non-empty piece between "/" or "\"; the whole text when there is none.
std::string_view last_path_component(std::string_view path);
// "CLIProxyAPI <running> is outdated: update it to <latest>", with
// " on <host>" after <running> when a host is named.
std::string proxy_outdated_text(const protocol::ProxyUpdate& update, std::optional<std::string_view> host);

}  // namespace velmoran::desktop::shell
