/*
 * Runs a headless sway as a private screen in its own folder under the temporary directory, and
 * takes it down again. start_private_screen fills the folder, hands it to an unprivileged user
 * when the service is root, starts sway under a shell wrapper and waits for its Wayland socket.
 * The wrapper's input pipe is the lifeline: when end_private_screen closes it, the wrapper stops
 * sway and deletes the folder. driver_for_screen needs a started screen and gives a driver path
 * that its user can run. remove_stale_screens clears folders whose service process is gone, going
 * by the mark written at the start.
 */
#include "agent/computer/private_screen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <system_error>

#include "base/async.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"

namespace velmoran::agent::computer {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "velmoran_agent::tools::computer";
// start_private_screen names its folders with this and remove_stale_screens searches for it, so
// both must use the same text.
constexpr std::string_view kPrefix = "velmoran-screen-";
constexpr auto kDisplayWait = 5s;
constexpr auto kEndWait = 5s;
// Both waits look again at this interval, which makes about 250 looks in 5 s.
constexpr auto kPoll = 20ms;
// Ignores the usual signals, runs sway, and once its input delivers a line
// or ends stops sway and deletes the folder ($0).
constexpr std::string_view kWrapper =
    "trap : TERM INT HUP; \"$@\" & screen=$!; read -r _; kill \"$screen\" 2>/dev/null; wait \"$screen\"; rm -rf \"$0\"";
// Who made a screen's folder: "<pid> <start time>", for the stale sweep.
constexpr std::string_view kOwnerFile = "owner";

std::string system_text(int error) { return std::strerror(error); }

// Returns nullopt when the folder can't be read as well as when no socket is there yet, so the
// caller just polls again.
std::optional<std::filesystem::path> find_display(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (is_display_name(name)) return it->path();
  }
  return std::nullopt;
}

// The service's environment with the display variables replaced. The old entries are dropped
// first, since a name listed twice leaves it open which value a program sees. WAYLAND_DISPLAY and
// DISPLAY get no new value, so nothing points sway at the service's own desktop.
std::vector<std::string> screen_environment(const std::filesystem::path& dir) {
  std::vector<std::string> env;
  for (auto& entry : proc::current_environment()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == "XDG_RUNTIME_DIR" || name == "SWAYSOCK" || name == "WAYLAND_DISPLAY" || name == "DISPLAY" ||
        name == "WLR_BACKENDS" || name == "WLR_RENDERER" || name == "WLR_LIBINPUT_NO_DEVICES") {
      continue;
    }
    env.push_back(std::move(entry));
  }
  // sway puts its Wayland socket into the runtime folder, which is why find_display can look for
  // it in `dir`.
  env.push_back("XDG_RUNTIME_DIR=" + dir.string());
  env.push_back("SWAYSOCK=" + (dir / "sway.sock").string());
  env.push_back("WLR_BACKENDS=headless");
  env.push_back("WLR_RENDERER=pixman");
  env.push_back("WLR_LIBINPUT_NO_DEVICES=1");
  return env;
}

// The pid alone would not do, because the system hands pids out again; together with the start
// time it names one process. A mark reads like "4242 98765".
std::string owner_mark() {
  const auto started = proc::start_time(::getpid());
  return fmt::format("{} {}\n", ::getpid(), started.value_or(0));
}

// Removes a screen's folder through a descriptor of the temporary folder:
// the screen's user owns what is inside and may have put links there.
void remove_screen_folder(const std::filesystem::path& dir) {
  proc::Fd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  if (auto removed = fs::remove_tree_at(parent.get(), dir.filename().string()); !removed) {
    log::warn(kTarget, "computer: removing " + dir.string() + " failed: " + removed.error().full());
  }
}

// The folders of a new screen, and the folder itself, given to its user.
Result<void> prepare_folder(int folder, const std::optional<platform::UserIds>& user) {
  for (auto name : {kScreenRun, kScreenDriver, kScreenRecording}) {
    if (auto made = owned_folder(folder, name, user); !made) return std::unexpected(std::move(made.error()));
  }
  // The folder itself changes hands last, when its subfolders are already made. Without a user
  // everything stays with the service.
  if (user && ::fchown(folder, user->uid, user->gid) != 0) return fail(system_text(errno));
  return {};
}

}  // namespace

// "wayland-0" and "wayland-12" pass; "wayland-1.lock", the lock file that lies beside a socket,
// does not. The length check is needed because all_of is true for an empty rest, which would let
// "wayland-" through.
bool is_display_name(std::string_view name) {
  constexpr std::string_view kWayland = "wayland-";
  if (!name.starts_with(kWayland) || name.size() == kWayland.size()) return false;
  return std::ranges::all_of(name.substr(kWayland.size()), [](char c) { return c >= '0' && c <= '9'; });
}

// The front part of a command line: the program to run and its arguments are appended after "--",
// which ends setpriv's own options. Clearing the groups matters because a changed uid and gid
// alone would leave the service's supplementary groups in place.
std::vector<std::string> run_as(const platform::UserIds& user) {
  return {"setpriv", fmt::format("--reuid={}", user.uid), fmt::format("--regid={}", user.gid), "--clear-groups",
          "--inh-caps=-all", "--"};
}

// Returns the folder as an open descriptor. The owner is changed through that descriptor and not
// by path, so it is the opened folder that changes hands, whatever its name leads to by then.
Result<proc::Fd> owned_folder(int dir, std::string_view name, const std::optional<platform::UserIds>& user) {
  auto folder = fs::make_folder_beneath(dir, name, 0700);
  if (!folder) return fail(std::string(name) + ": " + system_text(folder.error()));
  if (user && ::fchown(folder->get(), user->uid, user->gid) != 0) {
    return fail(std::string(name) + ": " + system_text(errno));
  }
  return std::move(*folder);
}

// Each folder on the way must grant search permission, and the file itself must be a regular one
// with both read and execute. For /opt/a/tool that means /opt, /opt/a and then the file. A path
// that can't be resolved or looked up counts as not runnable.
bool user_may_run(const std::filesystem::path& path, const platform::UserIds& user) {
  // As in the kernel, the first class that matches decides alone: with mode 0705, a user of the
  // folder's group is turned away although others may enter. Supplementary groups are left out,
  // which agrees with run_as clearing them.
  auto allowed = [&](const struct stat& st, mode_t owner, mode_t group, mode_t other) {
    if (st.st_uid == user.uid) return (st.st_mode & owner) == owner;
    if (st.st_gid == user.gid) return (st.st_mode & group) == group;
    return (st.st_mode & other) == other;
  };
  // The folders that count are those of the file the links lead to.
  std::error_code ec;
  const auto absolute = std::filesystem::canonical(path, ec);
  if (ec) return false;
  std::filesystem::path at = absolute.root_path();
  for (const auto& part : absolute.relative_path().parent_path()) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || !allowed(st, S_IXUSR, S_IXGRP, S_IXOTH)) return false;
  }
  struct stat st {};
  return ::stat(absolute.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         allowed(st, S_IRUSR | S_IXUSR, S_IRGRP | S_IXGRP, S_IROTH | S_IXOTH);
}

namespace {

// `from` as `name` in the open folder `dir`: a hard link where the system
// allows one, else a copy; mode 0755 either way.
Result<void> place_program(const std::filesystem::path& from, int dir, const std::string& name) {
  // A link can't cross file systems, among other limits, so failure here is expected and leads to
  // the copy.
  if (::linkat(AT_FDCWD, from.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  proc::Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return std::unexpected(system_error("read " + from.string(), errno));
  // O_EXCL and O_NOFOLLOW make this fail when the name is already taken, be it by a file or a
  // link, instead of writing into it.
  proc::Fd copy(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!copy) return std::unexpected(system_error("copy " + from.string(), errno));
  for (;;) {
    // With null offsets both descriptors keep their own position, so each round goes on where the
    // last one stopped. One call may copy less than the 1 GiB asked for; 0 means the end of the
    // source.
    const ssize_t n = ::copy_file_range(source.get(), nullptr, copy.get(), nullptr, std::size_t{1} << 30, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("copy " + from.string(), errno));
    }
  }
  // The mode given to openat is narrowed by the umask: under 077 the file would be 0700 and closed
  // to the screen's user.
  if (::fchmod(copy.get(), 0755) != 0) return std::unexpected(system_error("copy " + from.string(), errno));
  return {};
}

}  // namespace

Result<std::filesystem::path> driver_for_screen(const PrivateScreen& screen, const std::filesystem::path& driver) {
  const auto full = driver.parent_path() / std::string(kDriverFullName);
  // Both programs must be runnable where they are, or both are placed in the screen's folder, so
  // they stay side by side. Without a separate user the path is returned unchanged.
  if (!screen.user || (user_may_run(driver, *screen.user) && user_may_run(full, *screen.user))) return driver;
  auto failed = [&](Error error) {
    return std::unexpected(std::move(error).context(
        "the screen's user can't reach " + driver.parent_path().string() +
        " and the driver could not be put where it can; install quv-driver and quv-driver-full in a folder every "
        "user may enter, such as /usr/local/bin"));
  };
  // The service's own folder in the screen's: its user may run what is in
  // it and change nothing there.
  auto bin = fs::make_folder_beneath(screen.folder.get(), kScreenPrograms, 0755);
  if (!bin) return failed(system_error("make " + (screen.dir / kScreenPrograms).string(), bin.error()));
  if (::fchmod(bin->get(), 0755) != 0) return failed(system_error("make " + (screen.dir / kScreenPrograms).string(), errno));
  for (const auto& program : {driver, full}) {
    if (auto placed = place_program(program, bin->get(), program.filename().string()); !placed) {
      return failed(std::move(placed.error()));
    }
  }
  // The folder lies inside the screen's own, so it goes away with the screen and needs no cleanup
  // of its own.
  return screen.dir / kScreenPrograms / driver.filename();
}

asio::awaitable<Result<PrivateScreen>> start_private_screen(const mcp::Runtime& runtime,
                                                            const ScreenSettings& settings, std::string id,
                                                            std::uint32_t width, std::uint32_t height) {
  std::optional<platform::UserIds> user;
  if (::geteuid() == 0) {
    // sway refuses root, and the screen should reach nothing of ours.
    user = platform::user_ids(settings.user);
    // A name that resolves to uid 0 is refused as well, so a root service never starts the screen
    // as root.
    if (!user || user->uid == 0) {
      co_return fail("sway did not start: no unprivileged user \"" + settings.user + "\" to run it as");
    }
  }
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) co_return fail(ec.message());
  // mkdir makes the folder or fails: a path that is there already, a link
  // among them, is never taken over.
  const auto dir = temp / (std::string(kPrefix) + id.substr(0, 8));
  // Only the first 8 characters of the id go into the name, so a second screen whose id begins
  // with the same 8 fails here while the first folder exists.
  if (::mkdir(dir.c_str(), 0700) != 0) co_return fail(system_text(errno));
  proc::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    // Kept before the cleanup, whose own system calls may overwrite errno.
    const int error = errno;
    remove_screen_folder(dir);
    co_return fail(system_text(error));
  }
  // For the steps up to the spawn, when no process uses the folder yet. Once the child runs,
  // end_private_screen does the cleanup.
  auto failed = [&](std::string why) -> Result<PrivateScreen> {
    remove_screen_folder(dir);
    return fail("sway did not start: " + why);
  };

  std::vector<std::string> argv;
  if (user) argv = run_as(*user);
  const auto config = dir / "config";
  // sh takes the first word after the script as $0, so the wrapper finds the folder to delete
  // there, and the words from settings.sway on become the "$@" it runs.
  for (auto word : {std::string("sh"), std::string("-c"), std::string(kWrapper), dir.string(), settings.sway,
                    std::string("--unsupported-gpu"), std::string("-c"), config.string()}) {
    argv.push_back(std::move(word));
  }
  proc::SpawnOptions options;
  options.env = screen_environment(dir);
  // The service keeps the write end. The kernel closes it when the service dies, so the wrapper's
  // read ends then too.
  options.pipe_input = true;

  // Written while the folder is still the service's alone.
  const std::string lines = fmt::format(
      "output * resolution {}x{}\ndefault_border none\nfocus_follows_mouse no\nxwayland disable\nswaybg_command -\n",
      width, height);
  // The system's own text: the model is told why, not which step.
  if (auto written = fs::write_file_atomically(config, lines); !written) co_return failed(written.error().innermost());
  (void)fs::write_file_atomically(dir / kOwnerFile, owner_mark());
  // Has to come after the two files are written: from here on the screen's user owns the folder
  // and could put links under their names.
  if (auto prepared = prepare_folder(folder.get(), user); !prepared) co_return failed(prepared.error().message);
  auto child = proc::Child::spawn(argv, options);
  if (!child) co_return failed(child.error().innermost());
  PrivateScreen screen{std::make_unique<proc::Child>(std::move(*child)), {}, dir, {}, std::move(folder), user};
  screen.input = screen.process->take_input();

  const auto deadline = runtime.clock->now() + kDisplayWait;
  for (;;) {
    // Looked for before the deadline is checked, so a socket that appears during the last sleep
    // still counts.
    if (auto display = find_display(dir)) {
      screen.display = *display;
      co_return screen;
    }
    if (runtime.clock->now() >= deadline) break;
    co_await async::sleep(*runtime.clock, kPoll);
  }
  co_await end_private_screen(runtime, std::move(screen));
  co_return fail("sway did not start");
}

// Takes the screen by value and so ends its use for the caller. A screen without a process only
// has its input closed.
asio::awaitable<void> end_private_screen(const mcp::Runtime& runtime, PrivateScreen screen) {
  // Closing the pipe is the request to stop: the wrapper's read returns, and it ends sway and
  // removes what it can.
  screen.input.reset();
  if (!screen.process) co_return;
  const auto deadline = runtime.clock->now() + kEndWait;
  while (!screen.process->peek_exit()) {
    if (runtime.clock->now() >= deadline) {
      log::warn(kTarget, "computer: the Wayland display " + screen.display.string() + " is slow to end");
      // sway loses a stop that comes while it starts: the group is killed
      // and the folder removed here, so nothing stays behind.
      screen.process->kill_group(SIGKILL);
      auto child = std::move(screen.process);
      auto dir = std::move(screen.dir);
      auto reap = [&] {
        child->wait();
        remove_screen_folder(dir);
      };
      // Waiting for the child and deleting a tree both block, so they run on the blocking
      // executor. The lambda refers to locals of this coroutine, which stay alive because it is
      // awaited here.
      co_await async::run_blocking(runtime.blocking, reap);
      co_return;
    }
    co_await async::sleep(*runtime.clock, kPoll);
  }
  (void)screen.process->try_reap();
  // The wrapper runs as the screen's user and can't delete what the service
  // put there (the programs folder): the rest goes here.
  auto dir = std::move(screen.dir);
  co_await async::run_blocking(runtime.blocking, [&] {
    std::error_code ec;
    // Often the wrapper has already removed everything, and then there is nothing to do.
    // symlink_status doesn't follow a link, so only a real folder at this path is removed.
    if (std::filesystem::symlink_status(dir, ec).type() == std::filesystem::file_type::directory) {
      remove_screen_folder(dir);
    }
  });
}

// The text the model reads about working on this screen. Both picture paths are built from `dir`,
// so the calls and the crop command can be used as they are written.
std::string screen_guide(const std::filesystem::path& dir) {
  const std::string shot = (dir / "screen.png").string();
  const std::string part = (dir / "part.png").string();
  const std::string pieces[] = {
      "A private screen is a Wayland display under sway, a tiling window manager: a window fills the screen, a "
      "second one shares it side by side, and none has a title bar. It takes Wayland apps only: one that needs X11 "
      "doesn't start. Input aimed at a window (`pid`, `window_id`) is refused. So operate it by its pixels:",
      "- See it: `get_desktop_state({})` answers with the screen's picture: pass the image block in its `content` "
      "to `image()`.",
      "- Act on it with `target: {kind: \"desktop\", display_id: \"primary\"}` and the `x`, `y` you read off your "
      "latest picture of the screen (`get_desktop_state`): `click` (`button: \"right\"` for a right click, `count: "
      "2` for a double click), `move_cursor` (to hover), `scroll` (`direction`, `amount`), `drag` (`from_x`, "
      "`from_y`, `to_x`, `to_y`), `type_text` (`text`), `press_key` (`key`, `modifiers`) and `hotkey` (`keys`). "
      "Keys go to the focused window: the one that opened last, or the one you clicked into since. `target` goes "
      "alone: with `scope`, `pid` or `window_id` next to it the call is refused.",
      "- See what it did: take the picture after the action in the same script (it is held a moment for the app to "
      "draw; after something slower, an animation, look again), or in a later message. Not in another tool call of "
      "the same message: those run at the same time, and the picture shows the screen as it was before.",
      "- An action here always answers `effect: \"unverifiable\"`, which says nothing: the picture is the check. A "
      "refused call doesn't throw: its result has `isError: true` and the reason in `content[0].text`.",
      "- A cheaper look: `get_desktop_state({screenshot_out_file: \"" + shot +
          "\"})` writes the picture to that file and answers without it; crop the part you need (with ImageMagick, "
          "if it is installed: `magick " +
          shot + " -crop 400x200+0+600 " + part +
          "`) and read that. `max_image_dimension` answers with a smaller picture, and until your next "
          "`get_desktop_state` `x` and `y` are taken as pixels of that one: read them off the picture of the screen "
          "you took last, never off an earlier, larger one.",
      "- A window: `list_windows({})` has each one's `pid` and `window_id`, `get_window_state` its picture and, "
      "where the app has one (many here don't), its accessibility tree. Once that was called for a window (with "
      "`screenshot_out_file`, to keep its picture out of the answer), `zoom` answers with a region of it as it is "
      "now, as a small picture: `x1`, `y1`, `x2`, `y2` are pixels of that window's own picture, not of the "
      "screen's. A zoom is for reading: don't click by its pixels (`from_zoom` does nothing with this `target`).",
      "- What `describeTool` says of a tool is the driver's text, written for a desktop: where it prefers an "
      "`element_token` to pixels, or names a tool this screen doesn't have (`run_steps`, `get_guide`, "
      "`list_apps`), go by this guide.",
  };
  std::string out;
  for (const auto& piece : pieces) {
    // A line break goes before every piece but the first, so the text doesn't end with one.
    if (!out.empty()) out += '\n';
    out += piece;
  }
  return out;
}

void remove_stale_screens() {
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || it->is_symlink()) continue;
    // Only a mark the service wrote itself: the screen's user may put anything there.
    auto mark = fs::read_owned_file(it->path() / kOwnerFile, ::geteuid(), 64);
    // A folder without a readable mark is left alone; it may belong to a service that is just
    // setting it up.
    if (!mark) continue;
    std::istringstream in(*mark);
    long long pid = 0;
    std::uint64_t started = 0;
    if (!(in >> pid >> started) || pid <= 0) continue;
    // Equal start times mean that the service which made the folder still runs, so its screen is
    // kept. If the process is gone, or the pid now belongs to another one, the times differ and
    // the folder is removed.
    if (proc::start_time(static_cast<pid_t>(pid)) == started) continue;
    remove_screen_folder(it->path());
  }
}

}  // namespace velmoran::agent::computer
