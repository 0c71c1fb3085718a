#pragma once

// The contained worker: the seam to the system's containment, the record
// of a running worker and the authority it was lent, its launch, its exit
// and its teardown. Programs contain with bubblewrap; a simulated
// containment stands in for tests of other systems' branches.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc.hpp"
#include "base/time.hpp"
#include "driver/perception/errors.hpp"
#include "driver/perception/journal.hpp"
#include "driver/perception/sandbox_policy.hpp"

namespace quv::perception {

struct ContainmentSettings {
  std::vector<std::filesystem::path> writable_dirs;
  std::vector<std::filesystem::path> readable_dirs;
  std::optional<std::filesystem::path> lease_path;
  std::optional<std::filesystem::path> journal_path;
  std::chrono::nanoseconds cpu_time = std::chrono::seconds(900);
  std::uint64_t job_memory_bytes = 17179869184ull;
  std::uint32_t active_process_limit = 1;
  std::uint32_t auxiliary_limit = 256;
  bool synchronous_cleanup = false;
};

// What the worker was let into, held until the teardown gives it back.
class Grants {
 public:
  virtual ~Grants() = default;
  // Gives back what is still held, newest first; what could not be given
  // back stays for the next attempt.
  virtual ParseResult<void> revoke() = 0;
  [[nodiscard]] virtual bool empty() const = 0;
};

struct WorkerProfile {
  std::string name;
  bool deleted = false;
};

struct WorkerStart {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path private_dir;
  const ContainmentSettings* settings = nullptr;
  const SandboxPolicy* policy = nullptr;
  Grants* grants = nullptr;
  int input_fd = -1;   // the worker's end of the request pipe
  int output_fd = -1;  // the worker's end of the response pipe
};

struct WorkerExitOutcome {
  enum class Kind { success, failure, resource_ceiling } kind = Kind::success;
  std::string text;  // "exit code 0x…", empty on success
  friend bool operator==(const WorkerExitOutcome&, const WorkerExitOutcome&) = default;
};

// "exit code 0x" and eight lower-case hexadecimal digits.
std::string exit_code_text(std::uint32_t code);

class Containment {
 public:
  virtual ~Containment() = default;
  // Profiles that outlive the worker, journalled; none here.
  virtual ProfileStore* profiles() { return nullptr; }
  // Lets the worker into its private folder and the policy's roots.
  virtual ParseResult<std::unique_ptr<Grants>> grant(const std::filesystem::path& private_dir,
                                                     const SandboxPolicy& policy) = 0;
  // Starts the worker, contained, on the given pipe ends. Called only from
  // a thread that outlives the worker.
  virtual ParseResult<velmoran::proc::Child> start(const WorkerStart& start) = 0;
  // Exit codes that mean a limit was reached.
  [[nodiscard]] virtual bool is_resource_ceiling(std::uint32_t code) const = 0;
  [[nodiscard]] virtual std::string_view log_target() const = 0;
  // Where the teardown's retries wait.
  virtual velmoran::time::Clock& clock() = 0;
  // Ends the process at once when a teardown cannot finish.
  virtual void fail_fast();

  [[nodiscard]] WorkerExitOutcome classify_exit(std::uint32_t code) const;
};

// The authority one worker holds; each member is dropped once given back.
struct AclCleanupState {
  std::optional<velmoran::proc::Fd> lease;
  std::unique_ptr<Grants> grants;
  std::optional<WorkerProfile> profile;
  std::optional<CommittedJournal> journal;
  velmoran::proc::Fd process;  // a pidfd of the worker, for the cleanup's own waits
  bool exit_confirmed = false;
  std::shared_ptr<Containment> containment;

  AclCleanupState() = default;
  AclCleanupState(AclCleanupState&&) noexcept = default;
  AclCleanupState& operator=(AclCleanupState&&) noexcept = default;
  // Leftovers: one revoke attempt, up to three profile deletions, the
  // journal left for the next replay, the lease closed last.
  ~AclCleanupState();
  [[nodiscard]] bool fully_released() const;
};

class ContainedWorker {
 public:
  ContainedWorker(std::shared_ptr<Containment> containment, velmoran::proc::Child process, AclCleanupState cleanup,
                  bool synchronous_cleanup, velmoran::proc::Fd input, velmoran::proc::Fd output);
  ContainedWorker(ContainedWorker&& other) noexcept;
  ContainedWorker& operator=(ContainedWorker&&) = delete;
  // Tears the worker down first.
  ~ContainedWorker();

  velmoran::proc::Fd take_stdin() { return std::move(stdin_); }
  velmoran::proc::Fd take_stdout() { return std::move(stdout_); }
  velmoran::proc::Child& process() { return *process_; }
  std::optional<AclCleanupState>& cleanup() { return cleanup_; }
  [[nodiscard]] bool synchronous_cleanup() const { return synchronous_cleanup_; }
  Containment& containment() { return *containment_; }

 private:
  friend void tear_down_contained_worker(ContainedWorker& worker);
  std::shared_ptr<Containment> containment_;
  std::optional<AclCleanupState> cleanup_;
  bool synchronous_cleanup_;
  velmoran::proc::Fd stdin_;
  velmoran::proc::Fd stdout_;
  std::optional<velmoran::proc::Child> process_;
  bool torn_down_ = false;
};

// ---- launch ----

// Opens the lease without creating it, locks it without waiting ("busy" is
// retryable) and replays the journal beside it under the lock.
ParseResult<velmoran::proc::Fd> acquire_acl_lease(const std::filesystem::path& lease_path, ProfileStore* profiles);
// Absolute arguments naming something are canonicalised.
ParseResult<std::vector<std::string>> resolve_worker_arguments(const std::vector<std::string>& arguments);
// Starts one worker in its containment; a failure at any step undoes the
// steps before it, newest first.
ParseResult<ContainedWorker> launch_contained_worker(std::shared_ptr<Containment> containment,
                                                     const std::filesystem::path& executable,
                                                     const std::vector<std::string>& arguments,
                                                     const std::filesystem::path& private_dir,
                                                     const ContainmentSettings& settings);

// ---- teardown ----

ParseResult<void> delete_worker_profile(ProfileStore& profiles, WorkerProfile& profile);
// The profile's release: three tries 100 ms apart, a warning when it stays
// behind; never fails.
void release_worker_profile(Containment& containment, ProfileStore& profiles, WorkerProfile& profile);
// One pass: grants, profile, journal, lease, stopping at the first error.
ParseResult<void> clean_up_worker_authority(AclCleanupState& state);
// Kills the worker, gives its authority back at once when it can and hands
// the rest to a reaper thread (or finishes here with synchronous cleanup).
void tear_down_contained_worker(ContainedWorker& worker);
// Retries until everything is given back (true) or gives up (false).
bool teardown_perception_worker(AclCleanupState& state);
// What a teardown hands its reaper thread; filled before the thread starts.
struct ReaperSlot {
  std::mutex mutex;
  std::optional<AclCleanupState> state;
};
// The reaper thread's body: finishes the cleanup or ends the process.
void run_acl_reaper(ReaperSlot& slot, Containment& containment);
[[noreturn]] void abort_unfinished_teardown(Containment& containment);

// ---- exit ----

// Waits on the I/O runtime for the worker to end, classifies its code and
// runs one cleanup pass with its exit confirmed.
boost::asio::awaitable<ParseResult<WorkerExitOutcome>> wait_worker_exit(ContainedWorker& worker);

}  // namespace quv::perception
