#pragma once

// The binding store: per driver session, the windows get_browser_state
// bound to a DevTools page target, under session-scoped ids, with their
// tabs. One lock over the whole table, held for the map operation only;
// lookups hand out deep copies.

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "driver/browser/page_model.hpp"
#include "driver/browser/platform.hpp"

namespace quv::browser {

enum class AccessClass : std::uint8_t {
  driver_owned,
  existing_profile_approved,
  embedded_application,
  external_consumer_browser,
};
std::string_view access_class_value(AccessClass access);

// What the next page of a semantic snapshot needs, minted with its token.
struct ContinuationState {
  std::shared_ptr<const SemanticModel> model;
  std::size_t next_offset = 0;
  std::optional<std::string> query;
  std::optional<SemanticScope> scope;
  std::optional<FrameIdentity> main_frame;
  OopifStatus oopif;
  bool complete = false;
  std::string title;
  std::string url;
};

// One snapshot's state of a tab: the refs it minted, by ordinal, and the
// continuations of its pages. Stored states are never changed: a change
// stores a changed copy.
struct SemanticState {
  std::uint64_t connection_generation = 0;
  std::uint64_t snapshot_seq = 0;
  std::string document_url;
  std::unordered_map<std::uint32_t, RefTarget> refs;
  std::map<std::string, ContinuationState> continuations;  // by token
};
using SemanticStateRef = std::shared_ptr<const SemanticState>;

// One page of a continued snapshot, for commit_continuation_page.
struct ContinuationPage {
  std::optional<std::string> new_token;
  std::string tab_id;
  std::uint64_t snapshot = 0;
  std::string consumed_token;
  std::unordered_map<std::uint32_t, RefTarget> refs;
  bool has_next = false;
  ContinuationState next;
};

struct TabEntry {
  std::string tab_id;
  std::string cdp_target_id;
  std::string title;
  std::string url;
  std::unordered_map<std::uint64_t, SemanticStateRef> semantic_states;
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
  // The state that holds the token and its continuation, when the state was
  // recorded under the binding's current connection generation.
  BrowserResult<std::pair<SemanticStateRef, ContinuationState>> lookup_semantic_continuation(
      const std::string& session, const std::string& target_id, const std::string& tab_id,
      const std::string& token) const;
  // A new snapshot: the tab's states replaced by `state`, and, when given,
  // its recorded title and URL. False when the binding or tab is gone.
  bool store_snapshot_state(const std::string& session, const std::string& target_id, const std::string& tab_id,
                            SemanticStateRef state, std::optional<std::pair<std::string, std::string>> title_url);
  // A continued page: its token used up, its refs added, the next token
  // stored when a page follows. Nothing when the snapshot is gone.
  void commit_continuation_page(const std::string& session, const std::string& target_id, ContinuationPage page);
  // Every binding of the pid made on that connection generation, in every session.
  void remove_generation_bindings(std::int64_t pid, std::uint64_t generation);
  // The session's whole entry.
  void remove_session(const std::string& session);

 private:
  TabEntry* find_tab_locked(const std::string& session, const std::string& target_id, const std::string& tab_id);
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unordered_map<std::string, BrowserBinding>> sessions_;
};

const TabEntry* find_tab(const BrowserBinding& binding, const std::string& tab_id);
BrowserError tab_not_known_error(const std::string& tab_id, const std::string& target_id);

// The largest ordinal of a ref table; none when it is empty.
std::optional<std::uint32_t> next_ref_index(const std::unordered_map<std::uint32_t, RefTarget>& refs);
BrowserResult<ContinuationState> require_continuation_state(std::optional<ContinuationState> state);

// The refusal of a ref not written as "p<snapshot>:<index>"; none for one
// that is.
std::optional<BrowserError> malformed_page_ref(const std::string& ref);
// The record a "p<snapshot>:<index>" ref names in the tab's snapshot of the
// binding's current connection generation.
BrowserResult<RefTarget> resolve_page_ref(const BindingStore& store, const std::string& session,
                                          const std::string& target_id, const std::string& tab_id,
                                          const std::string& ref);

}  // namespace quv::browser
