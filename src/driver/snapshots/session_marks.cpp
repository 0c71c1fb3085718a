#include "driver/snapshots/session_marks.hpp"

#include <mutex>
#include <set>
#include <string>

namespace quv::snapshots {

namespace {

class NameSet {
 public:
  void set(std::string_view name, bool in) {
    if (name.empty() || name == "default") return;
    std::lock_guard lock(mutex_);
    if (in) {
      names_.emplace(name);
    } else if (auto at = names_.find(name); at != names_.end()) {
      names_.erase(at);
    }
  }
  [[nodiscard]] bool contains(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return names_.contains(name);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> names_;
};

NameSet& sanitized() {
  static NameSet set;
  return set;
}

NameSet& proxied() {
  static NameSet set;
  return set;
}

}  // namespace

void set_sanitizer_mark(std::string_view session, bool on) { sanitized().set(session, on); }
bool sanitizer_marked(std::string_view session) { return sanitized().contains(session); }

void track_observation_origin(std::string_view session, engine::ObservationOrigin origin) {
  proxied().set(session, origin == engine::ObservationOrigin::mcp_proxy);
}
bool observed_through_proxy(std::string_view session) { return proxied().contains(session); }

}  // namespace quv::snapshots
