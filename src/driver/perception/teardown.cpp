/*
 * Ends a contained worker and gives back what was lent to it: folder access, profile, journal and
 * lease, in that order. What is still owed is kept in an AclCleanupState, from which a cleanup
 * pass strikes each part once it is returned, so a failed pass can be repeated and goes on where
 * it stopped. A pass must not run before the worker's exit is confirmed. The exit wait makes one
 * pass itself; teardown makes one too and leaves the rest to a retrying loop, on the caller's
 * thread or a detached one. When that loop gives up, the process is ended and the journal stays
 * for recovery.
 */
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

#include "base/log.hpp"
#include "base/threads.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/perception/containment.hpp"

namespace quv::perception {

namespace asio = boost::asio;
using velmoran::proc::Fd;

namespace {

// Shared by the profile release, the exit wait and the cleanup loop, each with a count of its own.
constexpr int kAttempts = 3;

// Whether the pidfd became readable (the process ended) within `limit`
// milliseconds (-1: no limit); an errno when the wait itself failed, a
// descriptor that is no pidfd included: poll reports that as ready.
std::expected<bool, int> wait_pidfd(int pidfd, int limit) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    int ready = ::poll(&p, 1, limit);
    if (ready > 0 && (p.revents & POLLNVAL)) return std::unexpected(EBADF);
    // Zero means that the limit ran out with the process still running, which is an answer and not
    // an error.
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Once the flag is set, later steps skip the wait, so the pidfd can be closed here.
void confirm_exit(AclCleanupState& state) {
  state.exit_confirmed = true;
  state.process.reset();
}

// 100 ms, then doubling, at most 5 s.
std::chrono::milliseconds back_off(int failures) {
  // Expects a count from 1, as 0 would shift by a negative number. The first failure gives 100 ms,
  // the second 200; the cap would apply from the seventh, at 6400. With three attempts the callers
  // use the first two values.
  return std::min(std::chrono::milliseconds(100) * (1 << (failures - 1)), std::chrono::milliseconds(5000));
}

}  // namespace

// The flag is set after the store has agreed, so a refused deletion can be tried again and a
// finished one is not repeated.
ParseResult<void> delete_worker_profile(ProfileStore& profiles, WorkerProfile& profile) {
  if (profile.deleted) return {};
  if (auto removed = profiles.remove(profile.name); !removed) return removed;
  profile.deleted = true;
  return {};
}

void release_worker_profile(Containment& containment, ProfileStore& profiles, WorkerProfile& profile) {
  std::optional<VisualParseError> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto deleted = delete_worker_profile(profiles, profile);
    if (deleted) break;
    last = deleted.error();
    // Each failed try waits, the last one too: a profile that cannot go holds
    // the release for about 300 ms.
    velmoran::time::wait_blocking(containment.clock(), std::chrono::milliseconds(100));
  }
  // An error from an earlier try stays in `last` even when a later one succeeds, so the flag
  // decides whether there is something to warn about.
  if (last && !profile.deleted) {
    velmoran::log::warn(containment.log_target(), "failed to delete perception worker AppContainer profile during drop",
                        {{"error", error_text(*last)}});
  }
}

// The order matters: the journal outlives the profile it names, so that a crash in between can
// still be recovered, and the lease goes last, so that no other holder starts while something is
// outstanding. An early return leaves the failed part and those after it in the state.
ParseResult<void> clean_up_worker_authority(AclCleanupState& state) {
  if (state.grants) {
    if (auto revoked = state.grants->revoke(); !revoked) return revoked;
    state.grants.reset();
  }
  if (state.profile) {
    // A containment without a profile store has nothing to delete, and the entry is simply
    // dropped.
    if (ProfileStore* store = state.containment ? state.containment->profiles() : nullptr) {
      if (auto deleted = delete_worker_profile(*store, *state.profile); !deleted) return deleted;
    }
    state.profile.reset();
  }
  if (state.journal && !state.journal->removal_committed) {
    const auto& path = state.journal->path;
    const bool committed = journal_state_exists(path);
    const bool cleared = journal_state_exists(cleared_journal_path(path));
    if (!committed && !cleared) {
      return std::unexpected(containment_error("the perception AppContainer recovery journal disappeared before cleanup"));
    }
    if (committed && cleared) {
      return std::unexpected(containment_error("multiple perception AppContainer recovery journal states exist"));
    }
    if (committed) {
      // Retiring takes two steps, first the move to the cleared name, then the removal. If the
      // second fails, the next pass finds just the cleared file and goes straight to removing it.
      if (auto moved = commit_journal_removal(path, path); !moved) return moved;
    }
    if (auto removed = remove_cleared_journal(path); !removed) return removed;
    state.journal->removal_committed = true;
  }
  state.journal.reset();
  state.lease.reset();
  return {};
}

// Two loops with separate failure counts: first the exit, then the release. False means that the
// state still holds what could not be given back. The first failure in a loop is logged, the later
// ones are not.
bool teardown_perception_worker(AclCleanupState& state) {
  Containment& containment = *state.containment;
  for (int failures = 0; !state.exit_confirmed;) {
    // Without a process there is nothing to wait for and the exit counts as confirmed. Otherwise
    // the wait has no time limit, so a running worker holds this thread.
    auto ended = state.process ? wait_pidfd(state.process.get(), -1) : std::expected<bool, int>(true);
    if (ended && *ended) {
      confirm_exit(state);
      break;
    }
    ++failures;
    if (failures == 1) {
      velmoran::log::warn(containment.log_target(), "failed to wait for perception worker cleanup; retrying",
                          {{"error", os_error_detail(ended ? 0 : ended.error())}});
    }
    if (failures == kAttempts) return false;
    velmoran::time::wait_blocking(containment.clock(), back_off(failures));
  }
  for (int failures = 0;;) {
    // Checked before the first pass too, so a state with nothing left returns without touching the
    // containment.
    if (state.fully_released()) return true;
    auto pass = clean_up_worker_authority(state);
    if (pass) continue;
    ++failures;
    if (failures == 1) {
      velmoran::log::warn(containment.log_target(), "failed to clean up perception worker authority; retrying",
                          {{"error", error_text(pass.error())}});
    }
    if (failures == kAttempts) return false;
    velmoran::time::wait_blocking(containment.clock(), back_off(failures));
  }
}

void abort_unfinished_teardown(Containment& containment) {
  // The lease file and the journal stay: the next holder's replay recovers.
  velmoran::log::error(containment.log_target(),
                       "cannot safely finish perception worker teardown; aborting so durable profile recovery runs "
                       "before the next lifecycle operation");
  // Should this return, the _exit below ends the process without running destructors, which could
  // start the failed cleanup again.
  containment.fail_fast();
  ::_exit(7);
}

void tear_down_contained_worker(ContainedWorker& worker) {
  // Makes a second call harmless, since the kill and the cleanup must happen once.
  if (worker.torn_down_) return;
  worker.torn_down_ = true;
  velmoran::proc::Child& process = *worker.process_;
  // bubblewrap's inner process misses its parent-death signal when the
  // outer one dies during its set-up, and runs on in a session of its own:
  // it is killed with the outer one.
  process.kill_with_children();
  process.kill_group(SIGKILL);
  if (!worker.cleanup_) return;
  // Moved out first, so that from here on this function alone answers for the cleanup and the
  // worker holds none.
  AclCleanupState state = std::move(*worker.cleanup_);
  worker.cleanup_.reset();
  if (!state.exit_confirmed && state.process) {
    // Only a thread of its own may wait here: the reaper, or the caller
    // that asked for synchronous cleanup on its dedicated thread.
    auto ended = wait_pidfd(state.process.get(), worker.synchronous_cleanup_ ? 5000 : 0);
    if (!ended) {
      velmoran::log::warn(worker.containment_->log_target(), "failed to confirm perception worker exit during cleanup",
                          {{"error", os_error_detail(ended.error())}});
    } else if (*ended) {
      confirm_exit(state);
    }
  }
  // Tried at once because it mostly spares the retry loop. If the exit is unconfirmed or the pass
  // fails, the state goes on below with whatever is left.
  if (state.exit_confirmed) {
    auto pass = clean_up_worker_authority(state);
    if (pass) return;
    velmoran::log::warn(worker.containment_->log_target(), "failed to clean up perception worker authority; retrying",
                        {{"error", error_text(pass.error())}});
  }
  if (worker.synchronous_cleanup_) {
    if (!teardown_perception_worker(state)) abort_unfinished_teardown(*worker.containment_);
    return;
  }
  // Shared, as the thread may outlive this call and the worker. The lambda holds the containment
  // for the same reason.
  auto slot = std::make_shared<ReaperSlot>();
  slot->state = std::move(state);
  std::shared_ptr<Containment> containment = worker.containment_;
  auto started = velmoran::threads::start_detached("quv-perception-acl-reaper",
                                                   [slot, containment] { run_acl_reaper(*slot, *containment); });
  // Without the thread nobody would finish the release, so this ends like a teardown that gave up.
  if (!started) abort_unfinished_teardown(*containment);
}

void run_acl_reaper(ReaperSlot& slot, Containment& containment) {
  std::optional<AclCleanupState> taken;
  {
    std::lock_guard lock(slot.mutex);
    taken = std::move(slot.state);
    // A moved-from optional still counts as filled, so it is emptied explicitly. The lock is
    // dropped before the long wait.
    slot.state.reset();
  }
  // The slot is filled before the thread starts.
  if (!taken) contract::contract_stop("perception ACL cleanup state is available");
  if (!teardown_perception_worker(*taken)) abort_unfinished_teardown(containment);
}

asio::awaitable<ParseResult<WorkerExitOutcome>> wait_worker_exit(ContainedWorker& worker) {
  auto watch = worker.process().watch_fd();
  if (!watch) co_return std::unexpected(parse_error(Code::worker_crashed, watch.error().full()));
  // release() hands the descriptor over to the stream, which closes it, so it has one owner.
  asio::posix::stream_descriptor ended(co_await asio::this_coro::executor, watch->release());
  // Looked at before waiting, so a worker that has already ended is answered without a suspension.
  // The loop goes back to waiting if the descriptor is ready but no code is there yet.
  std::optional<int> code = worker.process().peek_exit();
  while (!code) {
    auto [ec] = co_await ended.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(parse_error(Code::worker_crashed, ec.message(), false, os_error_detail(ec.value())));
    code = worker.process().peek_exit();
  }
  WorkerExitOutcome outcome = worker.containment().classify_exit(static_cast<std::uint32_t>(*code));
  auto& cleanup = worker.cleanup();
  if (cleanup) {
    // The exit code is known, so the pass may run, and a later teardown need not wait again.
    confirm_exit(*cleanup);
    auto pass = clean_up_worker_authority(*cleanup);
    // The cleanup stays with the worker on a failure, so its teardown can finish the rest. The
    // caller gets the cleanup's error in place of the exit outcome.
    if (!pass) co_return std::unexpected(std::move(pass.error()));
    if (cleanup->fully_released()) cleanup.reset();
  }
  co_return outcome;
}

}  // namespace quv::perception
