// `permissions vnc` as a program (quv_vnc_cli) against real VNC servers:
// x11vnc in front of Xvfb, and TigerVNC's Xvnc, with an xev and an xterm on
// their screens to see what arrives.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"
#include "driver/vnc/fake_server_test_support.hpp"

namespace quv::vnc {
namespace {

using velmoran::proc::Child;
using velmoran::proc::Fd;
using velmoran::proc::SpawnOptions;
using testing::kPrefix;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string kCli = ::velmoran::test_support::binary_dir() + "/tests/quv_vnc_cli";

bool have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// One line from `fd` within the deadline; none when it ends or runs out.
std::optional<std::string> line_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

using velmoran::test_support::free_port;

// A program whose standard output the test reads; its errors are dropped.
struct Started {
  Child child;
  Fd out;
};
Started start(const std::vector<std::string>& argv) {
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  SpawnOptions options;
  options.pipe_output = true;
  options.error_fd = null.get();
  auto child = Child::spawn(argv, options);
  if (!child) throw std::runtime_error(child.error().full());
  Fd out = child->take_output();
  return {std::move(*child), std::move(out)};
}

struct CliRun {
  int code;
  std::string out, err;
};
CliRun cli(const std::vector<std::string>& words, const std::vector<std::string>& env) {
  SpawnOptions options;
  options.env = velmoran::proc::current_environment();
  options.env->insert(options.env->end(), env.begin(), env.end());
  options.pipe_output = true;
  options.pipe_error = true;
  std::vector<std::string> argv{kCli};
  argv.insert(argv.end(), words.begin(), words.end());
  auto child = Child::spawn(argv, options);
  if (!child) throw std::runtime_error(child.error().full());
  Fd out = child->take_output();
  Fd err = child->take_error();
  std::string o = read_to_end(out.get());
  std::string e = read_to_end(err.get());
  return {child->wait(), o, e};
}

// An X server started with -displayfd on its standard output.
struct XServer {
  std::optional<Started> server;
  std::string display;
  std::vector<Started> clients;

  bool begin(std::vector<std::string> argv) {
    argv.insert(argv.begin() + 1, {"-displayfd", "1"});
    server.emplace(start(argv));
    auto number = line_within(server->out.get(), 20s);
    if (!number) return false;
    display = ":" + *number;
    return true;
  }
  Started& run(std::vector<std::string> argv) {
    argv.insert(argv.begin() + 1, {"-display", display});
    clients.push_back(start(argv));
    return clients.back();
  }
};

std::string password_file(const TempDir& dir) {
  const std::string file = (dir.path() / "passwd").string();
  EXPECT_EQ(std::system(("x11vnc -storepasswd 'v3ry s3cret' " + file + " >/dev/null 2>&1").c_str()), 0);
  return file;
}

TEST(X11vnc, VncPasswordLoginAtEachVersion) {
  if (!have("x11vnc") || !have("Xvfb")) GTEST_SKIP() << "needs x11vnc and Xvfb";
  TempDir dir;
  const std::string passwd = password_file(dir);
  XServer x;
  ASSERT_TRUE(x.begin({"Xvfb", "-noreset", "-screen", "0", "640x400x24", "-nolisten", "tcp"}));
  struct Case {
    const char* version;
    std::string wrong;
  };
  for (const auto& [version, wrong] : {Case{"3.8", "password check failed!"}, Case{"3.7", "authentication failed"},
                                       Case{"3.3", "authentication failed"}}) {
    SCOPED_TRACE(version);
    // A port of its own (probing for one takes it seconds), and one thread:
    // with its client threads it can deadlock when a client leaves at once.
    // It says the port on standard output; its log, dropped, would fill a
    // pipe nobody reads and stall it. Without shared memory: killed at the
    // end, it would leave its segments behind, and once the system's table
    // of them is full no x11vnc starts.
    auto& server = x.run({"x11vnc", "-rfbauth", passwd, "-localhost", "-forever", "-shared", "-rfbversion", version,
                          "-nopw", "-noxdamage", "-noshm", "-quiet", "-no6", "-nothreads", "-rfbport",
                          std::to_string(free_port())});
    std::string port;
    ASSERT_TRUE(velmoran::time::poll_until([&] {
      auto line = line_within(server.out.get(), 10s);
      if (!line) return true;
      if (line->starts_with("PORT=")) port = line->substr(5);
      return !port.empty();
    }, 20s));
    ASSERT_FALSE(port.empty());
    const std::string address = "127.0.0.1:" + port;
    const std::string png = (dir.path() / ("shot-" + std::string(version) + ".png")).string();
    auto shot = cli({"shot", png, "--server", address}, {"QUV_VNC_PASSWORD=v3ry s3cret"});
    EXPECT_EQ(shot.code, 0) << shot.err;
    EXPECT_EQ(shot.out, "Saved the 640x400 screen of " + address + " to " + png +
                            ". Click coordinates are pixels in this image.\n");
    auto refused = cli({"shot", png + ".no", "--server", address}, {"QUV_VNC_PASSWORD=wrong"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, kPrefix + std::string("the VNC server refused the connection: ") + wrong + "\n");
    server.child.kill_group();  // its own clean-up can hang on that deadlock too
    server.child.wait();
  }
}

class Xvnc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("Xvnc") || !have("xev") || !have("xterm")) GTEST_SKIP() << "needs Xvnc, xev and xterm";
    passwd_ = password_file(dir_);
  }
  // An Xvnc screen of 1280 x 800 that takes `security` types.
  void begin(const std::string& security) {
    port_ = free_port();
    ASSERT_TRUE(server_.begin({"Xvnc", "-geometry", "1280x800", "-depth", "24", "-rfbport", std::to_string(port_),
                               "-localhost", "-SecurityTypes", security, "-rfbauth", passwd_}));
    address_ = "127.0.0.1:" + std::to_string(port_);
  }
  std::vector<std::string> env() const {
    return {"QUV_VNC_PASSWORD=v3ry s3cret", "QUV_VNC_LOG=" + log_.string(), "QUV_VNC_SERVER=" + address_};
  }
  std::string log() const { return velmoran::fs::read_file(log_).value().value_or(""); }

  TempDir dir_;
  std::string passwd_;
  XServer server_;
  int port_ = 0;
  std::string address_;
  std::filesystem::path log_ = dir_.path() / "logs" / "approvals.log";
};

TEST_F(Xvnc, ShotEqualsAnXGrabOfTheSameScreen) {
  begin("VncAuth,None");
  server_.run({"xterm", "-geometry", "80x24+40+30", "-e", "sh", "-c", "echo screen check; sleep 60"});
  const auto png = dir_.path() / "shot.png";
  const auto grab = dir_.path() / "grab.png";
  ASSERT_TRUE(velmoran::time::poll_until([&] {
    // The same picture twice in a row: the xterm has finished drawing.
    auto first = cli({"shot", png.string()}, env());
    if (first.code != 0) return false;
    std::system(("import -display " + server_.display + " -window root " + grab.string()).c_str());
    return std::system(("compare -metric AE " + png.string() + " " + grab.string() + " null: 2>/dev/null").c_str()) == 0;
  }, 10s)) << "the screenshot never matched the X server's own picture";
  auto shot = cli({"shot", png.string()}, env());
  EXPECT_EQ(shot.out, "Saved the 1280x800 screen of " + address_ + " to " + png.string() +
                          ". Click coordinates are pixels in this image.\n");
  struct stat st {};
  ASSERT_EQ(::stat(png.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(log_));  // a screenshot approves nothing
}

TEST_F(Xvnc, NoneAloneNeedsNoPassword) {
  begin("None");
  auto shot = cli({"shot", (dir_.path() / "s.png").string()}, {"QUV_VNC_SERVER=" + address_});
  EXPECT_EQ(shot.code, 0) << shot.err;
}

TEST_F(Xvnc, ClickArrivesAtThePixelAfterItsLogLine) {
  begin("VncAuth,None");
  auto& xev = server_.run({"xev", "-geometry", "400x300+0+0"});
  std::string seen;
  ASSERT_TRUE(velmoran::time::poll_until([&] {
    auto line = line_within(xev.out.get(), 200ms);
    return line && line->starts_with("MapNotify");
  }, 30s));
  auto click = cli({"click", "120", "80", "--label", "Allow"}, env());
  ASSERT_EQ(click.code, 0) << click.err;
  EXPECT_EQ(click.out, "Clicked (120, 80) on " + address_ + ": Allow\n");
  ASSERT_TRUE(velmoran::time::poll_until([&] {
    auto line = line_within(xev.out.get(), 200ms);
    if (line) seen += *line + "\n";
    return seen.find("ButtonPress") != std::string::npos && seen.find("root:(", seen.find("ButtonPress")) != std::string::npos;
  }, 10s)) << seen;
  const std::string after = seen.substr(seen.find("ButtonPress"));
  EXPECT_NE(after.find("root:(120,80)"), std::string::npos) << after;
  EXPECT_EQ(log().substr(20), " " + address_ + " click 120,80 Allow\n");

  auto outside = cli({"click", "2000", "10", "--label", "Allow"}, env());
  EXPECT_EQ(outside.code, 1);
  EXPECT_EQ(outside.err, kPrefix + std::string("VNC protocol error: (2000, 10) is outside the 1280x800 screen\n"));

  // An empty label is still a label: the click goes, logged as given.
  auto unnamed = cli({"click", "10", "10", "--label", ""}, env());
  ASSERT_EQ(unnamed.code, 0) << unnamed.err;
  EXPECT_EQ(unnamed.out, "Clicked (10, 10) on " + address_ + ": \n");
  const std::string lines = log();
  const std::size_t last = lines.rfind('\n', lines.size() - 2) + 1;
  EXPECT_EQ(lines.substr(last + 20), " " + address_ + " click 10,10 \n");
}

TEST_F(Xvnc, TypedValueReachesTheTerminalAndNoLogOrMessage) {
  begin("VncAuth,None");
  const auto typed = dir_.path() / "typed";
  server_.run({"xterm", "-geometry", "100x40+0+0", "-e", "sh", "-c", "stty -echo; cat > " + typed.string()});
  ASSERT_TRUE(velmoran::time::poll_until([&] { return std::filesystem::exists(typed); }, 10s));
  // Keys go to the window under the pointer (there is no window manager),
  // once that window is on the screen.
  const std::string on_display = "DISPLAY=" + server_.display + " ";
  ASSERT_EQ(std::system((on_display + "xdotool search --sync --onlyvisible --class xterm >/dev/null && " + on_display +
                         "xdotool mousemove 200 200")
                            .c_str()),
            0);
  const std::string value = "s3cr3t-Value_42";
  auto env = this->env();
  env.push_back("SECRET=" + value);
  auto run = cli({"type-env", "SECRET"}, env);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Typed $SECRET and Return on " + address_ + ".\n");
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] { return velmoran::fs::read_file(typed).value().value_or("") == value + "\n"; }, 10s))
      << velmoran::fs::read_file(typed).value().value_or("");
  EXPECT_EQ(log().substr(20), " " + address_ + " type $SECRET (value not logged)\n");
  EXPECT_EQ(run.err.find(value), std::string::npos);
}

// The log line cannot be written, though the log opened: the connection is
// made, and nothing follows the handshake.
TEST(ApprovalLogFull, NothingIsSentWhenTheLineCannotBeWritten) {
  TempDir dir;
  testing::FakeServer fake("{}");
  const std::string log = (dir.path() / "approvals.log").string();
  const std::string command = "trap '' XFSZ; ulimit -f 0; exec " + kCli + " click 1 1 --label L --server " +
                              fake.address();
  SpawnOptions options;
  options.env = velmoran::proc::current_environment();
  options.env->push_back("QUV_VNC_LOG=" + log);
  options.pipe_output = true;
  options.pipe_error = true;
  auto child = Child::spawn({"sh", "-c", command}, options);
  ASSERT_TRUE(child);
  Fd err = child->take_error();
  Fd out = child->take_output();
  std::string error = read_to_end(err.get());
  EXPECT_EQ(child->wait(), 1);
  EXPECT_EQ(error, kPrefix + std::string("cannot write the approval log ") + log + ": File too large\n");
  auto received = fake.received_until_closed();
  EXPECT_EQ(received.back(), R"({"encodings":[0,-223]})");
}

}  // namespace
}  // namespace quv::vnc
