/*
 * Tests argument and address parsing, the failures a run meets before it connects, and the format
 * of the approval log. None of it needs a VNC server: each run stops on a usage error, a missing
 * setting, an unusable log or an unreadable address. The parsers are checked with tables of inputs
 * and expected results, and whole commands go through the run helper, which supplies a made-up
 * environment and captures both streams. Log tests write real files in a temporary directory and
 * compare their exact content.
 */
#include "driver/vnc/command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include "base/fs.hpp"
#include "base/test_support.hpp"
#include "driver/vnc/approval_log.hpp"

namespace quv::vnc {
namespace {

using velmoran::test_support::TempDir;

// Splits on white space only, with no shell quoting. Reading words from a stream cannot yield an
// empty one, so the word '' stands for an empty argument.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w == "''" ? "" : w);
  return words;
}

TEST(ParseVncArgs, UsageErrorsAndWhatIsRead) {
  struct Case {
    std::string words;
    std::string error;  // empty: parsed
  };
  // Rows with several possible complaints also pin the order of the checks: "--label x" lacks a
  // subcommand as well, but the label is reported. The coordinate rows cover both sides of the
  // 16-bit limit, 65535 and 65536, and each way a sign can go wrong.
  const std::vector<Case> cases = {
      {"--label=x shot out.png", "--label applies to click only"},
      {"--label x", "--label applies to click only"},
      {"--label '' shot out.png", "--label applies to click only"},
      {"click 1 2", "click needs --label naming the prompt it approves"},
      {"click 1 2 --label ''", ""},
      {"click 1 2 --label=", ""},
      {"click 1 2 3 --label L", "wrong number of arguments"},
      {"shot", "wrong number of arguments"},
      {"", "missing subcommand"},
      {"snap x.png", "unknown subcommand 'snap'"},
      {"--verbose=1 shot a.png", "unknown option '--verbose'"},
      {"-- shot a.png", "unknown option '--'"},
      {"shot a.png --server", "--server needs a value"},
      {"click 65536 0 --label L", "'65536' is not a pixel coordinate"},
      {"click -1 0 --label L", "'-1' is not a pixel coordinate"},
      {"click + 0 --label L", "'+' is not a pixel coordinate"},
      {"click 1 ++2 --label L", "'++2' is not a pixel coordinate"},
      {"click 1x 2 --label L", "'1x' is not a pixel coordinate"},
      {"click +5 65535 --label L", ""},
      {"--server=a --server b shot -", ""},
      {"type-env SECRET --server=", ""},
  };
  for (const auto& c : cases) {
    auto words = split(c.words);
    auto parsed = parse_vnc_args(words);
    if (c.error.empty()) {
      // The message after << is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(parsed) << c.words << ": " << parsed.error().message;
    } else {
      // This must be an ASSERT: if the words did parse, the next line would read an error that
      // does not exist.
      ASSERT_FALSE(parsed) << c.words;
      EXPECT_EQ(parsed.error().message, c.error) << c.words;
    }
  }
  // The table shows only that these inputs are accepted, so the values they produce are checked
  // separately from here on.
  auto click = parse_vnc_args(split("click +5 65535 --label L"));
  EXPECT_EQ(click->command.x, 5);
  EXPECT_EQ(click->command.y, 65535);
  auto later = parse_vnc_args(split("--server=a --server b shot -"));
  EXPECT_EQ(later->server, "b");
  EXPECT_EQ(later->command.out, "-");
  EXPECT_EQ(parse_vnc_args(split("type-env SECRET --server="))->server, "");
  EXPECT_EQ(parse_vnc_args(split("click 1 2 --label="))->command.label, "");
  // A value is the next word whatever it looks like.
  std::vector<std::string> dashed{"click", "1", "2", "--label", "--server"};
  EXPECT_EQ(parse_vnc_args(dashed)->command.label, "--server");
}

TEST(ParseServerAddress, HostAndPortForms) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, int>> read;
  };
  // Rows without a port expect the default 5900. The pair "::1" and "fe80::1" fixes where a double
  // colon separates a port and where it belongs to the address, and ":5901" shows that an empty
  // host is let through by the parser.
  const std::vector<Case> cases = {
      {"mac.local", {{"mac.local", 5900}}},     {"mac.local:5901", {{"mac.local", 5901}}},
      {"mac.local::5901", {{"mac.local", 5901}}}, {"[fe80::1]", {{"fe80::1", 5900}}},
      {"[fe80::1]:5902", {{"fe80::1", 5902}}},  {"[fe80::1]::5902", {{"fe80::1", 5902}}},
      {"[::1]", {{"::1", 5900}}},               {"::1", {{"::1", 5900}}},
      {"fe80::1", {{"fe80", 1}}},               {":5901", {{"", 5901}}},
      {"host:+7", {{"host", 7}}},               {"mac.local:", std::nullopt},
      {"host:", std::nullopt},                  {"[fe80::1]x", std::nullopt},
      {"[fe80::1", std::nullopt},               {"host:65536", std::nullopt},
      {"host:-1", std::nullopt},                {"host:+", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = parse_server_address(c.text);
    // Stopping on a mismatch makes it valid to dereference c.read below whenever `read` holds a
    // value.
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(read->host, c.read->first) << c.text;
      EXPECT_EQ(read->port, c.read->second) << c.text;
    }
  }
}

struct Run {
  int code;
  std::string out, err;
};

// Runs the whole command against `env` alone: a name missing from the map looks unset, whatever
// the real environment holds. The views handed out point into the map's strings, which outlive the
// call.
Run run(const std::string& words, const std::map<std::string, std::string>& env) {
  std::ostringstream out, err;
  int code = run_vnc_command(split(words), [&](std::string_view name) -> std::optional<std::string_view> {
    auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return std::string_view(found->second);
  }, out, err);
  return {code, out.str(), err.str()};
}

TEST(RunVncCommand, UsageGoesToStandardErrorWithExit64) {
  auto r = run("click 1", {});
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.err, "quv-driver permissions vnc: wrong number of arguments\n\n" + std::string(kVncUsage) + "\n");
  // Counting starts at one because the usage text has no newline at its end: 13 newlines make 14
  // lines.
  std::size_t lines = 1;
  for (char c : kVncUsage) lines += c == '\n';
  EXPECT_EQ(lines, 14u);
  EXPECT_TRUE(r.out.empty());
}

// Failures found before any connection, in the order they are looked for.
TEST(RunVncCommand, FailuresBeforeTheNetwork) {
  TempDir dir;
  const std::string log = (dir.path() / "log").string();
  // This path is made a regular file, so using it as the log's parent directory has to fail.
  const std::string blocked = (dir.path() / "file").string();
  { std::ofstream(blocked) << "x"; }
  struct Case {
    std::string words;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Each row satisfies the checks before the one it aims at. The row with " mac.local: " therefore
  // needs a usable log, since the address is read after the log is opened, while the shot row gets
  // by without one. "h\xff" and "\xc3(" are not valid UTF-8 and must be treated as unset.
  const std::vector<Case> cases = {
      {"shot a.png", {}, "set QUV_VNC_SERVER or pass --server <host[:port]>"},
      {"shot a.png --server=", {{"QUV_VNC_SERVER", "h"}}, "set QUV_VNC_SERVER or pass --server <host[:port]>"},
      {"shot a.png", {{"QUV_VNC_SERVER", " \t "}}, "set QUV_VNC_SERVER or pass --server <host[:port]>"},
      {"shot a.png", {{"QUV_VNC_SERVER", "h\xff"}}, "set QUV_VNC_SERVER or pass --server <host[:port]>"},
      {"type-env NOPE --server h", {{"QUV_VNC_LOG", log}}, "environment variable NOPE is not set"},
      {"type-env BAD --server h", {{"QUV_VNC_LOG", log}, {"BAD", "\xc3("}}, "environment variable BAD is not set"},
      {"click 1 2 --label L --server h", {}, "no home directory for the approval log; set QUV_VNC_LOG"},
      {"click 1 2 --label L --server h", {{"QUV_VNC_LOG", blocked + "/log"}},
       "cannot open the approval log " + blocked + "/log: create " + blocked + ": Not a directory"},
      {"click 1 2 --label L", {{"QUV_VNC_LOG", log}, {"QUV_VNC_SERVER", " mac.local: "}},
       "cannot read VNC server 'mac.local:': use host or host:port"},
      {"shot a.png --server [fe80::1]x", {}, "cannot read VNC server '[fe80::1]x': use host or host:port"},
  };
  for (const auto& c : cases) {
    auto r = run(c.words, c.env);
    EXPECT_EQ(r.code, 1) << c.words;
    EXPECT_EQ(r.err, "quv-driver permissions vnc: " + c.error + "\n") << c.words;
  }
  // The default log lives in the home folder, private from the start.
  auto r = run("click 1 2 --label L --server h:", {{"HOME", dir.path().string()}});
  // The address "h:" has an empty port, so the run fails right after opening the log. That leaves
  // the file behind for inspection without any connection being tried.
  EXPECT_EQ(r.code, 1);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / ".cache/quv-driver/vnc-approvals.log").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat((dir.path() / ".cache/quv-driver").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ApprovalLog, LinesAreStampedEscapedAndWrittenWhole) {
  // The 999 milliseconds must be cut off, not rounded up to second 04.
  EXPECT_EQ(utc_timestamp(std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + std::chrono::hours(9) +
                          std::chrono::minutes(5) + std::chrono::seconds(3) + std::chrono::milliseconds(999)),
            "2026-03-02T09:05:03Z");
  EXPECT_EQ(utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), "1970-01-01T00:00:00Z");

  // Left raw, the newline would make the rest of this label look like a separate approval with its
  // own time.
  EXPECT_EQ(escaped_entry("h click 1,2 Allow\n2026-01-01T00:00:00Z h click 3,4 Deny"),
            "h click 1,2 Allow\\n2026-01-01T00:00:00Z h click 3,4 Deny");
  // The length 11 counts bytes, not characters. C2 85 is a C1 control and is escaped, while C3 A9
  // is an ordinary letter and must come through untouched.
  EXPECT_EQ(escaped_entry(std::string("a\r\tb\x01\x7f\xc2\x85 \xc3\xa9", 11)), "a\\r\\tb\\u0001\\u007F\\u0085 \xc3\xa9");

  TempDir dir;
  auto fd = velmoran::fs::open_private_file(dir.path() / "log", velmoran::fs::PrivateAccess::append);
  ASSERT_TRUE(fd);
  // A clock fixed at the epoch makes each stamp known, so the whole file can be compared as text.
  ApprovalLog log{dir.path() / "log", std::move(*fd), [] { return std::chrono::system_clock::time_point{}; }};
  ASSERT_TRUE(append_log_line(log, "one\ntwo"));
  std::ostringstream warnings;
  EXPECT_EQ(log_failure(log, "h:1", "boom", warnings), "boom");
  EXPECT_EQ(log_vnc_failure(log, "h:1", VncError::refused("busy"), warnings),
            "the VNC server refused the connection: busy");
  EXPECT_EQ(warnings.str(), "");
  // Three calls must give three lines in call order, with the newline inside the first entry
  // escaped.
  EXPECT_EQ(*velmoran::fs::read_file(dir.path() / "log"),
            std::optional<std::string>("1970-01-01T00:00:00Z one\\ntwo\n1970-01-01T00:00:00Z h:1 failed: boom\n"
                                       "1970-01-01T00:00:00Z h:1 failed: the VNC server refused the connection: busy\n"));
  EXPECT_EQ(cannot_write_message("/x/shot.png", velmoran::system_error("open /x/shot.png", ENOENT)),
            "cannot write /x/shot.png: open /x/shot.png: No such file or directory");

  // A failure line that cannot be written warns and still hands the error on.
  log.file = velmoran::proc::Fd(::open((dir.path() / "log").c_str(), O_RDONLY | O_CLOEXEC));
  // The descriptor is now open for reading only, so the write fails with EBADF, the "Bad file
  // descriptor" in the warning. The path shown comes from log.path.
  EXPECT_EQ(log_failure(log, "h:1", "boom", warnings), "boom");
  EXPECT_EQ(warnings.str(),
            "warning: cannot write the approval log " + (dir.path() / "log").string() + ": Bad file descriptor\n");
}

}  // namespace
}  // namespace quv::vnc
