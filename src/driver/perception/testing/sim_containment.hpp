#pragma once

// A containment shaped like the Windows one, for tests: it keeps profiles
// and access lists as records, answers with scripted HRESULTs and statuses,
// and runs the worker as a plain child. No program links it.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver/perception/containment.hpp"

namespace quv::perception::testing {

inline constexpr std::uint32_t kAccessDenied = 0x80070005;
inline constexpr std::uint32_t kFileNotFound = 0x80070002;
inline constexpr std::uint32_t kElementNotFound = 0x80070490;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericReadExecute = 0x80000000 | 0x20000000;

struct AccessEntry {
  std::string trustee;  // "driver" or "appcontainer"
  std::uint32_t mask;
  bool inheritable;
  friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};
struct Dacl {
  std::vector<AccessEntry> entries;
  bool is_protected = false;
  friend bool operator==(const Dacl&, const Dacl&) = default;
};

// What a job object would be given for these settings.
struct JobLimits {
  std::uint32_t limit_flags;        // 0x260A
  std::int64_t per_process_time;    // 100-nanosecond units
  std::uint32_t active_processes;
  std::uint64_t job_memory;
  std::uint32_t ui_restrictions;    // 0xFF
};
JobLimits job_limits(const ContainmentSettings& settings);

class SimContainment final : public Containment, public ProfileStore {
 public:
  SimContainment();

  ProfileStore* profiles() override { return this; }
  ParseResult<void> create(const std::string& name) override;
  ParseResult<void> remove(const std::string& name) override;
  ParseResult<std::unique_ptr<Grants>> grant(const std::filesystem::path& private_dir,
                                             const SandboxPolicy& policy) override;
  ParseResult<velmoran::proc::Child> start(const WorkerStart& start) override;
  [[nodiscard]] bool is_resource_ceiling(std::uint32_t code) const override;
  [[nodiscard]] std::string_view log_target() const override {
    return "quv_driver_core::perception_client::containment::windows";
  }
  velmoran::time::Clock& clock() override { return *clock_; }
  // Prints the pauses it was asked for ("pauses: 100 ms, 200 ms"), then
  // ends the process with fail-fast code 7.
  void fail_fast() override;

  // Scripted answers, taken one per call; an empty queue answers success.
  std::deque<std::uint32_t> create_results;
  std::deque<std::uint32_t> delete_results;
  std::deque<std::uint32_t> restore_statuses;
  bool fail_start = false;

  // What the system would hold now.
  std::set<std::string> live_profiles;
  std::map<std::string, Dacl> dacls;
  std::vector<std::string> calls;
  [[nodiscard]] std::vector<std::chrono::milliseconds> pauses() const;

  std::mutex mutex;

 private:
  std::shared_ptr<velmoran::time::Clock> clock_;
};

}  // namespace quv::perception::testing
