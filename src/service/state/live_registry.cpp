#include "service/state/live_registry.hpp"

namespace velmoran::service {

namespace {
template <class Map>
std::optional<std::int64_t> find(const Map& map, const std::string& key) {
  auto at = map.find(key);
  if (at == map.end()) return std::nullopt;
  return at->second;
}
}  // namespace

void LiveRegistry::mark_running(const std::string& thread) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  runs_.try_emplace(thread, now);
}

std::optional<std::int64_t> LiveRegistry::running_since(const std::string& thread) const {
  std::lock_guard lock(mutex_);
  return find(runs_, thread);
}

std::optional<std::int64_t> LiveRegistry::finish_run(const std::string& thread) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  compactions_.erase(thread);
  auto at = runs_.find(thread);
  if (at == runs_.end()) return std::nullopt;
  auto length = now - at->second;
  runs_.erase(at);
  return length;
}

void LiveRegistry::set_jobs(const std::string& thread, Jobs jobs) {
  std::lock_guard lock(mutex_);
  if (jobs == Jobs{}) {
    jobs_.erase(thread);
  } else {
    jobs_[thread] = jobs;
  }
}

LiveRegistry::Jobs LiveRegistry::jobs(const std::string& thread) const {
  std::lock_guard lock(mutex_);
  auto at = jobs_.find(thread);
  return at == jobs_.end() ? Jobs{} : at->second;
}

void LiveRegistry::set_nix_shell(const std::string& thread, bool on) {
  std::lock_guard lock(mutex_);
  if (on) {
    nix_shell_.insert(thread);
  } else {
    nix_shell_.erase(thread);
  }
}

bool LiveRegistry::nix_shell(const std::string& thread) const {
  std::lock_guard lock(mutex_);
  return nix_shell_.contains(thread);
}

void LiveRegistry::set_compacting(const std::string& thread, bool on) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  if (on) {
    compactions_[thread] = now;
  } else {
    compactions_.erase(thread);
  }
}

std::optional<std::int64_t> LiveRegistry::compacting_since(const std::string& thread) const {
  std::lock_guard lock(mutex_);
  return find(compactions_, thread);
}

void LiveRegistry::forget(const std::string& thread) {
  std::lock_guard lock(mutex_);
  runs_.erase(thread);
  jobs_.erase(thread);
  nix_shell_.erase(thread);
  compactions_.erase(thread);
}

std::vector<std::string> LiveRegistry::marked() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(runs_.size() + jobs_.size() + nix_shell_.size() + compactions_.size());
  for (const auto& [thread, since] : runs_) out.push_back(thread);
  for (const auto& [thread, jobs] : jobs_) out.push_back(thread);
  out.insert(out.end(), nix_shell_.begin(), nix_shell_.end());
  for (const auto& [thread, since] : compactions_) out.push_back(thread);
  return out;
}

}  // namespace velmoran::service
