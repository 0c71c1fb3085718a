/*
 * Runs the desktop's update checks on a thread of their own and reports them through a channel.
 * run_update_cycle makes one pass: ask the feed, download if needed, send the outcome.
 * download_update repeats it through the clock until a cycle returns false. UpdateCycle carries
 * what one pass must know of the last, namely the version announced and whether a failure was
 * already logged. Queued work holds only weak pointers to the worker's state, so it does nothing
 * once that state is gone.
 */
#include "desktop/services/update.hpp"

#include <unistd.h>

#include <chrono>

#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "base/loops.hpp"
#include "base/proc.hpp"
#include "service/update/install.hpp"

namespace velmoran::desktop::services {
namespace {

namespace update = service::update;
constexpr std::string_view kTarget = "velmoran_desktop::update";
constexpr auto kCycleGap = std::chrono::seconds(300);
constexpr auto kReportGap = std::chrono::seconds(1);

// Converted to fractional seconds, so that 1.4 s does not become 1 in a rate.
double seconds(time::Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

// The download's reports: at most one a second, each with the rate since
// the one before, and one more at its end.
class Reporter {
 public:
  Reporter(UpdateChannel& channel, time::Clock& clock, std::string version)
      : channel_(channel), clock_(clock), started_(clock.now()), last_(started_) {
    progress_.version = std::move(version);
  }
  // `received` is the running total, not the size of this piece. The fields are updated before the
  // gap is checked, so finish has the latest numbers even when this piece is not reported.
  void piece(std::uint64_t received, std::optional<std::uint64_t> length) {
    progress_.received = received;
    progress_.total = length ? UpdateProgress::Total::known : UpdateProgress::Total::unknown;
    progress_.length = length.value_or(0);
    const auto now = clock_.now();
    if (now - last_ < kReportGap) return;
    // The gap is at least a second here, so the division is sound: 100'000 bytes more after 1.4 s
    // give about 71'429 a second.
    progress_.rate = static_cast<double>(received - at_last_) / seconds(now - last_);
    last_ = now;
    at_last_ = received;
    reported_ = true;
    (void)channel_.send(UpdateStatus{std::nullopt, progress_});
  }
  // Sends the last numbers regardless of the gap. If piece has reported, the rate stays the one
  // last measured; otherwise it is taken over the whole download, or is 0 if the clock has not
  // moved.
  void finish() {
    if (progress_.total == UpdateProgress::Total::not_asked) return;  // a kept copy: nothing came
    if (!reported_) {
      const double elapsed = seconds(clock_.now() - started_);
      progress_.rate = elapsed > 0 ? static_cast<double>(progress_.received) / elapsed : 0;
    }
    (void)channel_.send(UpdateStatus{std::nullopt, progress_});
  }

 private:
  UpdateChannel& channel_;
  time::Clock& clock_;
  UpdateProgress progress_;
  // The order matters: last_ is initialised from started_, and members are initialised as
  // declared.
  time::Clock::Instant started_, last_;
  std::uint64_t at_last_ = 0;
  bool reported_ = false;
};

}  // namespace

std::optional<update::Updater> desktop_update_store(const std::filesystem::path& data_dir) {
  return update::new_updater(data_dir, kDesktopUpdatesFolder, update::user_agent(false));
}

bool run_update_cycle(UpdateCycle& cycle, const update::Updater& updater, std::span<const std::string> keys,
                      UpdateChannel& channel, time::Clock& clock) {
  // The empty status clears any progress shown. Returning true keeps the cycles going, so a
  // failure is tried again at the next one.
  const auto failed = [&](const Error& error) {
    (void)channel.send(UpdateStatus{});
    if (!cycle.failure_logged) log::warn(kTarget, "update check: " + error.full());
    cycle.failure_logged = true;
    return true;
  };
  auto release = update::check_release(updater);
  if (!release) return failed(release.error());
  // The feed answered and has nothing newer. That ends a run of failures, so the next failure is
  // logged again.
  if (!*release) {
    cycle.failure_logged = false;
    return true;
  }
  const update::Release& offered = **release;
  // An announced version is skipped only while its installer is still on disk; if it was deleted,
  // it is fetched and announced again.
  if (cycle.announced == offered.version) {
    auto kept = update::installer_path(updater, offered);
    if (!kept) return failed(kept.error());
    // With an error code, exists does not throw; if it cannot tell, it returns false and the
    // download goes ahead.
    std::error_code ec;
    if (std::filesystem::exists(*kept, ec)) {
      cycle.failure_logged = false;
      return true;
    }
  }
  (void)channel.send(UpdateStatus{std::nullopt, UpdateProgress{offered.version}});
  // Made just before the fetch, because its start time is the base of the first rate.
  Reporter reporter(channel, clock, offered.version);
  auto installer = update::fetch_installer(updater, offered, keys, update::release_arch(),
                                           [&](std::uint64_t received, std::optional<std::uint64_t> length) {
                                             reporter.piece(received, length);
                                           });
  if (!installer) return failed(installer.error());
  // Before the ready message, which has to be the last one of a successful cycle. The failure path
  // above skips it and ends with the clearing status.
  reporter.finish();
  cycle.failure_logged = false;
  // The version is noted as announced only once the message was accepted.
  if (!channel.send(UpdateStatus{UpdateReady{offered.version, *installer}, std::nullopt})) return false;
  cycle.announced = offered.version;
  return true;
}

// Touched only on the pool's one thread, after start.
struct UpdateWorker::State {
  // start fills the first three members by position, so their order has to match its arguments.
  update::Updater updater;
  std::vector<std::string> keys;
  std::shared_ptr<UpdateChannel> channel;
  // Its one thread blocks on the feed and the disk, never on a loop of others.
  async::WorkerPool pool{1};
  // Built on the pool's executor, so the pool has to be declared before it.
  std::shared_ptr<time::Clock> clock = time::steady_clock(pool.executor());
  UpdateCycle cycle;
  // The handle of the pending timer, replaced after each cycle.
  std::shared_ptr<void> next;
};

namespace {

// The worker's body: a cycle, then the next 300 s on, until the UI stops listening.
void download_update(const std::shared_ptr<UpdateWorker::State>& state) {
  // Returning here sets no timer, which ends the chain.
  if (!run_update_cycle(state->cycle, state->updater, state->keys, *state->channel, *state->clock)) return;
  std::weak_ptr<UpdateWorker::State> weak = state;
  // The gap runs from the end of a cycle, so a long download moves the next check back and two
  // cycles never overlap.
  state->next = state->clock->call_after(kCycleGap, [weak] {
    if (auto alive = weak.lock()) download_update(alive);
  });
}

}  // namespace

std::shared_ptr<UpdateWorker> UpdateWorker::start(update::Updater updater, std::vector<std::string> keys,
                                                   std::shared_ptr<UpdateChannel> channel) {
  auto state = std::make_shared<State>(std::move(updater), std::move(keys), std::move(channel));
  // Posted, so start returns at once and the first cycle blocks the pool's thread, not the
  // caller's.
  boost::asio::post(state->pool.executor(), [weak = std::weak_ptr<State>(state)] {
    if (auto alive = weak.lock()) download_update(alive);
  });
  return std::shared_ptr<UpdateWorker>(new UpdateWorker(std::move(state)));
}

UpdateWorker::~UpdateWorker() {
  // A cycle under way ends on its own; none follows it.
  if (state_) state_->channel->close();
}

std::vector<std::string> desktop_installer_command(const std::filesystem::path& installer, int pid) {
  // One element per argument, with no quotes added around the path.
  return {installer.string(), "/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/UPDATE", "/WAITPID=" + std::to_string(pid)};
}

Result<void> run_installer(const std::filesystem::path& installer) {
  auto started = proc::spawn_detached(desktop_installer_command(installer, static_cast<int>(::getpid())));
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

}  // namespace velmoran::desktop::services
