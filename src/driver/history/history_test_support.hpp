/*
 * Lets tests drive the key store through its failure paths without a real secret service. Setting
 * locked makes the three backend calls fail with key_locked, while put and holds ignore it, so a
 * test can plant or inspect entries at any time. One mutex guards the map; the two flags are
 * atomic and can be flipped without it.
 */
#pragma once

// A secret store in memory that can be locked, hold a secret of the wrong
// length, or refuse to forget one; and a store over it on a manual clock.

#include <map>
#include <mutex>

#include "base/test_support.hpp"
#include "driver/history/key_store.hpp"
#include "driver/history/store.hpp"

namespace quv::history::testing {

class MemorySecrets final : public SecretBackend {
 public:
  HistoryResult<std::optional<SecretBytes>> read(std::string_view service) override {
    std::lock_guard lock(mutex_);
    if (locked) return HistoryFailure(HealthCategory::key_locked);
    auto at = items_.find(std::string(service));
    if (at == items_.end()) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(at->second.copy());
  }
  HistoryResult<void> store(std::string_view service, const SecretBytes& secret) override {
    std::lock_guard lock(mutex_);
    if (locked) return HistoryFailure(HealthCategory::key_locked);
    items_[std::string(service)] = secret.copy();
    return {};
  }
  HistoryResult<void> erase(std::string_view service) override {
    std::lock_guard lock(mutex_);
    if (locked) return HistoryFailure(HealthCategory::key_locked);
    // A refused erase still reports success and leaves the entry in place, which is the case
    // destroy_history_key has to detect by reading again.
    if (!refuse_erase) items_.erase(std::string(service));
    return {};
  }
  // Takes bytes of any length, so a test can plant a secret that is not kHistoryKeyBytes long and
  // expect key_corrupt.
  void put(std::string_view service, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    items_[std::string(service)] = SecretBytes(bytes);
  }
  [[nodiscard]] bool holds(std::string_view service) {
    std::lock_guard lock(mutex_);
    return items_.count(std::string(service)) != 0;
  }
  std::atomic<bool> locked{false};
  std::atomic<bool> refuse_erase{false};

 private:
  std::mutex mutex_;
  std::map<std::string, SecretBytes> items_;
};

inline HistoryStoreOptions store_options(const stdfs::path& root, std::shared_ptr<SecretBackend> secrets,
                                         std::shared_ptr<Clock> clock) {
  HistoryStoreOptions o;
  o.root = root;
  o.secrets = std::move(secrets);
  o.clock = std::move(clock);
  return o;
}

}  // namespace quv::history::testing
