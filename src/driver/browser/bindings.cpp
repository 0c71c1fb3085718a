#include "driver/browser/bindings.hpp"

#include <limits>

#include "base/ids.hpp"
#include "base/json.hpp"

namespace quv::browser {

std::string_view access_class_value(AccessClass access) {
  switch (access) {
    case AccessClass::driver_owned:
      return "driver_owned";
    case AccessClass::existing_profile_approved:
      return "existing_profile_approved";
    case AccessClass::embedded_application:
      return "embedded_application";
    case AccessClass::external_consumer_browser:
      break;
  }
  return "external_consumer_browser";
}

std::string mint_prefixed_id(std::string_view prefix) { return std::string(prefix) + velmoran::ids::uuid_v4(); }

const TabEntry* find_tab(const BrowserBinding& binding, const std::string& tab_id) {
  for (const auto& [id, tab] : binding.tabs) {
    if (id == tab_id) return &tab;
  }
  return nullptr;
}

BrowserError tab_not_known_error(const std::string& tab_id, const std::string& target_id) {
  return cdp::browser_error(BrowserErrorKind::browser_tab_not_found,
                            "tab " + tab_id + " is not known for target " + target_id);
}

std::string BindingStore::insert_binding(const std::string& session, BrowserBinding binding) {
  std::string id = mint_prefixed_id("bt-");
  binding.target_id = id;
  std::lock_guard lock(mutex_);
  sessions_[session][id] = std::move(binding);
  return id;
}

BrowserResult<BrowserBinding> BindingStore::lookup_binding(const std::string& session,
                                                           const std::string& target_id) const {
  {
    std::lock_guard lock(mutex_);
    if (auto s = sessions_.find(session); s != sessions_.end()) {
      if (auto b = s->second.find(target_id); b != s->second.end()) return b->second;
    }
  }
  return std::unexpected(
      cdp::browser_error(BrowserErrorKind::browser_binding_stale,
                         "target " + target_id +
                             " is not a live binding in this session \xE2\x80\x94 re-run get_browser_state with pid + "
                             "window_id"));
}

void BindingStore::clear_tab_semantic_states(const std::string& session, const std::string& target_id,
                                             const std::string& tab_id) {
  std::lock_guard lock(mutex_);
  if (TabEntry* tab = find_tab_locked(session, target_id, tab_id)) tab->semantic_states.clear();
}

BrowserResult<std::pair<SemanticStateRef, ContinuationState>> BindingStore::lookup_semantic_continuation(
    const std::string& session, const std::string& target_id, const std::string& tab_id,
    const std::string& token) const {
  auto binding = lookup_binding(session, target_id);
  if (!binding) return std::unexpected(binding.error());
  const TabEntry* tab = find_tab(*binding, tab_id);
  if (!tab) return std::unexpected(tab_not_known_error(tab_id, target_id));
  for (const auto& [sequence, state] : tab->semantic_states) {
    if (state->connection_generation != binding->connection_generation) continue;
    if (auto entry = state->continuations.find(token); entry != state->continuations.end()) {
      return std::pair{state, entry->second};
    }
  }
  return std::unexpected(cdp::browser_error(BrowserErrorKind::browser_ref_stale,
                                            "the semantic continuation is stale or does not belong to this session "
                                            "and tab"));
}

TabEntry* BindingStore::find_tab_locked(const std::string& session, const std::string& target_id,
                                        const std::string& tab_id) {
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return nullptr;
  auto b = s->second.find(target_id);
  if (b == s->second.end()) return nullptr;
  for (auto& [id, tab] : b->second.tabs) {
    if (id == tab_id) return &tab;
  }
  return nullptr;
}

bool BindingStore::store_snapshot_state(const std::string& session, const std::string& target_id,
                                        const std::string& tab_id, SemanticStateRef state,
                                        std::optional<std::pair<std::string, std::string>> title_url) {
  std::lock_guard lock(mutex_);
  TabEntry* tab = find_tab_locked(session, target_id, tab_id);
  if (!tab) return false;
  if (title_url) {
    tab->title = std::move(title_url->first);
    tab->url = std::move(title_url->second);
  }
  tab->semantic_states.clear();
  const std::uint64_t seq = state->snapshot_seq;
  tab->semantic_states.emplace(seq, std::move(state));
  return true;
}

void BindingStore::commit_continuation_page(const std::string& session, const std::string& target_id,
                                            ContinuationPage page) {
  std::lock_guard lock(mutex_);
  TabEntry* tab = find_tab_locked(session, target_id, page.tab_id);
  if (!tab) return;
  auto stored = tab->semantic_states.find(page.snapshot);
  if (stored == tab->semantic_states.end()) return;
  auto changed = std::make_shared<SemanticState>(*stored->second);
  // A token serves one page only.
  changed->continuations.erase(page.consumed_token);
  for (auto& [ordinal, ref] : page.refs) changed->refs.insert_or_assign(ordinal, std::move(ref));
  if (page.new_token && page.has_next) changed->continuations.insert_or_assign(*page.new_token, std::move(page.next));
  stored->second = std::move(changed);
}

void BindingStore::remove_generation_bindings(std::int64_t pid, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  for (auto& [session, bindings] : sessions_) {
    std::erase_if(bindings, [&](const auto& entry) {
      return entry.second.pid == pid && entry.second.connection_generation == generation;
    });
  }
}

void BindingStore::remove_session(const std::string& session) {
  std::lock_guard lock(mutex_);
  sessions_.erase(session);
}

std::optional<std::uint32_t> next_ref_index(const std::unordered_map<std::uint32_t, RefTarget>& refs) {
  std::optional<std::uint32_t> largest;
  for (const auto& [ordinal, ref] : refs) {
    if (!largest || ordinal > *largest) largest = ordinal;
  }
  return largest;
}

BrowserResult<ContinuationState> require_continuation_state(std::optional<ContinuationState> state) {
  if (!state || !state->model) {
    return std::unexpected(cdp::browser_error(BrowserErrorKind::browser_ref_stale,
                                              "the continuation no longer has semantic snapshot state"));
  }
  return std::move(*state);
}

namespace {

// Decimal digits only, at least one, within `T`.
template <class T>
std::optional<T> decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  T out = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    if (out > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    out = static_cast<T>(out * 10 + d);
  }
  return out;
}

}  // namespace

namespace {

std::optional<std::pair<std::uint64_t, std::uint32_t>> parse_page_ref(const std::string& ref) {
  if (!ref.starts_with('p')) return std::nullopt;
  const auto colon = ref.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto seq = decimal<std::uint64_t>(std::string_view(ref).substr(1, colon - 1));
  const auto ordinal = decimal<std::uint32_t>(std::string_view(ref).substr(colon + 1));
  if (!seq || !ordinal) return std::nullopt;
  return std::pair{*seq, *ordinal};
}

}  // namespace

std::optional<BrowserError> malformed_page_ref(const std::string& ref) {
  if (parse_page_ref(ref)) return std::nullopt;
  std::string quoted;
  velmoran::json::append_string(quoted, ref);
  return cdp::browser_error(
      BrowserErrorKind::browser_ref_stale,
      "ref " + quoted +
          " is not a browser page ref \xE2\x80\x94 expected the p<snapshot>:<index> namespace from get_browser_state");
}

BrowserResult<RefTarget> resolve_page_ref(const BindingStore& store, const std::string& session,
                                          const std::string& target_id, const std::string& tab_id,
                                          const std::string& ref) {
  const auto parsed = parse_page_ref(ref);
  if (!parsed) return std::unexpected(*malformed_page_ref(ref));
  const auto [seq, ordinal] = *parsed;
  auto binding = store.lookup_binding(session, target_id);
  if (!binding) return std::unexpected(binding.error());
  const TabEntry* tab = find_tab(*binding, tab_id);
  if (!tab) return std::unexpected(tab_not_known_error(tab_id, target_id));
  if (auto state = tab->semantic_states.find(seq); state != tab->semantic_states.end() &&
                                                   state->second->connection_generation ==
                                                       binding->connection_generation &&
                                                   !state->second->refs.empty()) {
    if (auto found = state->second->refs.find(ordinal); found != state->second->refs.end()) return found->second;
  }
  return std::unexpected(cdp::browser_error(BrowserErrorKind::browser_ref_stale,
                                            "ref " + ref +
                                                " is stale \xE2\x80\x94 the page navigated or the snapshot was "
                                                "superseded; re-run get_browser_state to re-snapshot"));
}

}  // namespace quv::browser
