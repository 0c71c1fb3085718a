#pragma once

// The binding store: per driver session, the windows get_browser_state
// bound to a DevTools page target, under session-scoped ids, with their
// tabs. One lock over the whole table, held for the map operation only;
// lookups hand out deep copies.

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "driver/browser/platform.hpp"

namespace quv::browser {

enum class AccessClass : std::uint8_t {
  driver_owned,
  existing_profile_approved,
  embedded_application,
  external_consumer_browser,
};
std::string_view access_class_value(AccessClass access);

// One snapshot's state of a tab; the snapshots fill the rest.
struct SemanticState {
  std::uint64_t connection_generation = 0;
  std::map<std::string, boost::json::value> continuations;  // by token
  boost::json::value refs;
};

struct TabEntry {
  std::string tab_id;
  std::string cdp_target_id;
  std::string title;
  std::string url;
  std::unordered_map<std::uint64_t, SemanticState> semantic_states;
  std::uint64_t generation = 0;
};

struct BrowserBinding {
  std::string target_id;
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
  ProcessFingerprint fingerprint;
  std::optional<std::int64_t> cdp_window_id;
  std::string cdp_target_id;
  std::string native_title;
  Bounds native_bounds;
  std::string endpoint_url;
  std::int64_t endpoint_owner_pid = 0;
  EndpointTransport endpoint_transport = EndpointTransport::legacy_json_version;
  AccessClass endpoint_access_class = AccessClass::external_consumer_browser;
  std::uint64_t connection_generation = 0;
  std::optional<std::string> transport_session;
  std::uint64_t existing_profile_window_id = 0;
  bool heuristic = false;
  // In insertion order.
  std::vector<std::pair<std::string, TabEntry>> tabs;
};

// "<prefix>" and a fresh lowercase version-4 UUID.
std::string mint_prefixed_id(std::string_view prefix);

class BindingStore {
 public:
  // Mints the binding's "bt-" id, stores it and returns the id.
  std::string insert_binding(const std::string& session, BrowserBinding binding);
  BrowserResult<BrowserBinding> lookup_binding(const std::string& session, const std::string& target_id) const;
  void clear_tab_semantic_states(const std::string& session, const std::string& target_id, const std::string& tab_id);
  BrowserResult<std::pair<SemanticState, boost::json::value>> lookup_semantic_continuation(
      const std::string& session, const std::string& target_id, const std::string& tab_id,
      const std::string& token) const;
  // Every binding of the pid made on that connection generation, in every session.
  void remove_generation_bindings(std::int64_t pid, std::uint64_t generation);
  // The session's whole entry.
  void remove_session(const std::string& session);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unordered_map<std::string, BrowserBinding>> sessions_;
};

const TabEntry* find_tab(const BrowserBinding& binding, const std::string& tab_id);
BrowserError tab_not_found(const std::string& tab_id, const std::string& target_id);

}  // namespace quv::browser
