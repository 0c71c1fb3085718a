#pragma once

// The desktop keeps itself current: a worker asks the release feed every
// five minutes, downloads a newer installer into "updates" in the data
// folder, checks its signature by the release key and tells the UI it is
// ready; restarting starts the installer detached and silent, told to wait
// for this process to end.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "desktop/services/channel.hpp"
#include "service/update/release.hpp"

namespace velmoran::desktop::services {

inline constexpr std::string_view kDesktopUpdatesFolder = "updates";

// The updater of the desktop: its installers in "updates", its requests
// named as the desktop's; none when VELMORAN_UPDATE_URL is set but empty.
std::optional<service::update::Updater> desktop_update_store(const std::filesystem::path& data_dir);

// How a download goes, as the UI shows it.
struct UpdateProgress {
  enum class Total : std::uint8_t { not_asked, unknown, known };
  std::string version;
  std::uint64_t received = 0;
  Total total = Total::not_asked;
  std::uint64_t length = 0;  // with a known total
  double rate = 0;           // bytes per second
  friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};
struct UpdateReady {
  std::string version;
  std::filesystem::path installer;
  friend bool operator==(const UpdateReady&, const UpdateReady&) = default;
};
// One message of the update worker: a ready installer, or the progress,
// none clearing it (a check or a download failed).
struct UpdateStatus {
  std::optional<UpdateReady> ready;
  std::optional<UpdateProgress> progress;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};
using UpdateChannel = Channel<UpdateStatus>;

// What the worker keeps from one cycle to the next.
struct UpdateCycle {
  std::optional<std::string> announced;  // the version last sent as ready
  bool failure_logged = false;           // once per run of failures
};

// One check, and the download of a newer release; `clock` times the
// progress reports (at most one a second). Whether the UI still listens.
// Blocking.
bool run_update_cycle(UpdateCycle& cycle, const service::update::Updater& updater, std::span<const std::string> keys,
                      UpdateChannel& channel, time::Clock& clock);

// The worker: a cycle at once, then one 300 s after each, until the
// channel is closed. Dropping the handle stops the cycles to come.
class UpdateWorker {
 public:
  static std::shared_ptr<UpdateWorker> start(service::update::Updater updater, std::vector<std::string> keys,
                                             std::shared_ptr<UpdateChannel> channel);
  ~UpdateWorker();
  struct State;

 private:
  explicit UpdateWorker(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The desktop installer's command line for the process `pid`.
std::vector<std::string> desktop_installer_command(const std::filesystem::path& installer, int pid);
// Starts the installer detached, not waiting for it; the error reads
// "start <installer>: <reason>".
Result<void> run_installer(const std::filesystem::path& installer);

}  // namespace velmoran::desktop::services
