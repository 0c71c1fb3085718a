#include "driver/browser/bindings.hpp"

#include "base/ids.hpp"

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

BrowserError tab_not_found(const std::string& tab_id, const std::string& target_id) {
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
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return;
  auto b = s->second.find(target_id);
  if (b == s->second.end()) return;
  for (auto& [id, tab] : b->second.tabs) {
    if (id == tab_id) tab.semantic_states.clear();
  }
}

BrowserResult<std::pair<SemanticState, boost::json::value>> BindingStore::lookup_semantic_continuation(
    const std::string& session, const std::string& target_id, const std::string& tab_id,
    const std::string& token) const {
  auto binding = lookup_binding(session, target_id);
  if (!binding) return std::unexpected(binding.error());
  const TabEntry* tab = find_tab(*binding, tab_id);
  if (!tab) return std::unexpected(tab_not_found(tab_id, target_id));
  for (const auto& [sequence, state] : tab->semantic_states) {
    if (state.connection_generation != binding->connection_generation) continue;
    if (auto entry = state.continuations.find(token); entry != state.continuations.end()) {
      return std::pair{state, entry->second};
    }
  }
  return std::unexpected(cdp::browser_error(BrowserErrorKind::browser_ref_stale,
                                            "the semantic continuation is stale or does not belong to this session "
                                            "and tab"));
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

}  // namespace quv::browser
