#pragma once

// One desktop per data folder: a second launch hands its request (its data
// folder and the path it was asked to open) to the running desktop over a
// loopback port that desktop keeps in `desktop.port`, and exits. The
// running desktop answers "ok" only to a peer of its own user and its own
// data folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/result.hpp"
#include "desktop/services/channel.hpp"

namespace velmoran::desktop::services::instance {

struct Launch {
  std::string data_dir;
  std::optional<std::string> open;
  friend bool operator==(const Launch&, const Launch&) = default;
};

// The one line a launch sends: {"data_dir":…,"open":…} and a line feed.
std::string launch_line(const Launch& launch);

// A received line: an object (keys in any order, others skipped, "data_dir"
// required, neither given twice) or the array of the two values; only
// white space may follow.
Result<Launch> read_launch(std::string_view line);

// True when the desktop running on `data_dir` took the launch; any failure
// (no port file, nobody listening within 500 ms, no answer within 2 s, "no")
// is false.
bool hand_over_to_running_desktop(const std::filesystem::path& data_dir, const std::optional<std::string>& open);

// This process's hold on `data_dir` as its one desktop, to keep while it
// runs; none when the desktop that holds it took the launch. The hold is
// taken before any hand-over is tried, so of two launches at once one is
// the desktop and the other waits for its port. Fails when the hold cannot
// be taken, or when its holder takes no launch within 10 s.
Result<std::optional<fs::FileLock>> claim_or_hand_over(const std::filesystem::path& data_dir,
                                                       const std::optional<std::string>& open);

// Whether a desktop holds `data_dir` now. Makes no file.
bool desktop_runs_on(const std::filesystem::path& data_dir);

// The descriptor on which the command-line tool that started this desktop
// waits for the word that the window is open, taken out of the environment
// so that nothing this desktop starts inherits it; none when the desktop
// was started otherwise.
proc::Fd take_open_reporter();
// Gives that word, once.
void report_window_open(proc::Fd& reporter);

// The launches handed over from now on, in arrival order; none when this
// desktop cannot listen (it runs on without hand-over). Fails only when the
// listener's thread cannot start.
Result<std::shared_ptr<Channel<Launch>>> listen_for_launches(const std::filesystem::path& data_dir);

}  // namespace velmoran::desktop::services::instance
