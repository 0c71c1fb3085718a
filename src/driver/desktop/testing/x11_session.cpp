/*
 * Builds a private X11 desktop out of child processes: a virtual X server, a session bus, an
 * accessibility bus and a window manager, all keeping their files under one temporary folder.
 * start() brings them up strictly in that order, because each one needs an address the one before
 * it reported. environment() turns the addresses gathered so far into the variables that later
 * services, launched programs and helper commands receive. Helper commands run to completion
 * through run(), while long-lived children stay in services_ or programs_ until stop() or the
 * destructor ends them.
 */
#include "driver/desktop/testing/x11_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/test_tmpdir.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace quv::desktop::testing {

namespace proc = velmoran::proc;
using velmoran::fail;
using velmoran::Result;
using namespace std::chrono_literals;

namespace {

// One line the child writes first (its display, its bus address), waiting
// up to `limit`.
Result<std::string> first_line(int fd, std::chrono::milliseconds limit, const std::string& what) {
  // Reads a byte at a time so that nothing after the newline is taken from the pipe. The line
  // comes back without its newline.
  std::string line;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The deadline is fixed once and the remainder worked out for every byte, so a child that
    // trickles output can't stretch the wait: with a 30 s limit and 12 s gone, poll gets about
    // 18000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return fail(what + " did not start");
    char c = 0;
    if (::read(fd, &c, 1) != 1) return fail(what + " ended before it started");
    if (c == '\n') return line;
    line += c;
  }
}

// Must stay in scope until the spawn calls that were given its descriptor have returned, because
// the destructor closes it.
struct DevNull {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ~DevNull() { ::close(fd); }
};

}  // namespace

// Any early return destroys the half-built session, and its destructor stops whatever is in
// services_ by then. That is why each child is moved into services_ right after it is spawned,
// before anything waits on it or can fail.
Result<std::unique_ptr<X11Session>> X11Session::start(int width, int height) {
  std::unique_ptr<X11Session> s(new X11Session());
  // mkdtemp replaces the X's in place, so the template has to be a writable string, and folder_ is
  // set only once the folder exists.
  std::string folder = (std::filesystem::temp_directory_path() / "quv-x11-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return fail("can't make the session's folder");
  s->folder_ = folder;
  for (const char* sub : {"runtime", "config", "cache", "data", "home"}) {
    std::filesystem::create_directories(s->folder_ / sub);
    // A runtime directory is expected to be open to its owner alone, whatever the umask gave it.
    std::filesystem::permissions(s->folder_ / sub, std::filesystem::perms::owner_all);
  }
  DevNull quiet;

  // With -displayfd the server picks a free display number itself and writes it to descriptor 1,
  // the pipe read below. Sessions running side by side therefore need no agreed numbers.
  proc::SpawnOptions xvfb;
  xvfb.pipe_output = true;
  xvfb.error_fd = quiet.fd;
  // -noreset: a server resets when its last client leaves, which would
  // wipe the root window's properties and refuse clients meanwhile.
  auto server = proc::Child::spawn({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0",
                                    fmt::format("{}x{}x24", width, height), "-nolisten", "tcp", "+extension",
                                    "Composite", "+extension", "RANDR"},
                                   xvfb);
  if (!server) return std::unexpected(server.error());
  proc::Fd display_out = server->take_output();
  s->services_.push_back(std::move(*server));
  auto number = first_line(display_out.get(), 30s, "Xvfb");
  if (!number) return std::unexpected(number.error());
  // The server prints the bare number, so "99" becomes ":99". From here on environment() names a
  // display that accepts clients.
  s->display_ = ":" + *number;

  proc::SpawnOptions bus;
  bus.pipe_output = true;
  bus.error_fd = quiet.fd;
  // session_bus_ is still empty here, so this environment has a DISPLAY but no bus address.
  bus.env = s->environment();
  // A session bus that starts nothing on demand: only the launcher below
  // may own the accessibility bus's name.
  const auto bus_config = s->folder_ / "session-bus.conf";
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the
  // daemon finds a complete file. The bus puts its socket in the session's runtime folder, which
  // goes away with the session.
  std::ofstream(bus_config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><keep_umask/>"
                               "<listen>unix:dir=" << (s->folder_ / "runtime").string() << "</listen>"
                               "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                               "</busconfig>\n";
  // --nofork keeps the daemon as the direct child, so the process in services_ is the one that
  // gets signalled and reaped.
  auto daemon = proc::Child::spawn({"dbus-daemon", "--config-file=" + bus_config.string(), "--nofork",
                                    "--print-address=1"},
                                   bus);
  if (!daemon) return std::unexpected(daemon.error());
  proc::Fd address_out = daemon->take_output();
  s->services_.push_back(std::move(*daemon));
  auto address = first_line(address_out.get(), 30s, "the session bus");
  if (!address) return std::unexpected(address.error());
  // Set before the launcher is spawned, since the launcher and the gdbus calls find the bus
  // through environment().
  s->session_bus_ = *address;

  // The launcher starts the accessibility bus; the bus starts the registry
  // on first use. What the launcher prints is kept for the failure that
  // needs it.
  const auto launcher_log = s->folder_ / "at-spi-bus-launcher.log";
  proc::Fd launcher_out(::open(launcher_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (launcher_out.get() < 0) return fail("can't make the accessibility bus launcher's log");
  proc::SpawnOptions launching;
  launching.output_fd = launcher_out.get();
  launching.env = s->environment();
  auto launcher = proc::Child::spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, launching);
  if (!launcher) return std::unexpected(launcher.error());
  s->services_.push_back(std::move(*launcher));
  // Used only up to the point where openbox joins services_, as growing the container may move its
  // elements. bus_failed holds this reference too, so it must not be called after that.
  const proc::Child& bus_launcher = s->services_.back();
  std::string last_error;
  const auto bus_failed = [&](std::string_view missing) {
    std::ifstream in(launcher_log);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string_view printed = velmoran::text::trim(log);
    const auto ended = bus_launcher.peek_exit();
    return fail(fmt::format("the accessibility bus did not start: {}{}{}; its launcher {}{}", missing,
                            last_error.empty() ? "" : ": ", last_error,
                            ended ? fmt::format("ended with {}", *ended) : std::string("still runs"),
                            printed.empty() ? ", printing nothing" : fmt::format(", printing:\n{}", printed)));
  };
  // Applications find the bus by asking the session bus for it, or by the
  // address on the root window: both must be in place first. The launcher
  // answers the first once its bus runs. The second it writes with a single
  // try at the display, and when that try fails it says nothing and goes on
  // running without it, so the session writes the same address there.
  std::string bus_address;
  velmoran::time::poll_until(
      [&] {
        // Ends the wait early when the launcher has died. bus_address is then still empty, so the
        // check after the loop reports the failure with the exit status.
        if (bus_launcher.peek_exit()) return true;
        auto out = s->run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                           "--method", "org.a11y.Bus.GetAddress"},
                          5s);
        if (!out) {
          last_error = velmoran::text::trim(out.error().message);
          return false;
        }
        // ('unix:path=...,guid=...',)
        const auto open = out->find('\'');
        // Takes what lies between the first and last quote. For ('',) the quotes are at 1 and 2,
        // and 2 > 1 + 1 is false, so an empty address counts as no answer and the poll goes on.
        const auto close = out->rfind('\'');
        if (open != std::string::npos && close > open + 1) bus_address = out->substr(open + 1, close - open - 1);
        return !bus_address.empty();
      },
      30s, 20ms);
  if (bus_address.empty()) return bus_failed("the launcher gave no address on the session bus");
  // Drops the error of an earlier failed gdbus try, which would otherwise show up in a failure
  // about the root window.
  last_error.clear();
  auto shown = s->run({"xprop", "-root", "AT_SPI_BUS"}, 30s);
  // xprop exits with 0 even when the property is absent, so its presence is judged by the " = " it
  // prints before a value. An address the launcher did write is left as it is.
  if (shown && shown->find(" = ") == std::string::npos) {
    shown = s->run({"xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", bus_address}, 30s);
  }
  if (!shown) {
    last_error = velmoran::text::trim(shown.error().message);
    return bus_failed("no AT_SPI_BUS on the root window");
  }

  // openbox runs its startup command once it manages the screen: only
  // windows mapped after that are sure to be managed.
  const auto ready = s->folder_ / "openbox-ready";
  proc::SpawnOptions quiet_child;
  quiet_child.output_fd = quiet.fd;
  quiet_child.env = s->environment();
  auto wm = proc::Child::spawn({"openbox", "--sm-disable", "--startup", "touch " + ready.string()}, quiet_child);
  if (!wm) return std::unexpected(wm.error());
  s->services_.push_back(std::move(*wm));
  // The file appears only when openbox has run its startup command, so a session that is returned
  // has a working window manager.
  if (!velmoran::time::poll_until([&] { return std::filesystem::exists(ready); }, 30s, 20ms)) {
    return fail("openbox did not start on " + s->display_);
  }
  return s;
}

namespace {

// Asks the child's group to end, and makes it end when it will not.
void stop_child(proc::Child& child) {
  // Signals the whole group so that helpers the child started in its group end too. A child gets 5
  // s to leave; after the second signal, wait() reaps it.
  child.kill_group(SIGTERM);
  if (!velmoran::time::poll_until([&] { return child.try_reap().has_value(); }, 5s, 10ms)) {
    child.kill_group();
    child.wait();
  }
}

}  // namespace

// Programs go before the services they are connected to, and both lists are walked backwards:
// openbox, the launcher, the bus, then the X server. The folder is removed only after every
// process that writes there has ended, and the error_code overload keeps a failed removal from
// throwing out of a destructor.
X11Session::~X11Session() {
  for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) stop_child(*it);
  // Last the server, which then removes its socket.
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) stop_child(*it);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

// Inherited variables that could tie a child to the real desktop or switch off its accessibility
// bridge are dropped first, then the session's own values are added. Entries in `extra` are
// appended without replacing anything, so naming a variable set here leaves two entries for it.
std::vector<std::string> X11Session::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env;
  for (auto& entry : proc::current_environment()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "AT_SPI_BUS_ADDRESS" ||
        name == "WAYLAND_DISPLAY" || name.starts_with("XDG_") || name == "HOME" || name == "NO_AT_BRIDGE" ||
        name == "GTK_MODULES") {
      continue;
    }
    env.push_back(std::move(entry));
  }
  const auto at = [&](const char* sub) { return (folder_ / sub).string(); };
  env.push_back("DISPLAY=" + display_);
  if (!session_bus_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session_bus_);
  env.push_back("XDG_RUNTIME_DIR=" + at("runtime"));
  env.push_back("XDG_CONFIG_HOME=" + at("config"));
  env.push_back("XDG_CACHE_HOME=" + at("cache"));
  env.push_back("XDG_DATA_HOME=" + at("data"));
  env.push_back("HOME=" + at("home"));
  env.push_back("GTK_MODULES=gail:atk-bridge");
  env.push_back("ACCESSIBILITY_ENABLED=1");
  env.push_back("GDK_BACKEND=x11");
  env.push_back("GSETTINGS_BACKEND=memory");
  // A browser the session stops leaves its singleton folder here, not in /tmp.
  env = velmoran::test_support::with_own_tmpdir(std::move(env), folder_);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Started on first use and kept until the program exits. When starting throws, the static stays
// uninitialised and the next call tries again.
X11Session& X11Session::shared() {
  static std::unique_ptr<X11Session> s = [] {
    auto started = start();
    if (!started) throw std::runtime_error(started.error().full());
    return std::move(*started);
  }();
  return *s;
}

// The session keeps the child and the caller gets only its pid, which stop() and wait_for_window()
// accept. Without `output` the program's output is discarded; with it, an existing file is
// truncated first.
Result<pid_t> X11Session::launch(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                                 const std::optional<std::filesystem::path>& output) {
  DevNull quiet;
  proc::SpawnOptions options;
  options.output_fd = quiet.fd;
  proc::Fd written;
  if (output) {
    written = proc::Fd(::open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (written.get() < 0) return velmoran::fail(fmt::format("cannot create {}", output->string()));
    options.output_fd = written.get();
  }
  options.env = environment(extra_env);
  auto child = proc::Child::spawn(argv, options);
  if (!child) return std::unexpected(child.error());
  const pid_t pid = child->pid();
  programs_.push_back(std::move(*child));
  return pid;
}

// A pid that launch() did not return, or one already stopped, is ignored. Erasing invalidates the
// iterator, hence the immediate return.
void X11Session::stop(pid_t pid) {
  for (auto it = programs_.begin(); it != programs_.end(); ++it) {
    if (it->pid() != pid) continue;
    stop_child(*it);
    programs_.erase(it);
    return;
  }
}

// A non-zero exit counts as a failure and carries the command's error output, so callers get text
// only from commands that succeeded.
Result<std::string> X11Session::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
  proc::SpawnOptions options;
  options.env = environment();
  options.pipe_output = true;
  options.pipe_error = true;
  auto done = proc::run_capture(argv, limit, options);
  if (!done) return std::unexpected(done.error());
  if (done->exit_code != 0) {
    return fail(fmt::format("{} exited with {}: {}", argv.front(), done->exit_code, done->error));
  }
  return std::move(done->output);
}

// Polls until a window of exactly this pid is listed, and gives none at the limit. A failed wmctrl
// call counts as "not yet" and is retried. Windows that don't publish their pid can't match.
std::optional<std::uint64_t> X11Session::wait_for_window(pid_t pid, const std::string& title,
                                                         std::chrono::milliseconds limit) const {
  std::optional<std::uint64_t> found;
  velmoran::time::poll_until(
      [&] {
        auto listing = run({"wmctrl", "-lp"}, 5s);
        if (!listing) return false;
        std::istringstream lines(*listing);
        std::string line;
        while (std::getline(lines, line)) {
          std::istringstream words(line);
          std::string id, desktop;
          pid_t owner = 0;
          // A row looks like "0x01200003  0 4321 host Title". The desktop is read as text and
          // ignored, and the title is searched for in the whole row, so part of a title is enough.
          if (!(words >> id >> desktop >> owner) || owner != pid) continue;
          if (!title.empty() && line.find(title) == std::string::npos) continue;
          // Base 16 accepts the 0x prefix: "0x01200003" gives 18874371.
          found = std::stoull(id, nullptr, 16);
          return true;
        }
        return false;
      },
      limit, 50ms);
  return found;
}

// Only builds the command line; launch() starts it. The counter gives every call a new profile
// folder (chromium-1, chromium-2), because a second browser on the same profile would hand its
// page to the running one and exit, leaving no window under its own pid.
std::vector<std::string> X11Session::chromium_command(const std::string& url) const {
  std::vector<std::string> argv{"chromium",
                                "--user-data-dir=" + (folder_ / ("chromium-" + std::to_string(++chromium_profiles_))).string(),
                                "--force-renderer-accessibility",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-gpu",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--password-store=basic",
                                "--window-size=900,700",
                                "--window-position=40,40"};
  // Chromium refuses to start as root with its sandbox on, as happens in containers.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back(url);
  return argv;
}

}  // namespace quv::desktop::testing
