/*
 * Checks the command from its argument errors up to a full run against a fixture worker, comparing
 * whole output lines where the text is fixed. Tables of cases cover arguments, paths, metadata
 * texts, timestamps and PNG limits. Folder gives each test its own directory, and ParseCommand
 * adds a ready image and capture file to it. ParseCommand::parse hands over its `client` member
 * through its own opener, so a test chooses the worker by setting that member first; the store
 * test uses the default opener with a redirected home. Two tests skip themselves when the machine
 * lacks what they need.
 */
#include "driver/app/perception_parse.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/digest.hpp"
#include "base/json_indent.hpp"
#include "base/picture/picture.hpp"
#include "base/test_support.hpp"
#include "driver/app/local_capture.hpp"
#include "driver/perception/client.hpp"
#include "driver/perception/bwrap.hpp"
#include "driver/perception/testing/fixture_worker.hpp"

namespace quv::app {
namespace {

namespace fs = std::filesystem;
using boost::json::value;

struct Ran {
  int status;
  std::string out;
};

// Uses the default opener, but the arguments and files given here fail before it is called, so an
// extension installed on the machine does not matter.
Ran run(std::vector<std::string> args) {
  std::ostringstream out;
  const int status = run_perception_parse(args, out);
  return {status, out.str()};
}

// The message is pasted in without escaping, so the cases have to spell quotes and backslashes as
// JSON does. It fits errors without `detail` that are not retryable.
std::string error_line(std::string code, std::string message) {
  return R"({"ok":false,"error":{"code":")" + code + R"(","message":")" + message + R"(","retryable":false}})" "\n";
}

TEST(PerceptionParseArguments, EachMistakeIsOneJsonLineAndStatusOne) {
  const std::string usage = "usage: quv-driver perception parse --image <png> --capture <capture.json> --json";
  // The last case is escaped twice: once when the argument is quoted inside the message, and again
  // when the message becomes JSON. A quote in the argument therefore ends as three backslashes and
  // a quote in the expected line.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, usage},
      {{"list"}, usage},
      {{"parse", "--json", "--image", "a.png"}, "perception parse requires --capture <capture.json>"},
      {{"parse", "--image", "a.png", "--capture", "c.json"}, "perception parse requires --json"},
      {{"parse", "--json", "--capture", "c.json"}, "perception parse requires --image <png>"},
      {{"parse", "--image", "--json"}, "--image requires a path"},
      {{"parse", "--json", "--json"}, "duplicate flag --json"},
      {{"parse", "--capture", "a", "--capture", "b"}, "duplicate option --capture"},
      {{"parse", "--image", "a", "--image"}, "--image requires a path"},
      {{"parse", "--image=a.png"}, R"(unknown perception parse argument \"--image=a.png\")"},
      {{"parse", "x\"\n"}, R"(unknown perception parse argument \"x\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, error_line("invalid_arguments", c.message)) << c.message;
  }
  // An empty path is a path: it fails as one.
  const auto empty = run({"parse", "--json", "--image", "", "--capture", ""});
  // The detail starts with a colon because the path shown before it is empty. Both paths are
  // empty, and the capture is the one named, since the metadata is read before the image.
  EXPECT_EQ(empty.out,
            R"({"ok":false,"error":{"code":"input_open_failed","message":"cannot open capture metadata",)"
            R"("retryable":false,"detail":": path has no parent"}})" "\n");
  // Arguments and paths are bytes; what is not UTF-8 shows as U+FFFD and the
  // line stays JSON.
  const struct {
    // `pointer` picks the field the bytes end up in: a bad argument is quoted in the message, a
    // bad path in the detail.
    std::vector<std::string> args;
    std::string pointer, text;
  } bytes[] = {
      {{"parse", "x\xff"}, "/error/message", "unknown perception parse argument \"x\xEF\xBF\xBD\""},
      {{"parse", "--json", "--image", "a.png", "--capture", "/no-such-\xff/c.json"}, "/error/detail",
       "/no-such-\xEF\xBF\xBD/c.json: No such file or directory"},
  };
  for (const auto& c : bytes) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    boost::system::error_code ec;
    // Boost.JSON refuses invalid UTF-8 by default, so a successful parse already proves that the
    // raw byte was replaced.
    const value document = boost::json::parse(r.out, ec);
    ASSERT_FALSE(ec) << r.out;
    EXPECT_EQ(document.at_pointer(c.pointer), value(c.text));
  }
}

// The process id and the test name keep runs in parallel and tests in one process out of each
// other's folders.
struct Folder : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("quv-perception-parse-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  Folder() {
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(root);
    fs::create_directories(root / "dir");
  }
  ~Folder() override { fs::remove_all(root); }
  // Writes or overwrites one file and returns its full path. The temporary stream closes at the
  // end of its statement, so the bytes are in the file before the path is used.
  std::string put(const std::string& name, const std::string& bytes) {
    std::ofstream(root / name, std::ios::binary) << bytes;
    return (root / name).string();
  }
};

using InputFiles = Folder;

// Each case is refused at a different stage: the shape of the path, the walk through its folders,
// the type of the file, its size. The whole path below the temporary folder's own is walked too,
// so the test needs a temporary folder that is reached without links.
TEST_F(InputFiles, PathsAreOpenedWithoutLinksOrTraversalAndWithinTheirLimit) {
  put("dir/a.json", std::string(16, 'x'));
  // The two links fail differently. A link at the end is opened as itself and recognised by its
  // type; a link on the way is stopped by the kernel as "Not a directory".
  fs::create_symlink(root / "dir/a.json", root / "link.json");
  fs::create_directory_symlink(root / "dir", root / "dirlink");
  const std::string base = root.string();
  const struct {
    std::string path;
    std::string code, message, detail;
  } cases[] = {
      {base + "/dir/../dir/a.json", "input_open_failed", "cannot open capture metadata",
       base + "/dir/../dir/a.json: path must not contain parent traversal"},
      {base + "/dir/..", "input_open_failed", "cannot open capture metadata",
       base + "/dir/..: path has no final component"},
      {"/", "input_open_failed", "cannot open capture metadata", "/: path has no parent"},
      {base + "/dir/none.json", "input_open_failed", "cannot open capture metadata",
       base + "/dir/none.json: No such file or directory"},
      {base + "/dirlink/a.json", "input_open_failed", "cannot open capture metadata",
       base + "/dirlink/a.json: Not a directory"},
      {base + "/link.json", "input_not_regular_file", "capture metadata must not be a symlink or reparse point", ""},
      {base + "/dir", "input_not_regular_file", "capture metadata is not a regular file", ""},
      {base + "/dir/a.json", "input_too_large", "capture metadata exceeds the 15-byte limit", ""},
  };
  for (const auto& c : cases) {
    // The limit is one byte below the 16 bytes of a.json, so the good path at the end of the table
    // fails by size alone.
    auto read = read_bounded_input(c.path, 15, "capture metadata");
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().code, c.code) << c.path;
    EXPECT_EQ(read.error().message, c.message) << c.path;
    // An empty expected detail stands for an error that carries none.
    EXPECT_EQ(read.error().detail.value_or(""), c.detail) << c.path;
    EXPECT_FALSE(read.error().retryable);
  }
  // The limit is inclusive: 16 bytes pass a limit of 16. The "." inside the path is dropped, where
  // ".." was refused.
  EXPECT_EQ(read_bounded_input(base + "/./dir/a.json", 16, "capture metadata").value(), std::string(16, 'x'));
  // A relative path starts at the working folder.
  const auto here = fs::current_path();
  // The working folder belongs to the whole process, so it is put back before the test ends. The
  // check in between is an EXPECT, which lets a failure still reach that line.
  fs::current_path(root);
  EXPECT_TRUE(read_bounded_input("dir/a.json", 16, "PNG image"));
  fs::current_path(here);
}

// A folder on the way only needs to be searchable, as for any open: one
// whose listing is closed to the reader still leads to the file.
TEST_F(InputFiles, AFolderThatOnlyLetsThroughStillLeadsToTheFile) {
  const std::string file = put("dir/shot.png", "png");
  constexpr auto passable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  // The file itself is readable to everyone, so a failure can only come from the folders above it.
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(root, fs::perms::owner_all | passable);
  // Execute permission alone allows passing through but not listing. Opening the folder with
  // O_RDONLY would fail here, while O_PATH needs no read permission on it.
  fs::permissions(root / "dir", passable);
  // Shared by both branches, so the same read is judged in this process and in the child.
  const auto read_as = [&] {
    auto read = read_bounded_input(file, 16, "PNG image");
    return read && *read == "png";
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(read_as());
  } else {
    // Root passes every permission check: the reading runs as nobody, who
    // must be able to reach the test's folder at all.
    for (auto up = root.parent_path(); up != up.root_path(); up = up.parent_path()) {
      // Looks at the folders from the parent of the test's folder up to, but not including, the
      // root; one that other users cannot search would fail the read for a reason this test is not
      // about.
      if ((fs::status(up).permissions() & fs::perms::others_exec) == fs::perms::none) {
        // GTEST_SKIP returns from the test at once, so the permissions are restored first.
        fs::permissions(root / "dir", fs::perms::owner_all);
        GTEST_SKIP() << up << " is closed to other users";
      }
    }
    // Giving up root cannot be undone in the same process, so a child does it and reports through
    // its exit status.
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first, because after setuid the process may no longer change it. Status 2
      // means the ids could not be changed, and 1 that the read failed. _exit leaves without
      // running destructors, so the child does not delete the folder the parent still uses.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(read_as() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Restores listing and writing, which an owner without root's rights needs for the destructor to
  // empty the folder.
  fs::permissions(root / "dir", fs::perms::owner_all);
}

// Texts of the metadata file and what reading them gives (empty: it reads).
// A failure inside `source` is found only once the whole source has been
// read, and is placed where the object around it stopped.
struct MetadataCase {
  std::string text, error;
  bool reference = true;  // the reference reader gives the same text
};

std::vector<MetadataCase> metadata_cases() {
  // 39 characters long. After the 10 of `{"source":` it ends at column 49, the closing brace is
  // column 50, and in the case with a trailing " x" the x is column 52.
  const std::string window = R"({"kind":"window","pid":1,"window_id":2})";
  const std::string bad_pid = R"({"kind":"window","pid":-1,"window_id":2})";
  // The value is refused by its range, not its type: 4294967296, one above the largest u32, gets
  // the same wording, while 1.5 is an invalid type.
  const std::string u32 = "invalid value: integer `-1`, expected u32";
  const std::string keys = "expected one of `source`, `snapshot_id`, `captured_at`";
  return {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"source\":" + window + "} x", "trailing characters at line 1 column 52"},
      {"7", "invalid type: integer `7`, expected struct LocalCaptureMetadata at line 1 column 1"},
      {"{}", "missing field `source` at line 1 column 2"},
      {R"({"Source":{"kind":"primary_desktop","display_id":"primary"}})",
       "unknown field `Source`, " + keys + " at line 1 column 9"},
      {"{\"source\":" + window + ",\n  \"note\" : \"a\"}", "unknown field `note`, " + keys + " at line 2 column 9"},
      {"{\"source\":" + window + R"(,"source":{}})", "duplicate field `source` at line 1 column 58"},
      {"{\"source\":" + window + R"(,"snapshot_id":5})",
       "invalid type: integer `5`, expected a string at line 1 column 65"},
      {"{\"source\":" + window + ",\n\"captured_at\":[1,2]}",
       "invalid type: sequence, expected a string at line 2 column 14"},
      // The source itself and its kind, where they were read.
      {R"({"source":7})",
       "invalid type: integer `7`, expected internally tagged enum LocalCaptureSource at line 1 column 11"},
      {R"({"source":{"kind":"desktop"}})",
       "unknown variant `desktop`, expected `window` or `primary_desktop` at line 1 column 27"},
      {R"({"source":{"pid":-1,"kind" : "desktop" }})",
       "unknown variant `desktop`, expected `window` or `primary_desktop` at line 1 column 38"},
      {R"({"source":{"kind":7,"display_id":"primary"}})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 19"},
      {R"({"source":{"kind":{}}})", "invalid type: map, expected variant identifier at line 1 column 18"},
      {R"({"source":{"pid":1,"window_id":2}})", "missing field `kind` at line 1 column 33"},
      {R"({"source":[]})", "missing field `kind` at line 1 column 12"},
      {R"({"source":{"kind":"window","kind":"window","pid":1,"window_id":2}})",
       "duplicate field `kind` at line 1 column 33"},
      {R"({"source":["desktop"]})",
       "unknown variant `desktop`, expected `window` or `primary_desktop` at line 1 column 20"},
      // The fields of a source: where the object around it stopped.
      {"{\"source\":" + bad_pid + "}", u32 + " at line 1 column 51"},
      {"{\"source\":" + bad_pid + " \n }", u32 + " at line 2 column 2"},
      {"{\"source\":" + bad_pid + R"(  ,"snapshot_id":"s"})", u32 + " at line 1 column 52"},
      {"{\"source\":" + bad_pid + " \n,\"snapshot_id\":\"s\"}", u32 + " at line 2 column 0"},
      {"[" + bad_pid + " , \n null, null]", u32 + " at line 2 column 1"},
      {R"({"source":{"kind":"window","pid":1.5,"window_id":2}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 52"},
      {R"({"source":{"kind":"window","pid":4294967296,"window_id":2}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 59"},
      {R"({"source":{"kind":"window","pid":1,"window_id":-2}})",
       "invalid value: integer `-2`, expected u64 at line 1 column 51"},
      {"{\"source\":{\"kind\":\"window\",\n \"pid\":1}\n}", "missing field `window_id` at line 3 column 1"},
      {R"({"source":{"kind":"window","pid":1,"window_id":2,"x":1}})",
       "unknown field `x`, expected `pid` or `window_id` at line 1 column 56"},
      {R"({"source":{"kind":"window","pid":1,"window_id":2,"pid":3}})", "duplicate field `pid` at line 1 column 58"},
      {R"({"snapshot_id":"s","source":{"kind":"window","pid":1,"window_id":{"a":1}}})",
       "invalid type: map, expected u64 at line 1 column 74"},
      {R"({"source":{"kind":"primary_desktop","display_id":7}})",
       "invalid type: integer `7`, expected a string at line 1 column 52"},
      {R"({"source":{"kind":"primary_desktop"}})", "missing field `display_id` at line 1 column 37"},
      {R"({"source":["window",1]})",
       "invalid length 1, expected struct variant LocalCaptureSource::Window with 2 elements at line 1 column 23"},
      {R"({"source":["window",1,2,3]})", "invalid length 3, expected 2 elements in sequence at line 1 column 27"},
      // The whole record as an array: every field given.
      {"[" + window + "]",
       "invalid length 1, expected struct LocalCaptureMetadata with 3 elements at line 1 column 41"},
      {"[" + window + ",null,null]", ""},
      {R"({"source":["window",1,2]})", ""},
      {R"({"source":{"kind":"window","pid":4242,"window_id":18446744073709551615},"snapshot_id":"s1","captured_at":null})",
       ""},
      // The reference is older than the texts the driver gives: it writes
      // a whole float without its ".0", and refuses a long array as
      // trailing characters where the driver names its length.
      {R"({"source":{"kind":"window","pid":1e2,"window_id":2}})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 52", false},
      {"[" + window + ",null,null,null]", "invalid length 4, expected 3 elements in sequence at line 1 column 56",
       false},
  };
}

// Gives the empty string for a text that reads, the same form as MetadataCase::error, so both can
// be compared directly.
std::string reading(const std::string& text) {
  auto read = parse_local_capture_metadata(text);
  return read ? "" : read.error().full();
}

TEST(LocalCaptureMetadata, ReadingIsStrictAndSaysWhere) {
  for (const auto& c : metadata_cases()) EXPECT_EQ(reading(c.text), c.error) << c.text;
  auto window = parse_local_capture_metadata(
      R"({"source":{"kind":"window","pid":4242,"window_id":18446744073709551615},"snapshot_id":"s1","captured_at":null})");
  ASSERT_TRUE(window) << window.error().full();
  // The largest 64-bit value comes back unchanged, which a route through a signed integer or a
  // double would not allow.
  EXPECT_EQ(std::get<LocalWindowSource>(window->source).window_id, 18446744073709551615ull);
  // An explicit null reads as an absent value, not as an error.
  EXPECT_FALSE(window->captured_at);
}

// A small program over a widely used Rust JSON library and the same record
// derived there, built offline from Debian's packages.
TEST(LocalCaptureMetadata, ReadingGivesTheReferenceReadersTexts) {
  const std::string reader = velmoran::test_support::cargo_peer("capture-metadata", "serde_derive-1.0.152");
  if (reader.empty()) GTEST_SKIP() << "needs Debian's cargo and librust-serde-derive-dev (scripts/deps)";
  const auto cases = metadata_cases();
  std::string input;
  // Sent as hex, one case a line, because the texts contain line breaks and bytes that are not
  // plain text.
  for (const auto& c : cases) input += velmoran::digest::hex(c.text) + "\n";
  int status = 0;
  std::istringstream answers(velmoran::test_support::run_with_input(reader, input, status));
  ASSERT_EQ(status, 0);
  std::string line;
  for (const auto& c : cases) {
    // A line is read for each case, even one that is not compared, since the answers are matched
    // to the cases by order alone.
    ASSERT_TRUE(std::getline(answers, line));
    if (c.reference) {
      EXPECT_EQ(reading(c.text), line == "ok" ? "" : line) << c.text;
    }
  }
}

TEST(LocalCaptureMetadata, RulesInTheirOrder) {
  // Needs a text that reads: value() throws on a reading error, so these cases break rules and not
  // the format.
  const auto rule = [](const std::string& text) {
    return validate_local_capture_metadata(parse_local_capture_metadata(text).value()).value_or("ok");
  };
  const std::string desktop = R"("source":{"kind":"primary_desktop","display_id":"primary"})";
  EXPECT_EQ(rule("{" + desktop + "}"), "ok");
  // Blank is wider than empty: a space, a tab and the ideographic space U+3000 together still
  // count as nothing.
  EXPECT_EQ(rule("{" + desktop + R"(,"snapshot_id":" \t\u3000"})"), "snapshot_id must not be empty");
  // Both fields are wrong here, and the snapshot id is the one reported, which fixes the order of
  // the two rules.
  EXPECT_EQ(rule("{" + desktop + R"(,"snapshot_id":"","captured_at":"x"})"), "snapshot_id must not be empty");
  // 2023 is not a leap year, so the form is right and the day does not exist.
  EXPECT_EQ(rule("{" + desktop + R"(,"captured_at":"2023-02-29T00:00:00Z"})"),
            "captured_at must be an RFC3339 timestamp");
  // One zero is enough to break the rule, even beside a usable window_id.
  EXPECT_EQ(rule(R"({"source":{"kind":"window","pid":0,"window_id":5}})"),
            "window capture metadata requires positive pid and window_id");
  // The id is compared exactly: neither another letter case nor a trailing space is forgiven.
  for (const char* id : {"Primary", "primary "}) {
    EXPECT_EQ(rule(std::string(R"({"source":{"kind":"primary_desktop","display_id":")") + id + "\"}}"),
              R"(desktop capture metadata supports only display_id "primary")");
  }
}

TEST(LocalCaptureMetadata, Rfc3339Timestamps) {
  // The edges that pass: a leap day in 2000 (divisible by 400), lower-case t and z, second 60, the
  // year 0000, and an offset of 23 hours 59 minutes.
  for (const char* good : {"2000-02-29T00:00:00Z", "2024-01-01t00:00:00z", "2024-02-29T23:59:60.125+05:30",
                           "0000-01-01T00:00:00-23:59", "2024-12-31T23:59:59.000000001Z"}) {
    EXPECT_TRUE(is_rfc3339_timestamp(good)) << good;
  }
  // Near misses of the same edges: 1900 is divisible by 100 but not by 400, a dot needs a digit
  // after it, an offset hour stops at 23 and a second at 60. Text left over after the zone is
  // refused, as in "+05:300".
  for (const char* bad : {"2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2024-01-01 00:00:00Z",
                          "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+24:00",
                          "2024-04-31T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:61Z",
                          "2024-01-01T00:00:00+05:300", "2024-01-01T00:00:00Zx", "2024-13-01T00:00:00Z"}) {
    EXPECT_FALSE(is_rfc3339_timestamp(bad)) << bad;
  }
}

// A PNG of this header followed by `idat` as its image data.
std::string png_with(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t type,
                     const std::string& idat) {
  // Builds one PNG chunk: length, kind, data, checksum.
  const auto chunk = [](std::string_view kind, const std::string& data) {
    std::string out;
    const auto put32 = [&](std::uint32_t v) {
      // Writes the highest byte first, as PNG requires: 640 becomes 00 00 02 80.
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
    };
    // The length counts the data alone, 7 for "corrupt", while the checksum below also covers the
    // four letters of the kind.
    put32(static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(kind) + data;
    out += body;
    put32(static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    return out;
  };
  std::string ihdr;
  for (auto v : {width, height}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>(v >> s));
  }
  // Completes the 13 bytes of the header: 8 for the two sides, then depth and colour type, then
  // zeros for compression, filter and interlace.
  ihdr += {static_cast<char>(depth), static_cast<char>(type), 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

TEST(PngCheck, LimitsAreTheHeadersAndTheDecodedSize) {
  // "corrupt" is no compressed stream, so passing shows that the image data is not decoded.
  EXPECT_EQ(check_png_dimensions(png_with(640, 480, 8, 2, "corrupt")).value(), (std::pair{640u, 480u}));
  EXPECT_TRUE(check_png_dimensions(png_with(16384, 8192, 8, 6, "x")));  // 512 MiB exactly
  // Both pictures keep within 16384 a side and fail on size alone. The first needs 16384 x 16384 x
  // 8 bytes, 2 GiB; the second needs 536936448, one row of 65536 bytes over the limit.
  for (const auto& png : {png_with(16384, 16384, 16, 6, "x"), png_with(16384, 8193, 8, 6, "x")}) {
    auto checked = check_png_dimensions(png);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, "invalid_png");
    EXPECT_EQ(checked.error().message, "PNG image is invalid");
    EXPECT_EQ(checked.error().detail, "PNG dimensions exceed local perception limits");
  }
  // One pixel too wide, a width of zero, and bytes that are no PNG.
  for (const auto& png : {png_with(16385, 1, 8, 2, "x"), png_with(0, 1, 8, 2, "x"), std::string("not a png")}) {
    auto checked = check_png_dimensions(png);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "PNG image is invalid");
    EXPECT_FALSE(checked.error().detail.value_or("").empty());
    // These fail earlier, in the layout reader, so the detail has to be its text and not the one
    // for the decoded size.
    EXPECT_NE(checked.error().detail, "PNG dimensions exceed local perception limits");
  }
}

// The order of the members matters: `image` writes the bytes of `png`, which therefore has to be
// declared first. Folder is the base, so its directory exists before either file is written.
struct ParseCommand : Folder {
  std::string png = [] {
    // A 32 x 24 picture of three channels, 2304 samples of the same value.
    velmoran::picture::Picture p{32, 24, 3, std::vector<std::uint8_t>(32 * 24 * 3, 90)};
    return *velmoran::picture::encode_png(p, SIZE_MAX);
  }();
  std::string capture = put(
      "capture.json",
      R"({"source":{"kind":"window","pid":4242,"window_id":1311010},"captured_at":"2024-02-29T23:59:60.125+05:30"})");
  std::string image = put("shot.png", png);
  perception::PerceptionClient client;  // no worker: not installed
  // The opener returns a copy of `client` as it stands at the call, so one fixture can run the
  // command several times.
  Ran parse(std::vector<std::string> args) {
    std::ostringstream out;
    const int status = run_perception_parse(
        args, out, [this] { return std::expected<perception::PerceptionClient, PerceptionCliError>(client); });
    return {status, out.str()};
  }
};

TEST_F(ParseCommand, WithoutAnExtensionTheParseIsNotInstalled) {
  const auto r = parse({"parse", "--image", image, "--capture", capture, "--json"});
  EXPECT_EQ(r.status, 1);
  const auto doc = boost::json::parse(r.out);
  EXPECT_EQ(doc.at("error").at("code"), "not_installed");
  EXPECT_EQ(doc.at("error").at("retryable"), false);
  // One line feed in the whole output: the error is a single compact line, ended once.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  // Metadata is checked before the image is read.
  const auto bad = parse({"parse", "--image", root.string() + "/none.png", "--capture", put("bad.json", "{}"), "--json"});
  // Column 2 is the closing brace of "{}", where the missing field becomes certain. The image
  // named in this call does not exist, yet it is not what gets reported.
  EXPECT_EQ(bad.out, R"({"ok":false,"error":{"code":"invalid_capture_metadata","message":"capture metadata is invalid",)"
                     R"("retryable":false,"detail":"missing field `source` at line 1 column 2"}})" "\n");
}

// The installed store decides: none at all is "not_installed", an active
// extension that cannot be loaded is "artifact_invalid" with why.
TEST_F(ParseCommand, TheInstalledStoreDecidesBetweenNotInstalledAndInvalid) {
  velmoran::test_support::ScopedEnv env;
  // Points the store into the test's folder, so an extension installed for the user running the
  // test is not found.
  env.set("QUV_DRIVER_RS_HOME", (root / "home").string());
  const std::vector<std::string> args{"parse", "--image", image, "--capture", capture, "--json"};
  // Returns the whole error object, which lets the invalid case below look at its message, detail
  // and retryable flag as well.
  const auto code_of = [&] {
    std::ostringstream out;
    EXPECT_EQ(run_perception_parse(args, out), 1);
    return boost::json::parse(out.str()).at("error").as_object();
  };
  // Has to come before the files below are made: at this point the home folder does not exist at
  // all, and that counts as not installed, not as an error.
  EXPECT_EQ(code_of().at("code"), "not_installed");
  fs::create_directories(root / "home/extensions/quv-perception");
  // The file exists but holds no JSON, so the store has an active entry that cannot be loaded.
  std::ofstream(root / "home/extensions/quv-perception/active.json") << "not a pointer";
  const auto invalid = code_of();
  EXPECT_EQ(invalid.at("code"), "artifact_invalid");
  EXPECT_EQ(invalid.at("message"), "the installed quv-perception extension is invalid");
  EXPECT_FALSE(invalid.at("detail").as_string().empty());
  EXPECT_EQ(invalid.at("retryable"), false);
}

TEST_F(ParseCommand, TheFixtureWorkersRegionsWithTheLocalInputAndSortedKeys) {
  // Supplies the worker's executable and stays in scope until both runs below are over.
  perception::testing::FixtureScratch scratch;
  auto config = std::make_shared<perception::PerceptionWorkerLaunch>();
  config->executable = scratch.worker();
  config->arguments = {"regions", "0", velmoran::digest::sha256_hex(png)};
  // Replaces the empty client before the first parse, whose opener then copies this one.
  client = {std::make_shared<perception::PerceptionClientState>(), config,
            std::make_shared<perception::BwrapContainment>()};

  // The options come in another order than in the tests above, which must make no difference.
  const auto r = parse({"parse", "--json", "--capture", capture, "--image", image});
  // Stops here on failure and shows the error document, because the lookups below expect the
  // fields of a result.
  ASSERT_EQ(r.status, 0) << r.out;
  const auto doc = boost::json::parse(r.out);
  // Writing the parsed document again with sorted keys must give the same bytes, which checks
  // order, indentation and the final line feed at once.
  EXPECT_EQ(r.out, velmoran::json::write_indented(doc, velmoran::json::KeyOrder::sorted) + "\n");
  const std::string digest = velmoran::digest::sha256_hex(png);
  const std::string id = "local_png_" + digest.substr(0, 24);
  EXPECT_EQ(id.size(), 34u);
  const auto& capture_out = doc.at("capture");
  EXPECT_EQ(capture_out.at("capture_id"), value(id));
  // The source from the capture file arrives with its kind, pid and window id unchanged.
  EXPECT_EQ(capture_out.at("source"), boost::json::parse(R"({"kind":"window","pid":4242,"window_id":1311010})"));
  EXPECT_EQ(capture_out.at("screenshot").at("reference"), value("local-png-sha256:" + digest));
  EXPECT_EQ(capture_out.at("captured_at"), "2024-02-29T23:59:60.125+05:30");
  // Objects compare equal whatever the order of their keys. snapshot_id is null because the
  // capture file names none.
  EXPECT_EQ(doc.at("local_input"),
            boost::json::parse(R"({"action_authority":"none","action_eligible":false,"kind":"local_file",)"
                               R"("reason":"Local image input is not a Driver-owned capture and cannot authorize input.",)"
                               R"("sha256":")" + digest + R"(","snapshot_id":null})"));
  // Only the error document carries an "ok" key; success is told by the exit status.
  EXPECT_FALSE(doc.as_object().contains("ok"));
  EXPECT_FALSE(doc.at("regions").as_array().empty());

  // The same bytes under another name are the same capture.
  const auto again = parse({"parse", "--json", "--capture", capture, "--image", put("copy.png", png)});
  // The id depends on the bytes alone, so neither the file name nor a second run changes it.
  EXPECT_EQ(boost::json::parse(again.out).at("capture").at("capture_id"), value(id));
}

}  // namespace
}  // namespace quv::app
