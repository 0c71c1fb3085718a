/*
 * A one-time call stores the first list of grants and then raises an atomic flag; a lookup reads
 * that flag first, so it sees either no grants or the complete list, without a lock.
 */
#include "driver/authorization/launch_grants.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace quv::authorization {

namespace {

std::once_flag configured_once;
std::atomic<bool> configured{false};
std::vector<std::string> kept;

}  // namespace

bool configure_launch_grants(std::vector<std::string> grants) {
  bool first = false;
  std::call_once(configured_once, [&] {
    kept = std::move(grants);
    configured.store(true, std::memory_order_release);
    first = true;
  });
  return first;
}

bool has_launch_grant(std::string_view grant) {
  if (!configured.load(std::memory_order_acquire)) return false;
  return std::find(kept.begin(), kept.end(), grant) != kept.end();
}

}  // namespace quv::authorization
