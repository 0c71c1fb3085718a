// The desktop program as a user starts it: on an X server of its own, read
// through AT-SPI as assistive technology reads it, beside a second real
// service as its remote host.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "base/version.hpp"
#include "service_harness.hpp"
#include "base/test_paths.hpp"

namespace velmoran::e2e {
namespace {

using namespace std::chrono_literals;

std::filesystem::path desktop_bin() { return bin_dir() / "velmoran_desktop"; }
// The probe runs from the source tree, while `desktop_bin` comes from the folder that
// VELMORAN_BIN_DIR names and throws when that is unset.
std::string probe() { return ::velmoran::test_support::source_dir() + "/src/ui/testing/atspi_probe.py"; }

// Xvfb on a display it picks, until dropped.
class XServer {
 public:
  // Xvfb takes a free display and, because of `-displayfd 1`, writes its number and a newline to
  // standard output once it listens. Reading that line therefore also waits until clients can
  // connect. If the constructor throws, ~XServer does not run, and dropping `xvfb_` is what ends
  // the child.
  XServer() {
    proc::SpawnOptions options;
    options.pipe_output = true;
    options.pipe_error = true;
    auto xvfb = proc::Child::spawn({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                   options);
    if (!xvfb) throw std::runtime_error(xvfb.error().full());
    xvfb_.emplace(std::move(*xvfb));
    output_ = xvfb_->take_output();
    std::string digits;
    // One byte a turn, up to the newline. The 10 seconds are for each byte, not for the whole
    // line; a timeout, or the end of the output because Xvfb exited, throws.
    for (char c; digits.empty() || digits.back() != '\n';) {
      pollfd p{output_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0 || ::read(output_.get(), &c, 1) != 1) throw std::runtime_error("Xvfb did not start");
      digits += c;
    }
    // "99\n" becomes ":99", the form DISPLAY takes.
    display_ = ":" + digits.substr(0, digits.size() - 1);
  }
  // Waits after the signal, so Xvfb is gone before the next test goes on.
  ~XServer() {
    xvfb_->kill_group(SIGTERM);
    xvfb_->wait();
  }
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  std::optional<proc::Child> xvfb_;
  proc::Fd output_;
  std::string display_;
};

// A project and a named thread made on the host at `url` by a WebSocket
// client; the thread's id.
std::string make_thread(const std::string& url, const std::string& key, const std::string& folder,
                        const std::string& name) {
  // `send` counts up before it writes, so add_project is request 1 and create_thread is request 2.
  // The second needs the project id from the first one's reply, and messages that reply to neither
  // are passed over. Closing the socket lets node end with status 0. An empty key sends no
  // authorization header.
  const std::string script = R"(
const [url, key, folder, name] = process.argv.slice(1);
const WebSocket = require("ws");
const ws = new WebSocket(url, key ? { headers: { authorization: "Bearer " + key } } : {});
let id = 0;
const send = (m) => ws.send(JSON.stringify({ ...m, id: ++id }));
ws.on("error", (e) => { console.error(String(e)); process.exit(1); });
ws.on("open", () => send({ type: "add_project", path: folder }));
ws.on("message", (data) => {
  const m = JSON.parse(data);
  if (m.reply_to === 1) send({ type: "create_thread", project_id: m.project.id, name });
  if (m.reply_to === 2) { console.log(m.thread.id); ws.close(); }
});)";
  // With `-e` the script has no folder of its own, so NODE_PATH is what leads `require("ws")` to
  // the peers' modules.
  auto ran = run({"node", "-e", script, url, key, folder, name},
                 {{"NODE_PATH", ::velmoran::test_support::source_dir() + "/tests/peers/node_modules"}});
  // A failure comes back as text starting with "failed", not as an exception; callers have to
  // check for that prefix.
  return ran.status == 0 ? ran.out.substr(0, ran.out.find('\n')) : "failed: " + ran.err;
}

// A host's service on its own folders and port, with a public listener that
// wants a key.
struct Remote {
  // The members below are already initialized here, so the folders and both ports exist. The key
  // is made by the service program itself on the same folders, run to its end before the service
  // starts; the first line it prints is the key.
  Remote() {
    write_file(box.config() / "service.toml",
               "[public]\nlisten = \"127.0.0.1:" + std::to_string(public_port) + "\"\n");
    auto added = run(box.argv({"key", "add", "desktop"}), box.env());
    key = added.out.substr(0, added.out.find('\n'));
    start();
  }
  void start() {
    service.emplace(box.argv(), box.env({{"VELMORAN_PORT", std::to_string(port)}}));
    // Waits for the public listener, not the one on `port`, since `url()` points clients at the
    // public one.
    if (!service->wait_for("listening on ws://127.0.0.1:" + std::to_string(public_port))) {
      throw std::runtime_error("the remote did not start: " + service->err());
    }
  }
  // Needs a running service. The folders and ports stay, so afterwards `url()` names an address
  // where this service no longer answers.
  void stop() {
    service->signal(SIGTERM);
    service->wait();
    service.reset();
  }
  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(public_port) + "/ws"; }
  Sandbox box;
  int port = free_port();
  int public_port = free_port();
  std::string key;
  // Declared after `box`, so it is destroyed first: the process is killed before its folders are
  // removed.
  std::optional<Process> service;
};

// The desktop read by the probe: what it printed and the desktop's log.
struct Probed {
  // As Process::wait gives it: the exit status, or 128 plus the signal's number.
  int status;
  std::string tree;
  std::string log;
};

// One desktop installation that can be started more than once: each `start` is followed by a
// `finish`, and the X server, the folders and the port stay the same between runs. That is how a
// later run meets the cache an earlier one left.
class Desktop {
 public:
  explicit Desktop(const Sandbox& box) : box_(box) {}
  // Laid over the sandbox's environment, which drops any outside VELMORAN_PORT before this one is
  // set. Qt is held to X11 so that it draws on the Xvfb display, and exposes its accessibility
  // tree even though no screen reader is announced.
  [[nodiscard]] EnvChanges env() const {
    return box_.env({{"DISPLAY", x_.display()},
                     {"QT_QPA_PLATFORM", "xcb"},
                     {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                     {"VELMORAN_PORT", std::to_string(port)},
                     {"VELMORAN_UPDATE_URL", ""},
                     {"NO_COLOR", "1"}});
  }
  // Starts the desktop under the probe; `wanted` are the names to wait for,
  // then options of the probe.
  void start(const std::vector<std::string>& wanted) {
    // Past the first-run setup, as a finished one of this build leaves desktop.db.
    std::filesystem::create_directories(box_.data());
    // Mode 0700, whatever the umask gave the new folder.
    std::filesystem::permissions(box_.data(), std::filesystem::perms::owner_all);
    // Both statements do nothing when their table or rows exist, so a second `start` keeps what
    // the desktop has stored since.
    sqlite(box_.data() / "desktop.db",
           "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
           "INSERT OR IGNORE INTO kv VALUES ('onboarded', '1'), ('last_version', '" + std::string(velmoran::kVersion) + "');");
    // A session bus of its own keeps the programs of the person's real session out of what the
    // probe sees.
    std::vector<std::string> argv{"dbus-run-session", "--", "/usr/bin/python3", probe(), "Velmoran", "--wm-class"};
    // Names to wait for, then the probe's own options (from the first "--…").
    bool options = false;
    // The first word with "--" switches for good, so an option's value is passed on as it is:
    // {toast, "--click", "Copy"} becomes --wait-for toast --click Copy. Names must therefore come
    // before options.
    for (const auto& name : wanted) {
      options = options || name.starts_with("--");
      if (options) argv.push_back(name);
      else argv.insert(argv.end(), {"--wait-for", name});
    }
    argv.insert(argv.end(), {"--", desktop_bin().string(), "--data-dir", box_.data().string(), "--config-dir",
                             box_.config().string()});
    probe_.emplace(argv, env());
  }
  // Blocks until the probe has ended and both its outputs are closed. The texts are copied into
  // `out` before the reset destroys the process that holds them.
  Probed finish() {
    const int status = probe_->wait();
    Probed out{status, probe_->out(), probe_->err()};
    probe_.reset();
    return out;
  }
  [[nodiscard]] std::string local_url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
  int port = free_port();

 private:
  // Only a reference: the sandbox must outlive the desktop, so tests declare it first.
  const Sandbox& box_;
  XServer x_;
  std::optional<Process> probe_;
};

// Moves on by one character after a match, so overlapping ones count too: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Only the permission bits; a path that cannot be read gives 0, which fails the comparison instead
// of throwing.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Each host gets one thread before the desktop first runs, so what the window shows must have been
// fetched from the services. The second run has no remote to ask, which leaves desktop.db as the
// source of "beta".
TEST(Desktop, ShowsTheThreadsOfEveryHostLiveAndFromItsCacheWhenAHostIsAway) {
  Remote remote;
  Sandbox box;
  write_file(box.config() / "hosts.toml",
             "[hosts]\nremote = { url = \"" + remote.url() + "\", key = \"" + remote.key + "\" }\n");
  Desktop desktop(box);
  // Threads made by a client before: on the remote, and on this machine's
  // service run alone on the desktop's folders and port.
  const std::string folder = box.root().string();
  EXPECT_FALSE(make_thread(remote.url(), remote.key, folder, "beta").starts_with("failed")) << "remote";
  {
    // Lives only in this block: it must have let go of the port and the data folder before the
    // desktop starts its embedded service on them.
    Process alone(box.argv(), box.env({{"VELMORAN_PORT", std::to_string(desktop.port)}}));
    ASSERT_TRUE(alone.wait_for("listening on ws://127.0.0.1:" + std::to_string(desktop.port))) << alone.err();
    EXPECT_FALSE(make_thread(desktop.local_url(), "", folder, "alpha").starts_with("failed")) << "local";
    alone.signal(SIGTERM);
    EXPECT_EQ(alone.wait(), 0) << alone.err();
  }
  desktop.start({"alpha on local", "beta on remote"});
  const Probed first = desktop.finish();
  ASSERT_EQ(first.status, 0) << first.log;
  // The tabs on both sides make this a match of the whole role and the whole name, not of a part.
  EXPECT_NE(first.tree.find("\tlist item\talpha on local\t"), std::string::npos) << first.tree << first.log;
  EXPECT_NE(first.tree.find("\tlist item\tbeta on remote\t"), std::string::npos) << first.tree << first.log;
  EXPECT_NE(first.tree.find("wm-class\tWM_CLASS(STRING) = \"velmoran\", \"velmoran\""), std::string::npos) << first.tree;
  const std::string port = std::to_string(desktop.port);
  EXPECT_EQ(count(first.log, "starting embedded service on :" + port), 1u) << first.log;
  EXPECT_EQ(count(first.log, "connect ws://127.0.0.1:" + port + "/ws: "), 0u) << "no warning" << first.log;
  EXPECT_NE(first.log.find("velmoran_desktop::net: connected host=local"), std::string::npos) << first.log;
  EXPECT_NE(first.log.find("host added host=remote url=" + remote.url()), std::string::npos) << first.log;
  EXPECT_EQ(first.log.find(remote.key), std::string::npos) << "the key is never logged";
  EXPECT_EQ(sqlite(box.data() / "desktop.db", "SELECT host || ' ' || name FROM threads ORDER BY host"),
            "local alpha\nremote beta\n");
  EXPECT_EQ(mode_of(box.data()), 0700u);
  // The sqlite3 shell created this file in `start`, which sets no mode on it, so unless the umask
  // is that strict the 0600 is the desktop's doing.
  EXPECT_EQ(mode_of(box.data() / "desktop.db"), 0600u);

  // Again with the remote gone: its threads come from the cache.
  remote.stop();
  desktop.start({"beta on remote"});
  const Probed second = desktop.finish();
  ASSERT_EQ(second.status, 0) << second.log;
  EXPECT_NE(second.tree.find("\tlist item\tbeta on remote\t"), std::string::npos) << second.tree << second.log;
  EXPECT_NE(second.tree.find("\tlabel\tremote\t"), std::string::npos) << "its row's host column" << second.tree;
}

// The header lacks its closing bracket, so the file is not TOML. One "host added" in the log is
// the local host alone.
TEST(Desktop, AHostsFileThatCannotBeReadLeavesLocalAndOneToast) {
  Sandbox box;
  write_file(box.config() / "hosts.toml", "[hosts\n");
  Desktop desktop(box);
  const std::string toast = "parse " + (box.config() / "hosts.toml").string() + ": ";
  desktop.start({toast});
  const Probed probed = desktop.finish();
  ASSERT_EQ(probed.status, 0) << probed.log;
  EXPECT_EQ(count(probed.tree, "\talert\t"), 1u) << probed.tree << probed.log;
  EXPECT_NE(probed.tree.find("\talert\t" + toast), std::string::npos) << probed.tree;
  EXPECT_EQ(count(probed.log, "host added"), 1u) << probed.log;
}

// A theme file of the 25 keys, each `rest` but `canvas`.
std::string theme_file(const std::string& canvas, const std::string& rest) {
  std::string out = "canvas = \"" + canvas + "\"\n";
  // These all get a colour other than the canvas's, so a pixel in the canvas colour cannot have
  // come from one of them.
  for (const char* key : {"panel", "raised", "hover", "popup", "line", "line_soft", "pattern", "fg", "fg_1", "fg_2",
                          "accent", "accent_active", "accent_line", "accent_ink", "selection", "bubble", "glow",
                          "danger", "danger_active", "danger_ink", "working", "done", "error", "warn"}) {
    out += std::string(key) + " = \"" + rest + "\"\n";
  }
  return out;
}

// The colour of one pixel of a picture, as "RRGGBB".
std::string pixel(const std::filesystem::path& picture, int x, int y) {
  // `info:` prints the formatted text without writing a picture. Cutting to six digits drops an
  // alpha pair: "0A3D62FF" gives "0A3D62".
  auto read = run({"convert", picture.string(), "-format", "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]",
                   "info:"});
  return read.status == 0 ? read.out.substr(0, 6) : "failed: " + read.err;
}

TEST(Desktop, TheThemeOfTheSettingsColoursTheWindow) {
  Sandbox box;
  write_file(box.config() / "config.toml", "theme = \"ocean\"\n");
  write_file(box.config() / "theme" / "ocean.toml", theme_file("#0a3d62", "#f0f0f0"));
  Desktop desktop(box);
  const auto shot = box.root() / "shot.png";
  desktop.start({"Threads", "--shot", shot.string()});
  const Probed probed = desktop.finish();
  ASSERT_EQ(probed.status, 0) << probed.log;
  EXPECT_EQ(count(probed.tree, "\talert\t"), 0u) << probed.tree;
  // The sidebar draws nothing of its own there: the window's canvas shows.
  EXPECT_EQ(pixel(shot, 100, 100), "0A3D62");
  // The test never writes this file, so it comes from the desktop; `read_file` gives an empty text
  // for a missing one, which fails here.
  EXPECT_NE(read_file(box.config() / "theme" / "default.example.toml").find("canvas = "), std::string::npos);
}

TEST(Desktop, AMissingThemeIsOneToastWhoseTextCopiesToTheClipboard) {
  Sandbox box;
  write_file(box.config() / "config.toml", "theme = \"ocean\"\n");
  Desktop desktop(box);
  // The whole message is known here, so the checks below can end it with a tab or newline. The
  // parse errors in the other tests are matched only up to the parser's own words.
  const std::string toast = "no theme named `ocean` (built-in or in " + (box.config() / "theme").string() + ")";
  desktop.start({toast, "--click", "Copy", "--clipboard"});
  const Probed probed = desktop.finish();
  ASSERT_EQ(probed.status, 0) << probed.log;
  EXPECT_EQ(count(probed.tree, "\talert\t"), 1u) << probed.tree << probed.log;
  EXPECT_NE(probed.tree.find("\talert\t" + toast + "\t"), std::string::npos) << probed.tree;
  EXPECT_NE(probed.tree.find("clipboard\t" + toast + "\n"), std::string::npos) << probed.tree;
}

TEST(Desktop, ASettingsFileThatCannotBeReadLeavesTheDefaultsAndOneToast) {
  Sandbox box;
  write_file(box.config() / "config.toml", "theme = [\n");
  Desktop desktop(box);
  const std::string toast = "parse " + (box.config() / "config.toml").string() + ": ";
  desktop.start({toast});
  const Probed probed = desktop.finish();
  ASSERT_EQ(probed.status, 0) << probed.log;
  EXPECT_EQ(count(probed.tree, "\talert\t"), 1u) << probed.tree << probed.log;
  EXPECT_NE(probed.tree.find("\talert\t" + toast), std::string::npos) << probed.tree;
  // The toast's text also goes to the log as a warning.
  EXPECT_NE(probed.log.find("WARN velmoran_desktop: " + toast), std::string::npos) << probed.log;
}

TEST(Desktop, StopsOnABadCommandLineOrACacheItCannotOpen) {
  Sandbox box;
  // Both runs are expected to end by themselves, so they need neither an X server nor the probe.
  const EnvChanges env = box.env({{"QT_QPA_PLATFORM", "offscreen"}});
  auto bogus = run({desktop_bin().string(), "--bogus"}, env);
  EXPECT_EQ(bogus.status, 2);
  EXPECT_TRUE(bogus.err.starts_with("unknown argument --bogus\noptions: --data-dir DIR")) << bogus.err;

  // A folder where the database file belongs makes opening it fail, even for root.
  std::filesystem::create_directories(box.data() / "desktop.db");
  auto blocked = run({desktop_bin().string(), "--data-dir", box.data().string(), "--config-dir", box.config().string()},
                     box.env({{"QT_QPA_PLATFORM", "offscreen"}, {"VELMORAN_PORT", std::to_string(free_port())}}));
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.err.find("open cache: "), std::string::npos) << blocked.err;
}

}  // namespace
}  // namespace velmoran::e2e
