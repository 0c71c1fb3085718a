/*
 * Keeps in memory the profiles and access lists a contained launch would change, and starts the
 * worker as an ordinary child process. A test fills the answer queues first, runs the code under
 * test, then reads the records and the call log. A grant hands back an object that holds the
 * overwritten lists and a reference to this simulation, so the simulation must outlive it;
 * revoking writes the lists back. One mutex guards the records and queues, while the clock has a
 * lock of its own.
 */
#include "driver/perception/testing/sim_containment.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace quv::perception::testing {

namespace stdfs = std::filesystem;

namespace {

std::string hresult(std::uint32_t code) { return fmt::format("hresult 0x{:08x}", code); }

// The callers hold `mutex`, as the queues are shared. Because an empty queue gives 0, a test
// scripts only as far as its last failure: with {5} the first call fails and the later ones
// succeed.
std::uint32_t next(std::deque<std::uint32_t>& queue) {
  if (queue.empty()) return 0;
  std::uint32_t out = queue.front();
  queue.pop_front();
  return out;
}

// A clock whose pauses pass at once and are written down.
class PauseClock final : public velmoran::time::Clock {
 public:
  [[nodiscard]] Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // The lock ends before `due` runs, since the callback may ask for the time or another pause and
  // would deadlock on the same mutex. The callback has already run on return, so there is nothing
  // to cancel and the handle is null. Pauses are recorded in whole milliseconds, cut down: 1500
  // microseconds count as 1.
  std::shared_ptr<void> call_after(Duration delay, std::function<void()> due) override {
    {
      std::lock_guard lock(mutex_);
      now_ += delay;
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    }
    due();
    return nullptr;
  }
  [[nodiscard]] std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  mutable std::mutex mutex_;
  Instant now_{};
  std::vector<std::chrono::milliseconds> pauses_;
};

// The saved access lists of one launch, given back newest first.
class SimGrants final : public Grants {
 public:
  explicit SimGrants(SimContainment& sim) : sim_(sim) {}
  // Goes newest first so that a path changed twice ends with its oldest list: A changed to B and
  // then to C saves A and B, and restoring B and then A leaves A. A failed entry does not stop the
  // others; it stays saved for a later call, and the first error is the one returned.
  ParseResult<void> revoke() override {
    std::lock_guard lock(sim_.mutex);
    std::optional<VisualParseError> first;
    std::vector<std::pair<std::string, std::optional<Dacl>>> kept;
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (std::uint32_t status = next(sim_.restore_statuses); status != 0) {
        if (!first) first = containment_error("failed to revoke temporary perception worker filesystem access",
                                               "os error " + std::to_string(status));
        kept.push_back(*it);
        continue;
      }
      sim_.calls.push_back("SetSecurityInfo restore " + it->first);
      // No saved list means the path had no record before the grant, so its record is erased
      // rather than left as an empty list.
      if (it->second) {
        sim_.dacls[it->first] = *it->second;
      } else {
        sim_.dacls.erase(it->first);
      }
    }
    // `kept` was gathered newest first and is turned round to keep `saved` oldest first. If a, b
    // and c were saved and c and a fail, `kept` is c, a and `saved` becomes a, c.
    saved.assign(kept.rbegin(), kept.rend());
    if (first) return std::unexpected(*first);
    return {};
  }
  [[nodiscard]] bool empty() const override { return saved.empty(); }
  std::vector<std::pair<std::string, std::optional<Dacl>>> saved;  // oldest first

 private:
  SimContainment& sim_;
};

}  // namespace

JobLimits job_limits(const ContainmentSettings& settings) {
  // Fractions of a second are dropped, with one second as the floor: 2500 ms gives 2 s, or
  // 20,000,000 units, and 300 ms gives 0, raised to 1 s, or 10,000,000 units.
  std::uint64_t seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(settings.cpu_time).count());
  if (seconds == 0) seconds = 1;
  // Nanoseconds in 64 bits are at most 9.2e9 seconds: the product fits.
  const auto time = static_cast<std::int64_t>(seconds * 10000000);
  return {0x2 | 0x8 | 0x200 | 0x400 | 0x2000, time, settings.active_process_limit, settings.job_memory_bytes, 0xFF};
}

SimContainment::SimContainment() : clock_(std::make_shared<PauseClock>()) {}

std::vector<std::chrono::milliseconds> SimContainment::pauses() const {
  // The cast holds because the constructor makes a PauseClock and nothing replaces it.
  return static_cast<const PauseClock&>(*clock_).pauses();
}

// A scripted failure returns before the name is recorded, so it leaves no live profile. A name
// that is already live is refused and stays live.
ParseResult<void> SimContainment::create(const std::string& name) {
  std::lock_guard lock(mutex);
  calls.push_back("CreateAppContainerProfile " + name);
  if (std::uint32_t code = next(create_results); code != 0) {
    return std::unexpected(containment_error("failed to create the perception worker AppContainer identity", hresult(code)));
  }
  if (!live_profiles.insert(name).second) {
    return std::unexpected(containment_error("failed to create the perception worker AppContainer identity",
                                             hresult(0x800700b7)));
  }
  return {};
}

ParseResult<void> SimContainment::remove(const std::string& name) {
  std::lock_guard lock(mutex);
  calls.push_back("DeleteAppContainerProfile " + name);
  std::uint32_t code = next(delete_results);
  // Deleting a profile that is not live becomes "not found", which the next test counts as
  // success, so removing twice is harmless. Any other code leaves the record in place.
  if (code == 0 && !live_profiles.contains(name)) code = kFileNotFound;
  if (code == 0 || code == kFileNotFound || code == kElementNotFound) {
    live_profiles.erase(name);
    return {};
  }
  return std::unexpected(containment_error("failed to delete the perception worker AppContainer profile", hresult(code)));
}

ParseResult<std::unique_ptr<Grants>> SimContainment::grant(const stdfs::path& private_dir, const SandboxPolicy& policy) {
  auto grants = std::make_unique<SimGrants>(*this);
  std::lock_guard lock(mutex);
  // Saves the old list, or the lack of one, before it is overwritten; revoke has nothing else to
  // restore from. The key is the path's text, so two spellings of one folder are two records.
  auto change = [&](const stdfs::path& path, Dacl dacl) {
    const std::string key = path.string();
    auto it = dacls.find(key);
    grants->saved.emplace_back(key, it == dacls.end() ? std::nullopt : std::optional(it->second));
    dacls[key] = std::move(dacl);
    calls.push_back("SetSecurityInfo grant " + key);
  };
  change(private_dir, Dacl{{{"driver", kGenericAll, true}, {"appcontainer", kGenericAll, true}}, true});
  auto merged = [&](const stdfs::path& path, AccessEntry entry) {
    // Looks before indexing, because `dacls[...]` on an unknown path would create an empty record,
    // and `change` would then save that as a list that had existed.
    Dacl dacl = dacls.contains(path.string()) ? dacls[path.string()] : Dacl{};
    dacl.entries.push_back(entry);
    change(path, std::move(dacl));
  };
  for (const auto& root : policy.write_roots) {
    if (root != private_dir) merged(root, {"appcontainer", kGenericAll, true});
  }
  for (const auto& root : policy.read_roots) {
    if (root == private_dir ||
        std::ranges::any_of(policy.write_roots, [&](const stdfs::path& w) { return path_inside(root, w); })) {
      continue;
    }
    merged(root, {"appcontainer", kGenericReadExecute, false});
  }
  return std::unique_ptr<Grants>(std::move(grants));
}

ParseResult<velmoran::proc::Child> SimContainment::start(const WorkerStart& start) {
  // Unlike the scripted queues this flag is not used up: each start fails until the test clears
  // it, and no process is forked.
  if (fail_start) return std::unexpected(containment_os_error("failed to launch the contained perception worker", 5));
  velmoran::proc::ForkExecOptions options;
  options.input_fd = start.input_fd;
  options.output_fd = start.output_fd;
  options.cwd = start.private_dir;
  std::vector<std::string> argv{start.program.string()};
  argv.insert(argv.end(), start.arguments.begin(), start.arguments.end());
  auto child = velmoran::proc::Child::fork_exec(argv, options);
  if (!child) return std::unexpected(containment_error("failed to launch the contained perception worker", child.error().full()));
  return std::move(*child);
}

bool SimContainment::is_resource_ceiling(std::uint32_t code) const {
  return code == 0xC0000017 || code == 0xC0000044 || code == 0xC000009A || code == 0xC000012D;
}

void SimContainment::fail_fast() {
  std::string line = "pauses:";
  for (auto pause : pauses()) line += fmt::format(" {} ms", pause.count());
  // `_exit` runs no exit handlers and flushes no streams, so the line is written and flushed
  // first. Pauses of 100 and 200 ms print as "pauses: 100 ms 200 ms".
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  ::_exit(7);
}

}  // namespace quv::perception::testing
