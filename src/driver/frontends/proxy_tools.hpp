#pragma once

// The daemon's tool list as the stdio proxy serves it: fetched once per
// session, each daemon entry turned into an MCP tool entry, and every output
// document the daemon advertises held against this build's own, so a proxy
// and a daemon that disagree refuse at start-up rather than at a call.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "driver/pipe/records.hpp"

namespace quv::frontends {

struct ProxyToolList {
  boost::json::value document;  // {"capability_version","schema_version","tools":[...]}
  // The daemon owns tool observations (its list said "daemon").
  bool observation_owner = false;
};

// From a `list` answer of the daemon on `socket`.
velmoran::Result<ProxyToolList> proxy_tool_list(const std::string& socket, const pipe::DaemonResponse& answer);

// Blocking: asks the daemon for its list under the proxy session's id.
velmoran::Result<ProxyToolList> load_daemon_tool_list(const std::string& socket, const std::string& session_id);

// "run_actions" and "type_text_chars" always; else an entry of that name.
bool tool_list_has(const ProxyToolList& list, std::string_view name);
// An entry of that name: the deprecated aliases are callable, not advertised.
bool tool_list_advertises(const ProxyToolList& list, std::string_view name);
// The first entry's outputSchema; the aliases answer as their tools.
std::optional<boost::json::value> tool_output_schema(const ProxyToolList& list, std::string_view name);

}  // namespace quv::frontends
