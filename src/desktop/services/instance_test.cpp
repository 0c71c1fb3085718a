/*
 * Exercises the hand-over between desktops with real sockets, files and processes in a temporary
 * data folder. The fixture takes the folder's hold first and then starts the listener, so each
 * test built on it begins as the running desktop. Launches go in through the public calls, a raw
 * socket or a second process, and come out of one shared channel that next() drains, so the next()
 * calls must follow the order in which launches were accepted. The tests outside the fixture cover
 * the record's text form and port files that lead to no listener.
 */
#include "desktop/services/instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/platform.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"

namespace velmoran::desktop::services::instance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(LaunchRecord, ReadsEitherFormAndRefusesTheRest) {
  // An empty `read` marks a line that must be refused. A failure is folded to nullopt before the
  // comparison, so the table pins down that a line is refused and not which error it gives.
  const struct {
    const char* line;
    std::optional<Launch> read;
  } cases[] = {
      {R"({"open":"/w/a","data_dir":"/d"})", Launch{"/d", "/w/a"}},
      {R"({"data_dir":"/d"})", Launch{"/d", std::nullopt}},
      {R"({"data_dir":"/d","open":null})", Launch{"/d", std::nullopt}},
      {R"( {"data_dir":"/d","x":{"y":[1,{"z":null}]}} )" "\n", Launch{"/d", std::nullopt}},
      {R"(["/d",null])", Launch{"/d", std::nullopt}},
      {R"(["C:\\data","C:\\w"])", Launch{"C:\\data", "C:\\w"}},
      {R"({"data_dir":"/d","data_dir":"/e"})", std::nullopt},
      {R"({"open":"/w"})", std::nullopt},
      {R"({"data_dir":5})", std::nullopt},
      {R"({"data_dir":"/d","open":3})", std::nullopt},
      {R"(["/d"])", std::nullopt},
      {R"(["/d",null,null])", std::nullopt},
      {R"({"data_dir":"/d"} {"data_dir":"/d"})", std::nullopt},
      {"not json", std::nullopt},
      {"\"/d\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_launch(c.line);
    EXPECT_EQ(read ? std::optional<Launch>(*read) : std::nullopt, c.read) << c.line;
  }
  // The brackets balance and the record is otherwise complete, so the 200 levels of nesting are
  // the one thing left to refuse, even under a key whose value is skipped.
  std::string deep = R"({"data_dir":"/d","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(read_launch(deep));
  // A missing path is written as null and not left out, and each backslash is doubled; the next
  // check sends quotes through both directions.
  EXPECT_EQ(launch_line({"C:\\data", std::nullopt}), "{\"data_dir\":\"C:\\\\data\",\"open\":null}\n");
  EXPECT_EQ(read_launch(launch_line({"/d", "/w \"x\""})).value(), (Launch{"/d", "/w \"x\""}));
}

// A listening desktop on a data folder of the test's own, holding it.
struct Running : ::testing::Test {
  // Members are built in this order and destroyed in reverse: the folder must exist before it is
  // held, and it is removed only after the channel and the hold are gone.
  test_support::TempDir dir{"velmoran-instance-XXXXXX"};
  // Nobody else holds a fresh folder, so the claim yields the lock itself. The full namespace is
  // needed because `fs` means std::filesystem in this file.
  std::optional<velmoran::fs::FileLock> hold = claim_or_hand_over(dir.path(), std::nullopt).value();
  std::shared_ptr<Channel<Launch>> launches = listen_for_launches(dir.path()).value();

  // Launches arrive from the listener's thread, so this polls for up to 10 s; on a timeout it
  // gives nullopt, which fails the caller's comparison instead of hanging the test.
  std::optional<Launch> next() {
    std::optional<Launch> got;
    (void)time::poll_until([&] { return (got = launches->try_receive()).has_value(); }, 10s);
    return got;
  }
  // Reads the file afresh on each call; a missing or unreadable number gives 0.
  [[nodiscard]] std::uint16_t port() const {
    std::ifstream in(dir.path() / "desktop.port");
    int port = 0;
    in >> port;
    return static_cast<std::uint16_t>(port);
  }
  // One raw exchange: what the desktop answers to `line` (sent as it is).
  [[nodiscard]] std::string exchange(const std::string& line) const {
    proc::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This text matches no expected answer, so a failed connection shows up by name in the
    // comparison.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "no connection";
    (void)::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
    char reply[16] = {};
    const auto n = ::recv(fd.get(), reply, sizeof reply, 0);
    // A close without an answer and a receive error both come back as the empty string, distinct
    // from "no\n".
    return n > 0 ? std::string(reply, static_cast<std::size_t>(n)) : "";
  }
};

TEST_F(Running, ALaunchOnTheSameFolderIsHandedOverInOrder) {
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "desktop.port").c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(hand_over_to_running_desktop(dir.path(), "/work/app"));
  // Trailing slashes still name the same folder, but the launch keeps the spelling it was sent
  // with, as the second next() checks.
  ASSERT_TRUE(hand_over_to_running_desktop(dir.path().string() + "//", std::nullopt));
  EXPECT_EQ(next(), (Launch{dir.path().string(), "/work/app"}));
  EXPECT_EQ(next(), (Launch{dir.path().string() + "//", std::nullopt}));

  // Another folder, another case, and lines that are no launch are refused; the desktop listens on.
  // The folder's own name changes case (its random tail may hold no letter).
  std::string upper = dir.path().string();
  // Searching from the end picks the folder's own name even if a parent directory contains the
  // same text.
  upper[upper.rfind("velmoran-instance-")] = 'V';
  EXPECT_EQ(exchange(launch_line({upper, std::nullopt})), "no\n");
  EXPECT_EQ(exchange(launch_line({"/elsewhere", std::nullopt})), "no\n");
  EXPECT_EQ(exchange("not json\n"), "no\n");
  // The object alone would be accepted for this folder; the " 1" after it is what makes the line
  // refused.
  EXPECT_EQ(exchange(R"({"data_dir":")" + dir.path().string() + R"("} 1)" "\n"), "no\n");
  // A silent peer is dropped; the next one is served.
  proc::Fd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // With this limit a peer that is never dropped makes recv return -1 after 10 s, while the
  // expected 0 means an orderly close.
  timeval limit{10, 0};
  ::setsockopt(silent.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0) << "the silent peer is closed";
  EXPECT_TRUE(hand_over_to_running_desktop(dir.path(), "/after"));
  EXPECT_EQ(next()->open, "/after");
}

TEST_F(Running, ALaunchWhileTheFolderIsHeldIsHandedOverAndAHolderThatTakesNoneIsNamed) {
  ASSERT_TRUE(hold);
  EXPECT_TRUE(desktop_runs_on(dir.path()));
  auto claimed = claim_or_hand_over(dir.path(), "/work/app");
  ASSERT_TRUE(claimed) << claimed.error().full();
  // Two layers: the outer result says the call worked, the empty optional inside says the holder
  // took the launch and this caller has no hold.
  EXPECT_FALSE(*claimed);
  EXPECT_EQ(next(), (Launch{dir.path().string(), "/work/app"}));

  // A holder whose port answers no more: the launch gives up with its pid.
  ASSERT_TRUE(velmoran::fs::write_private_file(dir.path() / "desktop.port", "1"));
  auto refused = claim_or_hand_over(dir.path(), std::nullopt);
  ASSERT_FALSE(refused);
  // The fixture holds the folder in this same process, so the pid named is the test's own.
  EXPECT_EQ(refused.error().full(), "another desktop (pid " + std::to_string(::getpid()) + ") runs on the data folder " +
                                        dir.path().string() +
                                        " and takes no launches: close it, or start this one with another --data-dir");

  // The port file still says "1" here, yet the claim below succeeds: the hold decides who is the
  // desktop, not the file.
  hold.reset();
  EXPECT_FALSE(desktop_runs_on(dir.path()));
  auto taken = claim_or_hand_over(dir.path(), std::nullopt);
  ASSERT_TRUE(taken && *taken);
}

TEST_F(Running, AnotherUsersLineIsRefused) {
  // Only root may switch to another user, so the test is skipped elsewhere.
  if (::geteuid() != 0 || !proc::find_on_path("setpriv") || !fs::exists("/usr/bin/python3")) {
    GTEST_SKIP() << "needs root, setpriv and python3 to speak as nobody";
  }
  const auto nobody = platform::user_ids("nobody");
  ASSERT_TRUE(nobody);
  // The line names the right folder and is well formed, which leaves the peer's user as the only
  // ground for "no". The empty `end` stops print from adding a second line feed to the answer.
  const std::string script = "import socket\ns = socket.create_connection(('127.0.0.1', " + std::to_string(port()) +
                             "))\ns.sendall(" + "b'{\"data_dir\":\"" + dir.path().string() +
                             "\"}\\n')\nprint(s.recv(16).decode(), end='')";
  auto ran = proc::run_capture({"setpriv", "--reuid=" + std::to_string(nobody->uid),
                                "--regid=" + std::to_string(nobody->gid), "--clear-groups", "--", "/usr/bin/python3", "-c",
                                script},
                               20s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->output, "no\n");
}

TEST(HandOver, APortFileThatNamesNoListenerStartsThisDesktop) {
  test_support::TempDir dir{"velmoran-instance-XXXXXX"};
  EXPECT_FALSE(hand_over_to_running_desktop(dir.path(), std::nullopt));  // no file
  // A port that was free a moment ago: nobody answers.
  proc::Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 from the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. The socket never listens and is closed before the port is used.
  ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto free_port = std::to_string(ntohs(address.sin_port));
  probe.reset();
  // The texts cover numbers outside the port range, no number at all, a leading plus sign, and a
  // well-formed port with nobody behind it. Opening the stream truncates the file, so each text
  // replaces the one before.
  for (const std::string& text : std::vector<std::string>{"-1", "70000", "", "x", free_port + "\n", "+" + free_port}) {
    std::ofstream(dir.path() / "desktop.port") << text;
    EXPECT_FALSE(hand_over_to_running_desktop(dir.path(), std::nullopt)) << text;
  }
}

// The real program: a second launch hands its folder to the running desktop and exits.
TEST_F(Running, TheProgramsSecondLaunchHandsOverItsFolder) {
  const fs::path program = fs::path(::velmoran::test_support::binary_dir()) / "src/velmoran_desktop";
  ASSERT_TRUE(fs::exists(program)) << "build velmoran_desktop first";
  proc::SpawnOptions options;
  auto env = proc::current_environment();
  env.push_back("HOME=" + dir.path().string());
  options.env = env;
  // The relative argument "project" is resolved against this directory, so the running desktop
  // must receive the absolute path `dir/project`. The test never creates that folder.
  options.cwd = dir.path();
  auto ran = proc::run_capture({program.string(), "--data-dir", dir.path().string(), "project"}, 20s, options);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0) << ran->output;
  EXPECT_NE(ran->output.find("handed over to the running desktop"), std::string::npos) << ran->output;
  EXPECT_NE(ran->output.find("open=" + (dir.path() / "project").string()), std::string::npos) << ran->output;
  EXPECT_EQ(next(), (Launch{dir.path().string(), (dir.path() / "project").string()}));
}

}  // namespace
}  // namespace velmoran::desktop::services::instance
