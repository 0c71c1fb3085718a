#pragma once

// What only the running service knows of each thread: since when its run
// goes, its background jobs, its nix-shell set-up and its compaction. Its
// lock is always the innermost one taken.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.hpp"

namespace velmoran::service {

class LiveRegistry {
 public:
  explicit LiveRegistry(time::WallClock clock = time::wall_ms) : clock_(std::move(clock)) {}

  struct Jobs {
    std::uint32_t jobs = 0;
    std::uint32_t free_jobs = 0;
    friend bool operator==(const Jobs&, const Jobs&) = default;
  };

  // An unfinished run keeps its first start.
  void mark_running(const std::string& thread);
  [[nodiscard]] std::optional<std::int64_t> running_since(const std::string& thread) const;
  // Ends the run and its compaction; the run's length when there was one.
  std::optional<std::int64_t> finish_run(const std::string& thread);
  void set_jobs(const std::string& thread, Jobs jobs);
  [[nodiscard]] Jobs jobs(const std::string& thread) const;
  void set_nix_shell(const std::string& thread, bool on);
  [[nodiscard]] bool nix_shell(const std::string& thread) const;
  void set_compacting(const std::string& thread, bool on);
  [[nodiscard]] std::optional<std::int64_t> compacting_since(const std::string& thread) const;
  // Removes every mark of the thread, its run start too.
  void forget(const std::string& thread);
  // Every thread with any mark, some more than once: the rest have none.
  [[nodiscard]] std::vector<std::string> marked() const;

 private:
  time::WallClock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> runs_;
  std::unordered_map<std::string, Jobs> jobs_;
  std::set<std::string, std::less<>> nix_shell_;
  std::unordered_map<std::string, std::int64_t> compactions_;
};

}  // namespace velmoran::service
