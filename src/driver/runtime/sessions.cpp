#include "driver/runtime/sessions.hpp"

namespace quv::runtime {

std::uint64_t SessionHooks::register_end_hook(std::string name, Hook hook) {
  std::lock_guard lock(mutex_);
  end_.emplace(++next_end_, std::pair{std::move(name), std::move(hook)});
  return next_end_;
}

std::uint64_t SessionHooks::register_start_hook(Hook hook) {
  std::lock_guard lock(mutex_);
  start_.emplace(++next_start_, std::move(hook));
  return next_start_;
}

void SessionHooks::unregister_end_hook(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  end_.erase(id);
}

void SessionHooks::unregister_start_hook(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  start_.erase(id);
}

void SessionHooks::session_ended(const std::string& registry_id) {
  std::vector<Hook> hooks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : end_) hooks.push_back(entry.second);
  }
  for (const auto& hook : hooks) hook(registry_id);
}

void SessionHooks::session_started(const std::string& registry_id) {
  std::vector<Hook> hooks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, hook] : start_) hooks.push_back(hook);
  }
  for (const auto& hook : hooks) hook(registry_id);
}

SessionHooks& session_hooks() {
  static SessionHooks hooks;
  return hooks;
}

namespace {

class NoSessions final : public SessionDirectory {
 public:
  std::vector<SessionRecord> snapshot() override { return {}; }
  std::size_t release_transport_sessions(std::string_view) override { return 0; }
  // Nothing has ended a session that is not kept.
  bool session_key_admitted(std::string_view, std::string_view) override { return true; }
  bool cursor_visible(std::string_view) override { return false; }
  bool recording_active(std::string_view) override { return false; }
};

}  // namespace

std::shared_ptr<SessionDirectory> no_sessions() { return std::make_shared<NoSessions>(); }

}  // namespace quv::runtime
