// The capability manifest reader over files in a temporary tree: each
// refusal in its step's order with its sentence, the record a good file
// gives, other encodings, and the digest against sha256sum. npm's yaml
// reads every fixture too, so each refusal is the reader's own and not a
// YAML syntax error.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_support.hpp"
#include "driver/authorization/manifest.hpp"
#include "driver/authorization/manifest_test_support.hpp"

namespace quv::authorization {
namespace {

namespace stdfs = std::filesystem;

// The wall clock in milliseconds that the tests hand to the reader, so that an expiry can be
// checked as an exact sum.
constexpr std::int64_t kWall = 1'800'000'000'000;

// One manifest text with the result expected from this reader and from the second YAML reader, so
// that both tests share a single table.
struct Fixture {
  // Becomes the file's name and the label on failure. It has to be unique, since the peer test
  // writes all the files before any is read, and a second fixture of the same name would overwrite
  // the first.
  std::string name;
  // May hold {dir}, which is filled in just before the file is written.
  std::string text;
  std::string outcome;  // "ok", or the sentence with {path} for the file and {dir} for the tree
  bool document = true;  // one YAML document (false: deliberately none or two)
  std::string peer = "ok";  // what npm's yaml says of it
};

// The order of the checks shows in texts with more than one fault. version_0 and v3_mode also lack
// an allow list, yet the version and the mode are what they are refused for. In the same way
// origin_path allows click, which origin_bypass refuses beside origins, but the malformed origin
// is reported first.
std::vector<Fixture> fixtures() {
  const std::string v3 = "version: 3\nallow:\n  tools: [click]\n";
  // A legacy version needs its mode and both lifetimes before later checks are reached, so
  // fixtures about ask sets or history start from this text. It is one line longer than v3.
  const std::string v2 = "version: 2\nmode: bounded\nexpires_after: 1h\nidle_timeout: 10m\nallow: {tools: [click]}\n";
  // Sentences with this prefix come from reading the YAML into its fields. Those without it come
  // from checks on values that were already read, and carry no position.
  const std::string parse = "failed to parse capability manifest {path}: ";
  // An empty value and an explicit null are told apart for some keys. "allow:" with nothing after
  // it gives the same refusal as no allow at all, and "resources:" alone is accepted, but "~" is a
  // type error for both. For mode the null is harmless: v3_null_mode passes where a real mode
  // would be refused.
  return {
      {"empty", "", "capability manifest {path} is empty", false},
      {"comment", "# nothing here\n\n", parse + "EOF while parsing a value", false},
      {"no_version", "{}\n", parse + "missing field `version` at line 1 column 1"},
      {"scalar", "just text\n", parse + "invalid type: string \"just text\", expected struct RawManifest at line 1 column 1"},
      {"two_docs", v3 + "---\n" + v3, parse + "deserializing from YAML containing more than one document is not supported",
       false},
      {"unknown_top", v3 + "extra: 1\n",
       parse + "unknown field `extra`, expected one of `version`, `mode`, `expires_after`, `idle_timeout`, "
               "`resources`, `allow`, `deny`, `ask` at line 4 column 1"},
      {"repeated_top", v3 + "version: 3\n", parse + "duplicate field `version` at line 4 column 1", true,
       "Map keys must be unique at line 4, column 1:"},
      {"version_4", "version: 4\nallow: {tools: [click]}\n", "unsupported capability manifest version 4; expected 1, 2, or 3"},
      {"version_0", "version: 0\n", "unsupported capability manifest version 0; expected 1, 2, or 3"},
      {"version_quoted", "version: '3'\n", parse + "invalid type: string \"3\", expected u32 at line 1 column 11"},
      {"version_negative", "version: -3\n", parse + "invalid value: integer `-3`, expected u32 at line 1 column 10"},
      {"version_fraction", "version: 2.5\n", parse + "invalid type: floating point `2.5`, expected u32 at line 1 column 10"},
      {"version_huge", "version: 4294967296\n",
       parse + "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"v3_mode", "version: 3\nmode: bounded\n", "capability manifest version 3 must not declare mode"},
      {"v3_null_mode", v3 + "mode: ~\n", "ok"},
      {"v2_autonomous", "version: 2\nmode: autonomous\nexpires_after: 1h\nidle_timeout: 1h\nallow: {tools: [click]}\n",
       "ok"},
      {"v2_standard", "version: 2\nmode: standard\nexpires_after: 1h\nidle_timeout: 1h\n",
       "legacy capability manifest mode must be bounded"},
      {"v2_no_mode", "version: 2\nexpires_after: 1h\nidle_timeout: 1h\n", "legacy capability manifest mode must be bounded"},
      {"v1_no_lifetime", "version: 1\nmode: bounded\nidle_timeout: 1h\n",
       "legacy capability manifests require expires_after and idle_timeout"},
      {"v3_no_lifetimes", v3, "ok"},
      {"expires_24h", v3 + "expires_after: 24h\n", "ok"},
      {"expires_86400s", v3 + "expires_after: 86400s\n", "ok"},
      {"expires_spaced", v3 + "expires_after: ' 30m '\n", "ok"},
      {"expires_1441m", v3 + "expires_after: 1441m\n", "expires_after must be greater than zero and no more than 24h"},
      {"expires_0s", v3 + "expires_after: 0s\n", "expires_after must be greater than zero and no more than 24h"},
      {"expires_fraction", v3 + "expires_after: 1.5h\n", "invalid duration '1.5h'; use forms such as 30m or 8h"},
      {"expires_inner_space", v3 + "expires_after: 30 m\n", "invalid duration '30 m'; use forms such as 30m or 8h"},
      {"expires_upper", v3 + "expires_after: 30M\n", "invalid duration unit in '30M'; expected s, m, or h"},
      {"expires_sign", v3 + "expires_after: '-5m'\n", "invalid duration '-5m'; use forms such as 30m or 8h"},
      {"expires_overflow", v3 + "expires_after: 18446744073709551616s\n",
       "invalid duration '18446744073709551616s'; use forms such as 30m or 8h"},
      {"expires_saturating", v3 + "expires_after: 18446744073709551615h\n",
       "expires_after must be greater than zero and no more than 24h"},
      {"idle_over_expiry", v3 + "expires_after: 1h\nidle_timeout: 8h\n",
       "idle_timeout must be greater than zero and no more than expires_after when both are declared"},
      {"idle_equal", v3 + "expires_after: 1h\nidle_timeout: 60m\n", "ok"},
      {"idle_alone", v3 + "idle_timeout: 100h\n", "ok"},
      {"tool_unknown", "version: 3\nallow: {tools: [click, ' Click']}\n",
       "capability manifest allow.tools contains unknown or unreviewed tool ' Click'"},
      {"tool_repeat", "version: 3\nallow: {tools: [run_steps, ' run_actions ']}\n",
       "capability manifest allow.tools repeats 'run_steps'"},
      {"tool_number", "version: 3\nallow: {tools: [click]}\ndeny: {tools: [12]}\n",
       "capability manifest deny.tools contains unknown or unreviewed tool '12'"},
      {"v3_ask", v3 + "ask: {}\n", "capability manifest version 3 does not support ask.tools"},
      {"v3_empty_ask", v3 + "ask:\n", "ok"},
      {"ask_and_deny", v2 + "deny: {tools: [kill_app]}\nask: {tools: [kill_app]}\n",
       "capability manifest tool 'kill_app' appears in more than one decision set"},
      {"ask_and_allow", v2 + "ask: {tools: [click]}\n",
       "capability manifest tool 'click' appears in more than one decision set"},
      {"allow_empty", "version: 3\nallow:\ndeny: {tools: [click]}\n", "capability manifest allow.tools must not be empty"},
      {"allow_absent", "version: 3\n", "capability manifest allow.tools must not be empty"},
      {"allow_null", "version: 3\nallow: ~\n",
       parse + "invalid type: unit value, expected struct RawToolSet at line 2 column 8"},
      {"profile_zero", v3 + "resources: {browser: {existing_profiles: [{pid: 0, window_id: 1}]}}\n",
       "browser existing_profiles entries require positive pid and window_id"},
      {"profile_repeat",
       v3 + "resources: {browser: {existing_profiles: [{pid: 4, window_id: 1}, {pid: 4, window_id: 1}]}}\n",
       "browser existing_profiles repeats pid 4 window 1"},
      {"v1_profiles",
       "version: 1\nmode: bounded\nexpires_after: 1h\nidle_timeout: 1h\nallow: {tools: [click]}\n"
       "resources: {browser: {profiles: [{kind: isolated}]}}\n",
       "browser profiles require capability manifest version 2 or later"},
      {"profile_kind", v3 + "resources: {browser: {profiles: [{kind: ' shared '}]}}\n",
       "unsupported browser profile kind 'shared'; expected isolated or existing_profile"},
      {"origin_slash", "version: 3\nallow: {tools: [browser_navigate]}\n"
                       "resources: {browser: {origins: ['https://example.com/']}}\n",
       "ok"},
      {"origin_path", v3 + "resources: {browser: {origins: ['https://example.com/app']}}\n",
       "browser origin 'https://example.com/app' must be an exact canonical origin without a path"},
      {"origin_case", v3 + "resources: {browser: {origins: ['https://Example.com']}}\n",
       "browser origin 'https://Example.com' must be an exact canonical origin without a path"},
      {"origin_scheme", v3 + "resources: {browser: {origins: ['ftp://example.com']}}\n",
       "browser URL or origin 'ftp://example.com' must use http or https"},
      {"origin_repeat", "version: 3\nallow: {tools: [browser_click]}\n"
                        "resources: {browser: {origins: ['https://example.com', 'https://example.com/']}}\n",
       "browser origins repeats 'https://example.com'"},
      {"origin_bypass", "version: 3\nallow: {tools: [browser_click, click]}\n"
                        "resources: {browser: {origins: ['https://example.com']}}\n",
       "origin-scoped capability manifests cannot allow 'click' because it bypasses the typed browser origin adapter"},
      {"applications_zero", v3 + "resources: {desktop: {applications: [5, 0]}}\n",
       "desktop applications entries must be positive pids"},
      {"v1_apps",
       "version: 1\nmode: bounded\nexpires_after: 1h\nidle_timeout: 1h\nallow: {tools: [click]}\n"
       "resources: {apps: [{bundle_id: com.example}]}\n",
       "application identity resources require capability manifest version 2 or later"},
      {"app_both", v3 + "resources: {apps: [{bundle_id: a, executable: /bin/sh}]}\n",
       "each application resource must declare exactly one of bundle_id or executable"},
      {"app_windows", v3 + "resources: {apps: [{bundle_id: a, windows: some}]}\n",
       "unsupported application windows scope 'some'; expected all"},
      {"app_terminate", v3 + "resources: {apps: [{bundle_id: a, terminate: Any}]}\n",
       "unsupported application terminate scope 'Any'; expected deny, driver_launched, or any"},
      {"window_no_id", v3 + "resources: {desktop: {windows: [{pid: 3}]}}\n",
       parse + "missing field `window_id` at line 4 column 33"},
      {"window_negative", v3 + "resources: {desktop: {windows: [{pid: 3, window_id: -2}]}}\n",
       parse + "invalid value: integer `-2`, expected u64 at line 4 column 53"},
      {"window_pid_zero", v3 + "resources: {desktop: {windows: [{pid: 0, window_id: 2}]}}\n",
       "desktop windows entries require positive pid and window_id"},
      {"window_pid_text", v3 + "resources: {desktop: {windows: [{pid: '3', window_id: 2}]}}\n",
       parse + "invalid type: string \"3\", expected i64 at line 4 column 40"},
      {"display_input", v3 + "resources:\n  desktop:\n    display_input: true\n",
       parse + "unknown field `display_input`, expected one of `applications`, `windows`, `display` at line 6 "
               "column 5"},
      {"resources_empty", v3 + "resources:\n", "ok"},
      {"resources_null", v3 + "resources: ~\n",
       parse + "invalid type: unit value, expected struct RawResources at line 4 column 12"},
      {"directory_extra_key", v3 + "resources:\n  files:\n    read:\n      - {dir: '{dir}', why: reports}\n", "ok"},
      {"directory_no_dir", v3 + "resources: {files: {read: [{recursive: true}]}}\n",
       parse + "data did not match any variant of untagged enum RawPathResource at line 4 column 28"},
      {"directory_quoted_flag", v3 + "resources: {files: {read: [{dir: '{dir}', recursive: 'true'}]}}\n",
       parse + "data did not match any variant of untagged enum RawPathResource at line 4 column 28"},
      {"directory_number", v3 + "resources: {files: {read: [{dir: 123}]}}\n",
       "files.read path '123' must be absolute and contain no '..' components"},
      {"path_number", v3 + "resources: {files: {write: [42]}}\n",
       parse + "data did not match any variant of untagged enum RawPathResource at line 4 column 29"},
      {"v1_directory",
       "version: 1\nmode: bounded\nexpires_after: 1h\nidle_timeout: 1h\nallow: {tools: [click]}\n"
       "resources: {files: {read: [{dir: '{dir}'}]}}\n",
       "files.read directory roots require capability manifest version 2 or later"},
      {"file_ancestor", v3 + "resources: {files: {write: ['{dir}/plain.txt/out']}}\n",
       "files.write path '{dir}/plain.txt/out' could not be resolved safely: an ancestor of the path is not a directory"},
      {"terminate_repeat", v3 + "resources: {processes: {terminate: [9, 9]}}\n", "processes.terminate repeats pid 9"},
      {"config_retired", v3 + "resources: {driver_configuration: {changes: [{key: ' capture_scope ', value: 1}]}}\n",
       "driver_configuration changes require a non-retired config key"},
      {"config_empty_key", v3 + "resources: {driver_configuration: {changes: [{key: '', value: 1}]}}\n",
       "driver_configuration changes require a non-retired config key"},
      {"config_same_key", v3 + "resources: {driver_configuration: {changes: [{key: a, value: 1}, {key: a, value: 2}]}}\n",
       "ok"},
      {"config_repeat",
       v3 + "resources: {driver_configuration: {changes: [{key: a, value: {x: [1]}}, {key: ' a', value: {x: [1]}}]}}\n",
       "driver_configuration changes repeats exact change 'a'"},
      {"config_nan", v3 + "resources: {driver_configuration: {changes: [{key: a, value: .nan}]}}\n",
       parse + "invalid value: a number without a JSON form (.inf or .nan) at line 4 column 62"},
      {"history_v2", v2 + "resources: {computer_history: {operations: [status]}}\n",
       "computer_history resources require capability manifest version 3"},
      {"history_word", v3 + "resources: {computer_history: {operations: [delete]}}\n",
       "unsupported computer_history operation 'delete'; expected status or query"},
      {"history_repeat", v3 + "resources: {computer_history: {operations: [' status', query, 'query ']}}\n",
       "computer_history operations repeats 'query'"},
      {"json", R"({"version": 3, "allow": {"tools": ["click"]}})", "ok"},
  };
}

// Replaces the placeholders in a copy of the text. Only the whole token with its closing brace
// matches, so the YAML mapping "{dir: ..." is left alone while the "{dir}" inside its value is
// filled.
std::string filled(std::string text, const std::string& path, const std::string& dir) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{path}", path}, {"{dir}", dir}}) {
    // The search goes on behind the inserted value, so a value that held its own placeholder could
    // not loop forever.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// A temporary directory that lives as long as the test, holding one ordinary file and the
// manifests written into it.
struct Tree {
  velmoran::test_support::TempDir dir;
  // Made canonical because the reader gives resolved paths, and a temporary directory may itself
  // be reached through a link. It is initialised from dir, so dir must stay declared before it.
  std::string root = stdfs::canonical(dir.path()).string();
  // An ordinary file, so that file_ancestor can ask for a path below something that is not a
  // directory.
  Tree() { std::ofstream(dir.path() / "plain.txt") << "x"; }
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string path = (dir.path() / (name + ".yaml")).string();
    // Binary mode keeps the bytes exactly as given, which the encoding and digest tests depend on.
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

// Reduces a read to "ok" or its sentence. The fixed clock keeps the result independent of when the
// test runs.
std::string outcome_of(const std::string& path) {
  auto read = read_capability_manifest(path, testing::fixed_clocks(kWall));
  return read ? "ok" : read.error().message;
}

TEST(ManifestReader, EachRefusalIsItsStepsSentence) {
  Tree t;
  // Several fixtures sit on either side of a limit. 24h and 86400s are the same length and pass,
  // while 1441m is 86460 seconds and fails. 18446744073709551615 still fits 64 unsigned bits, so
  // with "h" it is read and then fails the range check; one more cannot be read and is called an
  // invalid duration. 4294967296 is one above the largest 32-bit version number.
  for (const auto& f : fixtures()) {
    const std::string path = t.write(f.name, filled(f.text, "", t.root));
    // Both strings are filled, but with different paths: {dir} is the canonical root, and {path}
    // is the file name just as it was handed to the reader.
    EXPECT_EQ(outcome_of(path), filled(f.outcome, path, t.root)) << f.name;
  }
  // Failures to open or read have their own prefix and end with the system's error text.
  EXPECT_EQ(outcome_of(t.root + "/absent.yaml"),
            "failed to read capability manifest " + t.root + "/absent.yaml: No such file or directory");
  EXPECT_EQ(outcome_of(t.root), "failed to read capability manifest " + t.root + ": Is a directory");
  // \xE9 is an accented letter in Latin-1, but before "]" it is an incomplete sequence in UTF-8.
  // The refusal is about the encoding and comes before the tool name is looked at.
  const std::string latin1 = t.write("latin1", "version: 3\nallow: {tools: [caf\xE9]}\n");
  EXPECT_EQ(outcome_of(latin1), "failed to parse capability manifest " + latin1 + ": stream did not contain valid UTF-8");
}

// Guards the table itself. A typing mistake in a fixture could produce a refusal for the wrong
// reason, and the second reader would show it.
TEST(ManifestReader, EveryFixtureIsOneDocumentToAnotherReader) {
  Tree t;
  std::string paths, expected;
  for (const auto& f : fixtures()) {
    // One path per line, in table order; the answers are read back in that same order.
    paths += t.write(f.name, filled(f.text, "", t.root)) + "\n";
    // A fixture that is deliberately not one document is counted from its text: empty or starting
    // with a comment gives none, anything else two. The empty test has to come first, before the
    // first character is looked at.
    expected += f.name + ": " + (f.document ? f.peer : f.text.empty() || f.text[0] == '#' ? "0 documents" : "2 documents") + "\n";
  }
  int status = 0;
  std::istringstream answers(velmoran::test_support::run_with_input(
      "node " + ::velmoran::test_support::source_dir() + "/tests/peers/yaml_read.mjs", paths, status));
  // Without a clean exit the answers mean nothing, so the test stops before comparing them.
  ASSERT_EQ(status, 0);
  std::string got, line;
  for (const auto& f : fixtures()) {
    // Stops when fewer lines came back than there are fixtures, instead of reusing the previous
    // line for the rest.
    ASSERT_TRUE(std::getline(answers, line));
    got += f.name + ": " + line + "\n";
  }
  // One comparison at the end shows all differing fixtures together.
  EXPECT_EQ(got, expected);
}

// One text that uses each resource section, with stray spaces, aliases, a hexadecimal number and
// trailing slashes mixed in, so that the record below also proves the clean-up. Optional members
// are present in one entry and absent in another, which brings out their defaults.
constexpr std::string_view kFull = R"(# every kind of resource
version: 3
expires_after: 2h
idle_timeout: 30m
allow:
  tools: [" browser_click", browser_navigate, launch_app, kill_app, history_status]
deny:
  tools: [run_actions, type_text_chars]
resources:
  apps:
    - {bundle_id: " com.example.mail ", launch: true}
    - {executable: "{dir}/bin/tool", terminate: driver_launched, windows: all}
  browser:
    existing_profiles: [{pid: 40, window_id: 41}]
    profiles: [{kind: isolated_new}, {kind: " existing_profile"}]
    origins: ["https://mail.example.com/", "http://[::1]:8080"]
  desktop:
    applications: [7]
    windows: [{pid: 7, window_id: 0x10}]
    display: true
  files:
    read: ["{dir}/in/report.pdf", {dir: "{dir}/in", recursive: true}]
    write: [{dir: "{dir}/out"}]
  processes:
    terminate: [99]
  driver_configuration:
    changes:
      - {key: " cursor_theme", value: {name: dusk, size: 2}}
      - {key: fast_path, value: true}
  computer_history:
    operations: [query, " status "]
)";

TEST(ManifestReader, TheRecordHoldsWhatTheFileGrants) {
  Tree t;
  // Only "in" is created. bin/tool, out and in/report.pdf do not exist, so the test also shows
  // that a manifest may name things that are made later.
  stdfs::create_directories(t.dir.path() / "in");
  auto read = read_capability_manifest(t.write("full", filled(std::string(kFull), "", t.root)), testing::fixed_clocks(kWall));
  // Stops with the reader's sentence, since dereferencing a failed result below would not be
  // valid.
  ASSERT_TRUE(read) << read.error().message;
  // The result holds a pointer to the record, hence the two stars. The reference is good only
  // while read is alive.
  const CapabilityManifest& m = **read;
  using Set = std::set<std::string, std::less<>>;
  EXPECT_EQ(m.version, 3u);
  // The set is sorted, so this is not the order in the file, and " browser_click" has lost its
  // space.
  EXPECT_EQ(m.allowed_tools, (Set{"browser_click", "browser_navigate", "history_status", "kill_app", "launch_app"}));
  // run_actions and type_text_chars are stored under the names of the tools they stand for.
  EXPECT_EQ(m.denied_tools, (Set{"run_steps", "type_text"}));
  EXPECT_TRUE(m.asked_tools.empty());
  // Two hours are 7200 seconds, or 7,200,000 milliseconds, added to the fixed clock. The expiry is
  // a point in time.
  EXPECT_EQ(m.expires_at, static_cast<UnixMillis>(kWall) + 7'200'000);
  // The idle limit, in contrast, stays a length and is kept in seconds: 30 minutes are 1800.
  EXPECT_EQ(m.idle_timeout_seconds, 1800u);
  ASSERT_EQ(m.applications.size(), 2u);
  EXPECT_EQ(m.applications[0].bundle_id, "com.example.mail");
  EXPECT_TRUE(m.applications[0].launch);
  // The first entry names neither a terminate nor a windows scope. It may not be terminated, yet
  // it covers all its windows.
  EXPECT_EQ(m.applications[0].terminate, TerminateScope::deny);
  EXPECT_EQ(m.applications[0].windows, WindowsScope::all);
  // The path is stored resolved, although no file exists there.
  EXPECT_EQ(m.applications[1].executable, t.root + "/bin/tool");
  EXPECT_EQ(m.applications[1].terminate, TerminateScope::driver_launched);
  EXPECT_EQ(m.applications[1].windows, WindowsScope::all);
  // Listed window pairs and the profile kind below are separate grants, recorded side by side.
  EXPECT_EQ(m.existing_profile_windows, (std::set<PidWindow>{{40, 41}}));
  EXPECT_TRUE(m.existing_profile_kind);
  // The trailing slash is gone, so the stored form is the bare origin. Port 8080 is not the http
  // default and therefore stays.
  EXPECT_EQ(m.browser_origins, (Set{"http://[::1]:8080", "https://mail.example.com"}));
  EXPECT_EQ(m.desktop_applications, std::set<std::int64_t>{7});
  // YAML reads 0x10 as a number, so the window id is 16.
  EXPECT_EQ(m.desktop_windows, (std::set<PidWindow>{{7, 16}}));
  EXPECT_TRUE(m.desktop_display);
  // A plain string and a directory entry in the same list end up in separate members, even though
  // the directory would cover the file as well.
  EXPECT_EQ(m.files_read.exact_paths, Set{t.root + "/in/report.pdf"});
  ASSERT_EQ(m.files_read.directory_roots.size(), 1u);
  EXPECT_EQ(m.files_read.directory_roots[0].path, t.root + "/in");
  EXPECT_TRUE(m.files_read.directory_roots[0].recursive);
  ASSERT_EQ(m.files_write.directory_roots.size(), 1u);
  // The write entry leaves out recursive, which means direct entries only.
  EXPECT_FALSE(m.files_write.directory_roots[0].recursive);
  EXPECT_EQ(m.terminate_pids, std::set<std::int64_t>{99});
  // Changes keep their order in the file, which lets the next checks go by index.
  ASSERT_EQ(m.configuration_changes.size(), 2u);
  EXPECT_EQ(m.configuration_changes[0].first, "cursor_theme");
  // The key was trimmed and the value became JSON, with its members in the order they were written
  // and 2 still an integer.
  EXPECT_EQ(boost::json::serialize(m.configuration_changes[0].second), R"({"name":"dusk","size":2})");
  EXPECT_EQ(m.configuration_changes[1].first, "fast_path");
  EXPECT_EQ(m.history_operations, (Set{"query", "status"}));

  // A legacy manifest's ask tools are denied; nothing is ever asked.
  auto legacy = read_capability_manifest(
      t.write("legacy", "version: 1\nmode: autonomous\nexpires_after: 1h\nidle_timeout: 5m\n"
                        "allow: {tools: [click]}\nask: {tools: [kill_app, ' type_text_chars']}\n"));
  ASSERT_TRUE(legacy) << legacy.error().message;
  // Both the ask and the allow list were accepted, and the asked tools went through the same
  // trimming and alias step as denied ones.
  EXPECT_EQ((*legacy)->denied_tools, (Set{"kill_app", "type_text"}));
  EXPECT_TRUE((*legacy)->asked_tools.empty());
  // Five minutes in seconds.
  EXPECT_EQ((*legacy)->idle_timeout_seconds, 300u);
}

// Shows that the text is decoded before it is parsed, first through a refusal that repeats a
// non-ASCII name and then through a manifest that is accepted.
TEST(ManifestReader, AnUtf16FileReadsAsItsUtf8Twin) {
  Tree t;
  // The two escaped pairs are the UTF-8 bytes of an accented e. The name is unknown on purpose, so
  // that the decoded text comes back in the sentence.
  const std::string twin = t.write("twin", "version: 3\nexpires_after: 8h\nallow:\n  tools: [get_config, \"\xC3\xA9t\xC3\xA9\"]\n");
  int status = 0;
  velmoran::test_support::run_with_input("iconv -f UTF-8 -t UTF-16 " + twin + " > " + t.root + "/wide.yaml", "", status);
  ASSERT_EQ(status, 0);
  std::ifstream wide(t.root + "/wide.yaml", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(wide)), {});
  // Makes sure that the converted file really starts with a byte order mark, in either byte order.
  // Without this, the test could pass without trying the encoding it is about.
  ASSERT_TRUE(bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"));
  // Both refuse the same unreviewed name, so both read the same text.
  EXPECT_EQ(outcome_of(twin), "capability manifest allow.tools contains unknown or unreviewed tool '\xC3\xA9t\xC3\xA9'");
  // The files differ in bytes and in name, but this sentence quotes no path, so the two can be
  // compared directly.
  EXPECT_EQ(outcome_of(t.root + "/wide.yaml"), outcome_of(twin));
  const std::string good = t.write("good", "version: 3\nexpires_after: 8h\nallow:\n  tools: [get_config]\n");
  velmoran::test_support::run_with_input("iconv -f UTF-8 -t UTF-16 " + good + " > " + t.root + "/good16.yaml", "",
                                         status);
  auto narrow = read_capability_manifest(good, testing::fixed_clocks(kWall));
  auto utf16 = read_capability_manifest(t.root + "/good16.yaml", testing::fixed_clocks(kWall));
  // Either read failing would make the comparisons below dereference a result that holds no
  // record.
  ASSERT_TRUE(narrow && utf16);
  EXPECT_EQ((*utf16)->allowed_tools, (*narrow)->allowed_tools);
  // Equal only because both reads are given the same fixed clock.
  EXPECT_EQ((*utf16)->expires_at, (*narrow)->expires_at);
  EXPECT_NE((*utf16)->digest, (*narrow)->digest);  // the digest is over the bytes
}

// Recomputes the digest with sha256sum, so the expected value does not come from the code under
// test.
TEST(ManifestReader, TheDigestIsOverTheSchemaTheVersionAndTheBytes) {
  Tree t;
  struct Case {
    std::string name, text, schema;
  };
  // The first two texts differ by two trailing spaces, which mean nothing in YAML but change the
  // bytes. The version 2 file is hashed under another schema string.
  const Case cases[] = {
      {"m", "version: 3\nallow: {tools: [click]}\n", "quv-driver-capability-manifest-v3"},
      {"m_spaced", "version: 3\nallow: {tools: [click]}  \n", "quv-driver-capability-manifest-v3"},
      {"legacy", "version: 2\nmode: bounded\nexpires_after: 1h\nidle_timeout: 1h\nallow: {tools: [click]}\n",
       "quv-driver-session-policy-v2"},
  };
  std::set<std::string> digests;
  for (const auto& c : cases) {
    const std::string path = t.write(c.name, c.text);
    // No clock is passed here: the recomputed sum covers just the schema and the file, so the time
    // of reading cannot matter.
    auto read = read_capability_manifest(path);
    ASSERT_TRUE(read) << read.error().message;
    int status = 0;
    // The doubled backslash reaches the shell as \0, which printf turns into one zero byte. The
    // hashed stream is therefore the schema string, that byte and then the file unchanged.
    const std::string sum = velmoran::test_support::run_with_input(
        "( { printf '" + c.schema + "\\0'; cat " + path + "; } | sha256sum )", "", status);
    // sha256sum prints the hex digits, two spaces and "-" for standard input, so that tail is
    // added to the digest before comparing.
    EXPECT_EQ((*read)->digest + "  -\n", sum) << c.name;
    digests.insert((*read)->digest);
  }
  // Three cases must give three values; in particular, the two trailing spaces alone make a new
  // digest.
  EXPECT_EQ(digests.size(), 3u);
}

}  // namespace
}  // namespace quv::authorization
