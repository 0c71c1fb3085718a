#pragma once

// A private X11 desktop session for tests: Xvfb on a display it picks
// itself (-displayfd), a session bus of its own, the accessibility bus
// launcher (which starts the AT-SPI registry), openbox, and folders of its
// own for the runtime, configuration and cache. Applications started
// through it have accessibility on. Everything it starts it stops; it
// never signals a process it did not start.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "base/result.hpp"

namespace quv::desktop::testing {

class X11Session {
 public:
  // Starts the whole session, or says which part would not start.
  static velmoran::Result<std::unique_ptr<X11Session>> start(int width = 1280, int height = 800);
  // One session for the whole test process, started on first use; throws
  // when it cannot start.
  static X11Session& shared();
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  // The environment of the session's programs: ours with the display, the
  // buses, the folders and accessibility switched on.
  [[nodiscard]] std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

  // Starts a program in the session; it is stopped with the session. Its
  // standard output and error go to `output` when given.
  velmoran::Result<pid_t> launch(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                                 const std::optional<std::filesystem::path>& output = std::nullopt);
  // Stops one program the session started.
  void stop(pid_t pid);
  // Runs a short command in the session to its end: its standard output.
  velmoran::Result<std::string> run(const std::vector<std::string>& argv, std::chrono::milliseconds limit =
                                                                               std::chrono::seconds(30)) const;

  // The first window the window manager lists for the process (whose
  // title contains `title` when given), waiting up to `limit`.
  std::optional<std::uint64_t> wait_for_window(pid_t pid, const std::string& title = "",
                                               std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Chromium's command line for a window of its own on `url`, with a
  // profile of its own in the session's folder (a launch on a profile in
  // use hands its window to the browser already running it, and exits);
  // without the sandbox only as root.
  [[nodiscard]] std::vector<std::string> chromium_command(const std::string& url) const;

 private:
  X11Session() = default;

  std::filesystem::path folder_;
  std::string display_;
  std::string session_bus_;
  std::vector<velmoran::proc::Child> services_;  // started in order, stopped in reverse
  std::vector<velmoran::proc::Child> programs_;
  mutable std::atomic<unsigned> chromium_profiles_{0};
};

}  // namespace quv::desktop::testing
