/*
 * Runs the connect command end to end in temporary home folders, and checks the mcp.json merge and
 * the version probe by direct calls. Most tests build a Home, whose shell scripts stand in for the
 * agent programs, and pass command words to connect(), which parses them, adds a fixed catalogue
 * and calls run_connect. Results are read back from the report text, the exit status and the files
 * left on disk. Where a test runs the command more than once, the later runs depend on the files
 * the earlier ones left. The RealAgents fixture repeats the main path with the agents' own
 * programs, which find their home through the process environment.
 */
#include "driver/agent_setup/connect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "driver/agent_setup/agent_setup_test_support.hpp"
#include "driver/agent_setup/registry.hpp"
#include "base/test_paths.hpp"

namespace quv::agent_setup {
namespace {

using testing::read_text;
using testing::write_text;
using velmoran::test_support::TempDir;

// Given to run_connect as the running program's path, and expected back as the registered command
// because the bare start name `quv-driver` beside it does not name a file.
const std::string kDriver = "/opt/quv/quv-driver";

// The executable bits are needed for the file to be started as a program. The body is pasted in as
// it is, so callers do their own shell quoting.
void script(const stdfs::path& p, const std::string& body) {
  write_text(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

// Stand-ins for the agents' programs: each writes what its real one keeps.
struct Home {
  // Must stay declared before home and bin: members are initialised in declaration order, and both
  // read dir.path().
  TempDir dir;
  stdfs::path home = dir.path() / "home";
  stdfs::path bin = dir.path() / "bin";
  // No agent folder or program is made here, so a fresh Home reports all four agents as not
  // installed until a test adds something.
  Home() {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(bin);
  }
  // Merges one server into .claude.json, taking its name from the fifth argument and its JSON from
  // the sixth, as in `mcp add-json --scope user quv-driver {...}`. Other servers in the file are
  // kept, and a missing or unparsable file starts as an empty object. `extra` runs first and can
  // delay or end the script; it must end with a newline, since the python3 line is joined straight
  // onto it.
  void claude(const std::string& extra = "") {
    script(bin / "claude", extra +
                               "python3 -c 'import json,sys,os; p=os.path.join(sys.argv[1],\".claude.json\")\n"
                               "try: d=json.load(open(p))\nexcept Exception: d={}\n"
                               "d.setdefault(\"mcpServers\",{})[sys.argv[2]]=json.loads(sys.argv[3]); json.dump(d, open(p,\"w\"))' '" +
                               home.string() + "' \"$5\" \"$6\"");
  }
  // Takes the server name from the third argument, the command from the fifth and its one argument
  // from the sixth. It appends on every call, whatever it was called for, so config.toml existing
  // at all shows that the program was run.
  void codex() {
    script(bin / "codex", "printf '[mcp_servers.%s]\\ncommand = \"%s\"\\nargs = [\"%s\"]\\n' \"$3\" \"$5\" \"$6\" >> '" +
                              (home / ".codex/config.toml").string() + "'");
    // The script's redirection can create config.toml but not the folder around it.
    std::filesystem::create_directories(home / ".codex");
  }
  // Being on PATH is enough for Factory Droid to count as installed. The script writes nothing, so
  // what the tests find under .factory comes from the command itself.
  void droid() { script(bin / "droid", "exit 0"); }
  [[nodiscard]] EnvMap env() const { return {{"HOME", home.string()}, {"PATH", bin.string()}}; }
};

// Covers the choices behind Factory Droid's ratings: click and type_text get `medium`, so a
// missing readOnlyHint counts as not read-only. The read-only list_apps, kill_app in spite of its
// false hint, and the entry that is not an object get no rating.
boost::json::value catalogue() {
  return boost::json::parse(R"({"tools":[
    {"name":"click","annotations":{"readOnlyHint":false}},
    {"name":"type_text","annotations":{}},
    {"name":"list_apps","annotations":{"readOnlyHint":true}},
    {"name":"kill_app","annotations":{"readOnlyHint":false}},
    "not a tool"]})");
}

// The catalogue has to be added after parsing, because the words do not carry one.
CommandText connect(const Home& h, std::vector<std::string> words) {
  auto request = parse_connect_words(words);
  request.catalogue = catalogue();
  return run_connect(request, h.env(), "quv-driver", stdfs::path(kDriver), false);
}

// Needs the output of a `--json` run, as the parse throws on the plain report. The order is
// claude, codex, cursor, droid, or that of the `--client` words when some were given.
std::vector<std::string> statuses(const CommandText& out) {
  std::vector<std::string> s;
  const auto report = boost::json::parse(out.out);
  for (const auto& a : report.at("agents").as_array()) s.emplace_back(a.at("status").as_string());
  return s;
}

// Nanoseconds, because two runs can fall within the same second and whole seconds would then hide
// a rewrite.
std::int64_t mtime(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

TEST(ConnectCommand, ConnectsEachAgentOnceAndThenLeavesThemAlone) {
  Home h;
  h.claude();
  h.codex();
  h.droid();
  // Cursor has no program here; its folder alone makes it count as installed.
  std::filesystem::create_directories(h.home / ".cursor");
  auto first = connect(h, {"--json"});
  EXPECT_EQ(first.status, 0) << first.err;
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(statuses(first), (std::vector<std::string>{"connected", "connected", "connected", "connected"})) << first.out;
  // Compared as text, which also fixes the key order and the final newline.
  EXPECT_TRUE(first.out.ends_with("\"dry_run\":false,\"ok\":true,\"server_name\":\"quv-driver\"}\n")) << first.out;
  // What each agent's reader finds.
  EXPECT_EQ(boost::json::parse(read_text(h.home / ".claude.json")).at("mcpServers").at("quv-driver"),
            boost::json::parse(R"({"args":["mcp"],"command":"/opt/quv/quv-driver"})"));
  auto toml = testing::python_read("toml", read_text(h.home / ".codex/config.toml"));
  EXPECT_EQ(toml.value.at("mcp_servers").at("quv-driver").at("command"), boost::json::value(kDriver));
  EXPECT_EQ(boost::json::parse(read_text(h.home / ".cursor/mcp.json")).at("mcpServers").at("quv-driver"),
            boost::json::parse(R"({"args":["mcp"],"command":"/opt/quv/quv-driver","type":"stdio"})"));
  // Only the ratings are expected, since no settings.json existed before the run.
  EXPECT_EQ(boost::json::parse(read_text(h.home / ".factory/settings.json")),
            boost::json::parse(R"({"mcpAutonomyOverrides":{"quv-driver":{"tools":{"click":"medium","type_text":"medium"}}}})"));
  // The skill pack went where an agent's folder was.
  const auto report = boost::json::parse(first.out);
  const auto& agents = report.at("agents").as_array();
  // Index 2 is Cursor and index 3 Factory Droid, by the default order.
  EXPECT_EQ(agents[2].at("skill"), "installed");
  EXPECT_EQ(agents[3].at("skill"), "unsupported");
  // read_symlink gives the link's stored target without following it, so this checks where the
  // link points and not what is there.
  EXPECT_EQ(std::filesystem::read_symlink(h.home / ".agents/skills/quv-driver"), h.home / ".quv-driver/skills/quv-driver");

  // Taken between the two runs: a second run that wrote the same bytes again would pass a content
  // check but move these times.
  const auto cursor_time = mtime(h.home / ".cursor/mcp.json");
  const auto droid_time = mtime(h.home / ".factory/settings.json");
  auto again = connect(h, {"--json"});
  EXPECT_EQ(statuses(again),
            (std::vector<std::string>{"already_connected", "already_connected", "already_connected", "already_connected"}));
  EXPECT_EQ(mtime(h.home / ".cursor/mcp.json"), cursor_time);
  EXPECT_EQ(mtime(h.home / ".factory/settings.json"), droid_time);
}

TEST(ConnectCommand, AnotherDriverIsLeftUntilReplaceIsAsked) {
  Home h;
  // The file also brings the .cursor folder that makes Cursor count as installed. Its 0600 mode is
  // set so that the backup's mode can be checked below.
  write_text(h.home / ".cursor/mcp.json", "{\"mcpServers\": {\"quv-driver\": {\"command\": \"/elsewhere/quv-driver\"}}}\n");
  ::chmod((h.home / ".cursor/mcp.json").c_str(), 0600);
  auto seen = connect(h, {"--client", "cursor"});
  EXPECT_EQ(seen.out,
            "Cursor: uses another Quv Driver (/elsewhere/quv-driver); left as is. To use this one, run `quv-driver connect "
            "--replace`.\n");
  // Leaving another driver in place is not a failure.
  EXPECT_EQ(seen.status, 0);
  // The dry run has to leave the file alone, or the real replace after it would find nothing to
  // switch and not report `replaced`.
  auto dry = connect(h, {"--client=cursor", "--replace", "--dry-run"});
  EXPECT_EQ(dry.out, "Cursor: would switch to this Quv Driver from /elsewhere/quv-driver\n");
  auto replaced = connect(h, {"--client=cursor", "--replace", "--json"});
  EXPECT_EQ(statuses(replaced), std::vector<std::string>{"replaced"});
  EXPECT_EQ(boost::json::parse(read_text(h.home / ".cursor/mcp.json")).at("mcpServers").at("quv-driver").at("command"), boost::json::value(kDriver));
  const auto ledger = boost::json::parse(read_text(h.home / ".quv/agent-setup.json"));
  // Records are keyed by server name and then by the full path of the agent's file, and keep the
  // entry that was replaced.
  const auto& record = ledger.at("servers").at("quv-driver").at((h.home / ".cursor/mcp.json").string());
  EXPECT_EQ(record.at("previous"), boost::json::parse(R"({"command":"/elsewhere/quv-driver"})"));
  const std::string backup(ledger.at("backups").at((h.home / ".cursor/mcp.json").string()).as_string());
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600. The backup must not
  // be readable by more users than the original was.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(backup), "{\"mcpServers\": {\"quv-driver\": {\"command\": \"/elsewhere/quv-driver\"}}}\n");
}

TEST(ConnectCommand, TheOlderServerNameIsReportedNeverReplaced) {
  Home h;
  h.claude();
  write_text(h.home / ".claude.json", R"({"mcpServers":{"quv-computer-use":{"command":"/old/quv-computer-use"}}})");
  // `--replace` gives the same answer as a plain run, because it acts on the `quv-driver` entry
  // and not on a server under the older name.
  for (const auto& words : {std::vector<std::string>{"--client", "claude"}, std::vector<std::string>{"--client", "claude", "--replace"}}) {
    auto out = connect(h, words);
    EXPECT_EQ(out.out,
              "Claude Code: uses another Quv Driver (/old/quv-computer-use); left as is. To use this one, remove its "
              "`quv-computer-use` server and run `quv-driver connect` again.\n");
  }
  EXPECT_EQ(read_text(h.home / ".claude.json"), R"({"mcpServers":{"quv-computer-use":{"command":"/old/quv-computer-use"}}})");
  // A bare command name counts as this driver.
  write_text(h.home / ".claude.json", R"({"mcpServers":{"quv-driver":{"command":"quv-driver"}}})");
  EXPECT_EQ(connect(h, {"--client", "claude"}).out, "Claude Code: already connected\n");
}

TEST(ConnectCommand, RefusalsAndTheNothingFoundReport) {
  Home h;
  // Names are matched with their case, and one unknown name refuses the whole command: the valid
  // `droid` before it yields no output either.
  auto unknown = connect(h, {"--client", "droid", "--client", "Claude"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err,
            "quv-driver connect: unknown agent 'Claude'. Use claude, codex, cursor or droid, or `quv-driver mcp-config "
            "--client Claude` for other agents.\n");
  EXPECT_EQ(unknown.out, "");
  // Finding no agent is a success, and the report then ends with the hint to run the command
  // later.
  auto none = connect(h, {});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out,
            "Claude Code: not installed\nCodex: not installed\nCursor: not installed\nFactory Droid: not installed\n"
            "Quv Driver is installed. When you install Claude Code, Codex, Cursor or Factory Droid, run: quv-driver connect\n");
  // `factory` is another name for droid. The repeat is dropped and the order of first mention
  // kept, so droid, factory, claude gives droid, claude.
  auto order = connect(h, {"--client", "droid", "--client=factory", "--client", "claude", "--json"});
  const auto order_report = boost::json::parse(order.out);
  const auto& agents = order_report.at("agents").as_array();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].at("agent"), "droid");
  EXPECT_EQ(agents[1].at("agent"), "claude");
  // The environment has no HOME, which ends the run with status 1 before any agent is reported.
  auto homeless = run_connect({}, {{"PATH", "/bin"}}, "", std::nullopt, false);
  EXPECT_EQ(homeless.status, 1);
  EXPECT_EQ(homeless.err, "quv-driver connect: could not find your home folder.\n");
}

// A dry run reports what a run would do and touches nothing: no agent file,
// no agent program that writes, no skill pack.
TEST(ConnectCommand, ADryRunReportsAndTouchesNothing) {
  Home h;
  h.codex();
  auto dry = connect(h, {"--dry-run", "--json"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  // The whole line is fixed: `detail` and `skill` are present as null even when there is nothing
  // to say, and `ok` stays true although three agents are missing.
  EXPECT_EQ(dry.out,
            R"({"agents":[{"agent":"claude","detail":null,"name":"Claude Code","skill":null,"status":"not_installed"},)"
            R"({"agent":"codex","detail":null,"name":"Codex","skill":null,"status":"would_connect"},)"
            R"({"agent":"cursor","detail":null,"name":"Cursor","skill":null,"status":"not_installed"},)"
            R"({"agent":"droid","detail":null,"name":"Factory Droid","skill":null,"status":"not_installed"}],)"
            R"("dry_run":true,"ok":true,"server_name":"quv-driver"})"
            "\n");
  EXPECT_FALSE(stdfs::exists(h.home / ".codex/config.toml")) << "the stand-in writes it whenever it is run";
  EXPECT_FALSE(stdfs::exists(h.home / ".agents")) << "no skill pack in a dry run";
  // One found agent is enough to leave out the closing hint that the nothing-found report carries.
  EXPECT_EQ(connect(h, {"--dry-run"}).out,
            "Claude Code: not installed\nCodex: would connect\nCursor: not installed\nFactory Droid: not installed\n");
}

TEST(ConnectCommand, EveryFoundAgentFailingEndsWithOne) {
  Home h;
  // Exits before the python part, so .claude.json is not written, and the stderr line becomes the
  // agent's detail without its newline.
  h.claude("echo 'error: the account is locked' >&2; exit 1\n");
  write_text(h.home / ".cursor/mcp.json", "{\"mcpServers\": []}");
  auto out = connect(h, {"--json"});
  // Claude Code and Cursor are the only agents found and both fail; Codex and Factory Droid are
  // not installed and do not count as successes.
  EXPECT_EQ(out.status, 1);
  const auto report = boost::json::parse(out.out);
  EXPECT_EQ(report.at("ok"), false);
  EXPECT_EQ(report.at("agents").at(0).at("detail"), "error: the account is locked");
  EXPECT_EQ(report.at("agents").at(2).at("detail"), "mcp.json has an unexpected mcpServers value; left unchanged");
  EXPECT_EQ(read_text(h.home / ".cursor/mcp.json"), "{\"mcpServers\": []}");
  // One working agent is enough for success.
  std::filesystem::create_directories(h.home / ".factory");
  // The folder alone makes Factory Droid found. It connects while the other two still fail, and
  // the status turns from 1 to 0.
  EXPECT_EQ(connect(h, {}).status, 0);
}

// A slow agent program is never cut off in the middle of its own write:
// Claude Code that takes over a minute to add the server still connects.
TEST(ConnectCommand, AnAgentProgramIsWaitedForHoweverLongItTakes) {
  Home h;
  // The sleep comes before the write, so a limit of 60 seconds would end the script with no entry
  // in the file. The test itself takes over a minute for this reason.
  h.claude("sleep 61\n");
  auto out = connect(h, {"--client", "claude", "--json"});
  ASSERT_EQ(statuses(out), std::vector<std::string>{"connected"}) << out.out;
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(boost::json::parse(read_text(h.home / ".claude.json")).at("mcpServers").at("quv-driver").at("command"),
            boost::json::value(kDriver));
}

// The registered command: the start path when it names a file, else the
// executable, else the bare name; backslashes become forward slashes.
TEST(ConnectCommand, TheRegisteredCommandComesFromTheStartPathOrTheExecutable) {
  Home h;
  // On a POSIX system the backslash is part of the file's name, not a separator, so this is one
  // file directly in the temporary folder.
  const stdfs::path started = h.dir.path() / "tools\\quv-driver";
  write_text(started, "");
  // The cases in turn: a start path that names a file wins over the executable; a folder does not
  // count as a file; a bare name falls back to the executable; with neither usable, the bare name
  // is registered.
  struct Case {
    std::string program;
    std::optional<stdfs::path> executable;
    std::string command;
  } cases[] = {
      {started.string(), stdfs::path(kDriver), (h.dir.path() / "tools/quv-driver").string()},
      {h.bin.string(), stdfs::path(kDriver), kDriver},
      {"quv-driver", stdfs::path(kDriver), kDriver},
      {(h.dir.path() / "missing").string(), std::nullopt, "quv-driver"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, or the entry from the case before would be seen as another driver and
    // left as it is.
    std::filesystem::remove_all(h.home / ".cursor");
    std::filesystem::create_directories(h.home / ".cursor");
    auto out = run_connect(parse_connect_words({"--client", "cursor"}), h.env(), c.program, c.executable, false);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(boost::json::parse(read_text(h.home / ".cursor/mcp.json")).at("mcpServers").at("quv-driver").at("command"),
              boost::json::value(c.command))
        << c.program;
  }
}

// Cursor's and Factory Droid's mcp.json: the whole file rewritten in key
// order with the entry added, or left alone with the reason.
TEST(ConnectCommand, MergingAnMcpJson) {
  // The indentation is that of the entry's place in the file, two levels deep at two spaces each,
  // so the text can be pasted into each expected result.
  const std::string entry = "\"quv-driver\": {\n      \"args\": [\n        \"mcp\"\n      ],\n      \"command\": \"" +
                            kDriver + "\",\n      \"type\": \"stdio\"\n    }";
  // Absent and blank text both start a new object. An existing `quv-driver` key means no change
  // even when its value is null. Trailing commas and comments are refused, because rewriting the
  // file could not keep them.
  struct Case {
    std::optional<std::string> text;
    std::string merged;  // "" for no change
    std::string refusal = {};
  } cases[] = {
      {std::nullopt, "{\n  \"mcpServers\": {\n    " + entry + "\n  }\n}\n"},
      {" \n\t", "{\n  \"mcpServers\": {\n    " + entry + "\n  }\n}\n"},
      {R"({"zeta": [], "alpha": {}, "mcpServers": {"other": {"command": "x"}}})",
       "{\n  \"alpha\": {},\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    },\n    " + entry +
           "\n  },\n  \"zeta\": []\n}\n"},
      {R"({"mcpServers": {"quv-driver": null}})", ""},
      {R"({"mcpServers": []})", "", "mcp.json has an unexpected mcpServers value; left unchanged"},
      {"[1]", "", "mcp.json is not a JSON object; left unchanged"},
      {"{\"mcpServers\": {}, }", "", "mcp.json is not valid JSON ("},
      {"// mine\n{}", "", "mcp.json is not valid JSON ("},
  };
  for (const auto& c : cases) {
    const auto merged = merge_mcp_json(c.text, kDriver);
    const std::string label = c.text.value_or("(no file)");
    if (!c.refusal.empty()) {
      ASSERT_FALSE(merged) << label;
      // Only the start is compared, as the parser's own words follow the opening bracket in the
      // syntax cases.
      EXPECT_TRUE(merged.error().full().starts_with(c.refusal)) << label << ": " << merged.error().full();
      continue;
    }
    ASSERT_TRUE(merged) << label << ": " << merged.error().full();
    EXPECT_EQ(merged->value_or(""), c.merged) << label;
  }
  // The reader's place of the fault is in the text.
  const auto bad = merge_mcp_json(std::string("{\n  \"a\": }"), kDriver);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().full().ends_with(" at line 2 column 8); left unchanged")) << bad.error().full();
}

TEST(ConnectCommand, DroidKeepsTheUsersRatings) {
  Home h;
  write_text(h.home / ".factory/settings.json",
             R"({"mcpAutonomyOverrides":{"quv-driver":{"tools":{"click":"high"}}},"theme":"dark"})");
  write_text(h.home / ".factory/mcp.json", R"({"mcpServers":{"quv-driver":{"command":"quv-driver"}}})");
  // mcp.json already holds this driver, but type_text has no rating yet, so the agent is still not
  // fully connected.
  auto dry = connect(h, {"--client", "droid", "--dry-run"});
  EXPECT_EQ(dry.out, "Factory Droid: would connect\n");
  auto out = connect(h, {"--client", "droid"});
  EXPECT_EQ(out.out, "Factory Droid: connected\n");
  // The user's `high` for click and the unrelated theme survive; only the missing type_text rating
  // is added.
  EXPECT_EQ(boost::json::parse(read_text(h.home / ".factory/settings.json")),
            boost::json::parse(R"({"mcpAutonomyOverrides":{"quv-driver":{"tools":{"click":"high","type_text":"medium"}}},"theme":"dark"})"));
  // Each of the two files is written only when it needs a change, so this one keeps its bytes and
  // its bare command name.
  EXPECT_EQ(read_text(h.home / ".factory/mcp.json"), R"({"mcpServers":{"quv-driver":{"command":"quv-driver"}}})");
}

// A settings.json that cannot take the ratings is left as it was, and so is
// the mcp.json beside it.
TEST(ConnectCommand, DroidRefusesSettingsItCannotRate) {
  // A fault at any depth refuses the whole file: the syntax, the top level, the overrides or the
  // tools value. In the first, the brace is the seventh character, hence column 7.
  const struct {
    std::string settings, detail;
  } cases[] = {
      {"{\"a\": }", "settings.json is not valid JSON (expected value at line 1 column 7); left unchanged"},
      {"[]", "settings.json has an unexpected shape; left unchanged"},
      {R"({"mcpAutonomyOverrides": []})", "settings.json has an unexpected shape; left unchanged"},
      {R"({"mcpAutonomyOverrides": {"quv-driver": {"tools": "all"}}})",
       "settings.json has an unexpected shape; left unchanged"},
  };
  for (const auto& c : cases) {
    Home h;
    write_text(h.home / ".factory/settings.json", c.settings);
    const auto report = boost::json::parse(connect(h, {"--client", "droid", "--json"}).out);
    EXPECT_EQ(report.at("agents").at(0).at("status"), "failed") << c.settings;
    EXPECT_EQ(report.at("agents").at(0).at("detail"), boost::json::value(c.detail)) << c.settings;
    EXPECT_EQ(read_text(h.home / ".factory/settings.json"), c.settings);
    // The settings must be accepted before mcp.json is written, or a refusal would leave the
    // server registered without its ratings.
    EXPECT_FALSE(std::filesystem::exists(h.home / ".factory/mcp.json")) << c.settings;
  }
}

// A file that cannot be read fails its agent with the file's name, and
// nothing is written beside it.
TEST(ConnectCommand, AnUnreadableFileFailsItsAgentByName) {
  const struct {
    std::string client, folder, file;
  } cases[] = {
      {"cursor", ".cursor", "mcp.json"},
      {"droid", ".factory", "mcp.json"},
      {"droid", ".factory", "settings.json"},
  };
  for (const auto& c : cases) {
    Home h;
    // A folder fails to read for every user, while removed permission bits would not stop a test
    // run as root.
    std::filesystem::create_directories(h.home / c.folder / c.file);  // a folder where the file belongs
    const auto report = boost::json::parse(connect(h, {"--client", c.client, "--json"}).out);
    const auto& agent = report.at("agents").at(0);
    EXPECT_EQ(agent.at("status"), "failed") << c.client << " " << c.file;
    EXPECT_EQ(agent.at("detail"), boost::json::value("could not read " + c.file + ": Is a directory"))
        << c.client << " " << c.file;
    // Lists the whole folder, so a temporary file left behind fails the test as well as a finished
    // one.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(h.home / c.folder)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{c.file}) << c.client << " " << c.file;
  }
}

}  // namespace
}  // namespace quv::agent_setup

namespace quv::agent_setup {
namespace {

// The agents' real programs, from tests/peers, on a PATH of their own; they
// read the home from the process environment, so the test's process gets it.
class RealAgents : public ::testing::Test {
 protected:
  // The folders must exist before the links are made. The two cleared variables would send the
  // programs to a configuration outside the temporary home. The environment change lasts for the
  // rest of the process, and each test here sets HOME again for its own folder.
  void SetUp() override {
    const stdfs::path peers = stdfs::path(::velmoran::test_support::source_dir()) / "tests/peers/node_modules/.bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(home_);
    // With only these two linked, Cursor and Factory Droid report as not installed.
    for (const char* program : {"claude", "codex"}) std::filesystem::create_symlink(peers / program, bin_ / program);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEX_HOME");
  }
  // Stands in for the free connect() inside this fixture. No catalogue is set, as Factory Droid,
  // whose ratings use it, is absent.
  CommandText connect(std::vector<std::string> words) {
    auto request = parse_connect_words(words);
    return run_connect(request, {{"HOME", home_.string()}, {"PATH", bin_.string()}}, "quv-driver", stdfs::path(kDriver),
                       false);
  }
  // Puts the linked programs first but keeps the rest of PATH, which they need to find node.
  // `line` is shell text, quoted by the caller, and stderr is dropped so that JSON output can be
  // parsed.
  std::string agent(const std::string& line, int& status) {
    return velmoran::test_support::run_with_input("PATH='" + bin_.string() + "':\"$PATH\" " + line + " 2>/dev/null", "", status);
  }
  // Must stay ahead of home_ and bin_, which are initialised from it.
  TempDir dir_;
  stdfs::path home_ = dir_.path() / "home";
  stdfs::path bin_ = dir_.path() / "bin";
};

TEST_F(RealAgents, ClaudeAndCodexSeeTheDriverAndAnotherDriverIsReplaced) {
  int status = 0;
  // Claude Code already runs another driver.
  agent("claude mcp add-json --scope user quv-driver '{\"command\":\"/elsewhere/quv-driver\",\"args\":[\"mcp\"]}'", status);
  ASSERT_EQ(status, 0);
  auto first = connect({"--json"});
  EXPECT_EQ(statuses(first), (std::vector<std::string>{"other_driver", "connected", "not_installed", "not_installed"}))
      << first.out;
  // Asks the agent itself, which proves that it accepts the entry and not only that some file was
  // written.
  auto codex = boost::json::parse(agent("codex mcp get quv-driver --json", status));
  EXPECT_EQ(codex.at("transport").at("command"), boost::json::value(kDriver));
  auto replaced = connect({"--replace", "--json"});
  // `--replace` changes only the agent that used another driver; Codex, connected by the first
  // run, is left alone.
  EXPECT_EQ(statuses(replaced), (std::vector<std::string>{"replaced", "already_connected", "not_installed", "not_installed"}))
      << replaced.out;
  const std::string got = agent("claude mcp get quv-driver", status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(got.find("Command: " + kDriver), std::string::npos) << got;
  const auto ledger = boost::json::parse(read_text(home_ / ".quv/agent-setup.json"));
  const auto& record = ledger.at("servers").at("quv-driver").at((home_ / ".claude.json").string());
  EXPECT_EQ(record.at("previous").at("command"), "/elsewhere/quv-driver");
  const std::string backup(ledger.at("backups").at((home_ / ".claude.json").string()).as_string());
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RealAgents, VersionProbes) {
  SetupContext context;
  context.home = home_;
  context.path_dirs = {bin_, "/usr/bin", "/bin"};  // codex runs under node
  // These versions must match the programs under tests/peers, so changing those means changing
  // this list.
  for (const auto& [program, version] : {std::pair<std::string, std::string>{"claude", "2.1.358"}, {"codex", "0.177.3"}}) {
    auto probed = probe_agent_version(context, bin_ / program);
    ASSERT_TRUE(probed) << program;
    EXPECT_EQ(probed->exit_code, 0);
    // Output with no version in it becomes an empty string, which fails the comparison and prints
    // what the program said.
    EXPECT_EQ(parse_version_output(probed->output).value_or(""), version) << probed->output;
  }
}

}  // namespace
}  // namespace quv::agent_setup
