#pragma once

// A private screen: a headless sway of one thread's own, in a folder of its
// own under the system's temporary folder, wrapped in a shell that ends
// sway and deletes the folder once its standard input closes (also when the
// service itself ends). It never runs as root: a service that is root runs
// it, and the driver that operates it, as an unprivileged user, who owns the
// folder and everything the screen writes. The service then reaches into it
// only through descriptors, never by a path that user could bend.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/mcp/client.hpp"
#include "base/platform.hpp"
#include "base/proc.hpp"
#include "base/result.hpp"

namespace velmoran::agent::computer {

struct ScreenSettings {
  std::string sway = "sway";     // the program, a path or a name on PATH
  std::string user = "nobody";   // who runs it when the service is root
};

struct PrivateScreen {
  std::unique_ptr<proc::Child> process;
  proc::Fd input;  // closing it ends the screen
  std::filesystem::path dir;
  std::filesystem::path display;  // the Wayland socket in `dir`
  proc::Fd folder;                // `dir`, opened when it was made
  std::optional<platform::UserIds> user;  // who runs the screen, when not the service's user
};

// The folders in a screen's own: the driver's runtime folder, its home, and
// the recording of its actions.
inline constexpr std::string_view kScreenRun = "run";
inline constexpr std::string_view kScreenDriver = "driver";
inline constexpr std::string_view kScreenRecording = "recording";
// The service's copies of the driver, when the screen's user can't reach
// the installed one.
inline constexpr std::string_view kScreenPrograms = "programs";
// The driver's full program, beside `quv-driver`.
inline constexpr std::string_view kDriverFullName = "quv-driver-full";

// "wayland-" followed by decimal digits only.
bool is_display_name(std::string_view name);

// The words that start a program as `user`: no supplementary groups, no
// capabilities to inherit.
std::vector<std::string> run_as(const platform::UserIds& user);

// The folder `name` below the open folder `dir`, made 0700 unless it is
// there and opened without following a link; with a user, given to them.
Result<proc::Fd> owned_folder(int dir, std::string_view name, const std::optional<platform::UserIds>& user);

// Whether `user` may run the program at `path`: enter every folder on the
// way, read and run the file itself, by the modes alone.
bool user_may_run(const std::filesystem::path& path, const platform::UserIds& user);

// The driver the screen's user can start: `driver` itself when that user
// may run it and the full driver beside it, else links to both (copies
// where no link can be made) in a folder of the screen's own, which goes
// with the screen. A checkout in a folder only its owner may enter, as
// root's home is, thus works as it is. Blocking.
Result<std::filesystem::path> driver_for_screen(const PrivateScreen& screen, const std::filesystem::path& driver);

// `id` names the folder ("velmoran-screen-" and its first 8 characters).
boost::asio::awaitable<Result<PrivateScreen>> start_private_screen(const mcp::Runtime& runtime,
                                                                   const ScreenSettings& settings,
                                                                   std::string id, std::uint32_t width,
                                                                   std::uint32_t height);

// Closes the screen's input and waits at most 5 seconds for it to end.
boost::asio::awaitable<void> end_private_screen(const mcp::Runtime& runtime, PrivateScreen screen);

// The model's guide to a private screen.
std::string screen_guide(const std::filesystem::path& dir);

// Deletes the folders of screens whose service is no longer running (one
// that crashed); a live service's screens stay.
void remove_stale_screens();

}  // namespace velmoran::agent::computer
