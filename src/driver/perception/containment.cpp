/*
 * Launches a worker inside a containment and keeps the record of what has to be given back
 * afterwards. A launch checks its inputs first, then takes the lease, replays and writes the
 * journal, makes a profile, grants access and starts the process, collecting each holding in an
 * AclCleanupState. That state moves into the ContainedWorker, whose destructor runs the teardown
 * before it drops the rest. The lease is taken before the other holdings and closed after them, so
 * no second launch on the same lease overlaps with a cleanup.
 */
#include "driver/perception/containment.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace quv::perception {

namespace stdfs = std::filesystem;
using velmoran::proc::Child;
using velmoran::proc::Fd;

// Padded to eight digits, so code 1 gives "exit code 0x00000001" and 152 gives "exit code
// 0x00000098".
std::string exit_code_text(std::uint32_t code) { return fmt::format("exit code 0x{:08x}", code); }

WorkerExitOutcome Containment::classify_exit(std::uint32_t code) const {
  // Zero is success whatever the containment counts as a ceiling, and it leaves the text empty.
  if (code == 0) return {};
  return {is_resource_ceiling(code) ? WorkerExitOutcome::Kind::resource_ceiling : WorkerExitOutcome::Kind::failure,
          exit_code_text(code)};
}

void Containment::fail_fast() {
  // Nothing else may run: no destructor, no handler that could give the
  // lease away while authority is still out.
  ::_exit(7);
}

// Grants that exist but hold nothing count as given back, so a revoke that emptied them is enough
// without dropping the pointer.
bool AclCleanupState::fully_released() const {
  return !process && (!grants || grants->empty()) && !profile && !journal && !lease;
}

AclCleanupState::~AclCleanupState() {
  // The revoke result is dropped because a destructor has nobody to report it to.
  if (grants) {
    (void)grants->revoke();
    grants.reset();
  }
  // A moved-from optional still holds a value, while a moved-from shared_ptr is null. Testing the
  // containment as well keeps a moved-from state from deleting the profile its successor now owns.
  if (profile && containment) {
    if (ProfileStore* store = containment->profiles()) release_worker_profile(*containment, *store, *profile);
  }
  // The journal stays on disk for the next replay; the lease goes last,
  // with the members' own destruction.
}

ContainedWorker::ContainedWorker(std::shared_ptr<Containment> containment, Child process, AclCleanupState cleanup,
                                 bool synchronous_cleanup, Fd input, Fd output)
    : containment_(std::move(containment)),
      cleanup_(std::move(cleanup)),
      synchronous_cleanup_(synchronous_cleanup),
      stdin_(std::move(input)),
      stdout_(std::move(output)),
      process_(std::move(process)) {}

// Moving an optional leaves the source engaged, so both are reset by hand below. The empty
// process_ is what tells the other object's destructor that it has nothing to tear down.
ContainedWorker::ContainedWorker(ContainedWorker&& other) noexcept
    : containment_(std::move(other.containment_)),
      cleanup_(std::move(other.cleanup_)),
      synchronous_cleanup_(other.synchronous_cleanup_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      process_(std::move(other.process_)),
      torn_down_(other.torn_down_) {
  other.cleanup_.reset();
  other.process_.reset();
}

ContainedWorker::~ContainedWorker() {
  if (!process_) return;  // moved from
  tear_down_contained_worker(*this);
  // Left to the members' reverse order, process_ would go before cleanup_. The explicit resets
  // drop the remaining authority first and the process after it.
  cleanup_.reset();
  process_.reset();  // reaps it, or leaves a killed one to the reaper
  stdin_.reset();
  stdout_.reset();
}

ParseResult<Fd> acquire_acl_lease(const stdfs::path& lease_path, ProfileStore* profiles) {
  // Without O_CREAT a missing lease is an error. O_CLOEXEC matters because a flock belongs to the
  // open file description: a program that inherited the descriptor would keep the lock held after
  // this process closed it.
  Fd fd(::open(lease_path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // ELOOP is how O_NOFOLLOW reports a symbolic link as the last part of the path.
    if (errno == ELOOP) return std::unexpected(containment_error("the perception ACL coordination lease is not a regular file"));
    return std::unexpected(containment_os_error("failed to open the perception ACL coordination lease", errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(containment_os_error("failed to inspect the perception ACL coordination lease", errno));
  }
  // The check looks at the open descriptor, so it concerns the very file that gets locked. A
  // directory doesn't get this far, since opening one for writing already fails.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(containment_error("the perception ACL coordination lease is not a regular file"));
  }
  // Never waited for: a second launch on the same lease fails at once.
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  // The one refusal here marked retryable by hand: the lock goes away when the other worker's
  // cleanup ends.
  if (locked != 0 && errno == EWOULDBLOCK) {
    return std::unexpected(parse_error(Code::worker_launch_failed,
                                       "another perception worker is using the ACL boundary", true));
  }
  if (locked != 0) {
    return std::unexpected(containment_os_error("failed to acquire the perception ACL coordination lease", errno));
  }
  // Replayed only once the lock is held, so the journal can't belong to a launch still running
  // under this lease. A failed replay closes the descriptor on return, which releases the lock.
  if (auto replayed = replay_appcontainer_journal(appcontainer_journal_path(lease_path), profiles); !replayed) {
    return std::unexpected(std::move(replayed.error()));
  }
  return fd;
}

ParseResult<std::vector<std::string>> resolve_worker_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (const auto& argument : arguments) {
    const stdfs::path path(argument);
    struct stat st {};
    // Relative arguments and absolute ones that name nothing pass through unchanged. With /a and
    // /b plain folders, "/a/../b" becomes "/b". Because lstat doesn't follow links, a dangling
    // link counts as existing, and canonical then refuses the launch.
    if (!path.is_absolute() || ::lstat(path.c_str(), &st) != 0) {
      out.push_back(argument);
      continue;
    }
    std::error_code ec;
    stdfs::path resolved = stdfs::canonical(path, ec);
    if (ec) return std::unexpected(containment_os_error("failed to resolve a perception worker argument for launch", ec.value()));
    out.push_back(resolved.string());
  }
  return out;
}

ParseResult<ContainedWorker> launch_contained_worker(std::shared_ptr<Containment> containment,
                                                     const stdfs::path& executable,
                                                     const std::vector<std::string>& arguments,
                                                     const stdfs::path& private_dir,
                                                     const ContainmentSettings& settings) {
  // CPU time needs at least one whole second, so 999 ms is refused just like zero.
  if (settings.cpu_time < std::chrono::seconds(1) || settings.job_memory_bytes == 0 ||
      settings.active_process_limit == 0 || settings.auxiliary_limit == 0) {
    return std::unexpected(parse_error(Code::resource_limit_exceeded, "perception worker containment limits must be non-zero"));
  }
  // From here to the file check nothing is taken or changed, so these failures need no undoing.
  auto policy = build_sandbox_policy(executable, arguments, private_dir, settings.writable_dirs, settings.readable_dirs);
  if (!policy) return std::unexpected(std::move(policy.error()));
  auto program = resolve_worker_executable(executable);
  if (!program) return std::unexpected(std::move(program.error()));
  auto sandbox = resolve_sandbox_directory(private_dir);
  if (!sandbox) return std::unexpected(std::move(sandbox.error()));
  auto resolved_arguments = resolve_worker_arguments(arguments);
  if (!resolved_arguments) return std::unexpected(std::move(resolved_arguments.error()));
  struct stat st {};
  if (::stat(program->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(worker_missing_error());
  }

  // Everything made from here on is held by the state, whose destruction
  // on a failure gives it back newest first and the lease last.
  AclCleanupState state;
  state.containment = containment;
  ProfileStore* profiles = containment->profiles();
  if (settings.lease_path) {
    auto lease = acquire_acl_lease(*settings.lease_path, profiles);
    if (!lease) return std::unexpected(std::move(lease.error()));
    state.lease = std::move(*lease);
  }
  std::optional<stdfs::path> journal = settings.journal_path;
  // The journal defaults to the path beside the lease, the same one acquire_acl_lease has just
  // replayed.
  if (!journal && settings.lease_path) journal = appcontainer_journal_path(*settings.lease_path);
  // Without a lease no replay has happened yet, so leftovers of an earlier run are dealt with
  // here, before a new name is written over them.
  if (!settings.lease_path && journal) {
    if (auto replayed = replay_appcontainer_journal(*journal, profiles); !replayed) {
      return std::unexpected(std::move(replayed.error()));
    }
  }
  if (profiles != nullptr) {
    WorkerProfile profile{fresh_profile_name()};
    if (journal) {
      // The name is on disk before the profile exists. If the process dies between the two steps,
      // the next replay still knows which profile to look for.
      auto written = write_appcontainer_journal(*journal, profile.name);
      if (!written) return std::unexpected(std::move(written.error()));
      state.journal = std::move(*written);
    }
    if (auto valid = validate_profile_name(profile.name); !valid) return std::unexpected(std::move(valid.error()));
    if (auto created = profiles->create(profile.name); !created) return std::unexpected(std::move(created.error()));
    // Recorded only after the creation succeeded, so a failed creation doesn't make the cleanup
    // delete a profile this launch never made.
    state.profile = std::move(profile);
  }
  auto grants = containment->grant(*sandbox, *policy);
  if (!grants) return std::unexpected(std::move(grants.error()));
  state.grants = std::move(*grants);

  int requests[2], responses[2];
  if (::pipe2(requests, O_CLOEXEC) != 0) {
    return std::unexpected(containment_os_error("failed to create a private perception worker protocol pipe", errno));
  }
  // Each pair is wrapped at once, so a failure to make the second pipe closes the first. Index 0
  // is the read end: the worker reads requests and writes responses.
  Fd request_read(requests[0]), request_write(requests[1]);
  if (::pipe2(responses, O_CLOEXEC) != 0) {
    return std::unexpected(containment_os_error("failed to create a private perception worker protocol pipe", errno));
  }
  Fd response_read(responses[0]), response_write(responses[1]);

  // Holds borrowed pointers and descriptor numbers only; what they refer to must stay alive until
  // start returns.
  WorkerStart start{*program,         *resolved_arguments, *sandbox,           &settings, &*policy,
                    state.grants.get(), request_read.get(), response_write.get()};
  auto child = containment->start(start);
  if (!child) return std::unexpected(std::move(child.error()));
  // Only the worker holds its ends now, so its exit ends our reads.
  request_read.reset();
  response_write.reset();
  // A second handle on the process, kept in the state so that a cleanup can wait for the exit
  // without the Child object.
  auto watch = child->watch_fd();
  if (!watch) {
    return std::unexpected(containment_error("failed to retain the perception worker process for ACL cleanup",
                                             watch.error().full()));
  }
  state.process = std::move(*watch);
  // The caller's ends of the pipes and the whole state change owner here, which leaves the local
  // state with nothing to release.
  return ContainedWorker(std::move(containment), std::move(*child), std::move(state), settings.synchronous_cleanup,
                         std::move(request_write), std::move(response_read));
}

}  // namespace quv::perception
