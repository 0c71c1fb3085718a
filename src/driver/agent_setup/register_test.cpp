#include "driver/agent_setup/register.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include "driver/agent_setup/agent_setup_test_support.hpp"
#include "driver/agent_setup/files.hpp"
#include "driver/agent_setup/ledger.hpp"

namespace quv::agent_setup {
namespace {

using testing::read_text;
using testing::write_text;
using velmoran::test_support::TempDir;

const McpServerSpec kDriver{"quv-driver", "/opt/quv/quv-driver", {"mcp"}, {}};

SetupContext context_in(const stdfs::path& home) {
  SetupContext c;
  c.home = home;
  c.path_dirs = {home / "bin"};
  c.ledger_path = agent_setup_home(home, c.env, false);
  return c;
}

// A file of the row's format holding `value` under its key path and `name`,
// with a comment and a foreign entry beside it.
std::string file_with(const AgentSpec& row, const std::string& name, const boost::json::value& value) {
  Entry foreign{{"command", boost::json::string("/usr/bin/foreign")}};
  std::string text = row.format == ConfigFormat::json   ? "{\n  // the user's own note\n  \"theme\": 1\n}\n"
                     : row.format == ConfigFormat::toml ? "# the user's own note\ntheme = 1\n"
                                                        : "# the user's own note\ntheme: 1\n";
  const KeyPath kp(row.key_path.begin(), row.key_path.end());
  text = *set_config_entry(row.format, "f", text, kp, "foreign", foreign);
  Entry pairs;
  for (const auto& m : value.as_object()) pairs.emplace_back(std::string(m.key()), m.value());
  return *set_config_entry(row.format, "f", text, kp, name, pairs);
}

boost::json::value reversed(const boost::json::value& v) {
  boost::json::object out;
  const auto& o = v.as_object();
  for (auto it = o.end(); it != o.begin();) {
    --it;
    out[it->key()] = it->value();
  }
  return out;
}

boost::json::value other_program(const AgentSpec& row, const std::string& program) {
  if (row.dialect == EntryDialect::command_array) return boost::json::object{{"type", "local"}, {"command", boost::json::array{program.c_str()}}};
  if (row.dialect == EntryDialect::extension) return boost::json::object{{"cmd", program}, {"args", boost::json::array{}}};
  return boost::json::object{{"command", program}, {"args", boost::json::array{}}};
}

TEST(ConnectAgents, EveryRowInEveryStartingState) {
  enum class Start { no_file, empty, foreign, same_reordered, other_program, own_server };
  struct Expect {
    Start start;
    SetupStatus status;
    bool previous;  // the ledger keeps what stood there
  };
  const Expect states[] = {{Start::no_file, SetupStatus::added, false},
                           {Start::empty, SetupStatus::added, false},
                           {Start::foreign, SetupStatus::added, false},
                           {Start::same_reordered, SetupStatus::confirmed, true},
                           {Start::other_program, SetupStatus::replaced, true},
                           {Start::own_server, SetupStatus::replaced, false}};
  std::vector<std::pair<std::string, std::string>> reads;
  std::vector<std::pair<const AgentSpec*, stdfs::path>> read_rows;
  for (const auto& row : agent_table()) {
    for (const auto& state : states) {
      TempDir home;
      const SetupContext context = context_in(home.path());
      const std::string label = std::string(row.id) + " #" + std::to_string(static_cast<int>(state.start));
      if (row.dialect == EntryDialect::none) {
        auto out = connect_agents(context, row.id, kDriver);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->front().status, SetupStatus::unsupported);
        EXPECT_EQ(out->front().message, std::string(row.display_name) + " does not support MCP servers");
        EXPECT_TRUE(out->front().path.empty());
        EXPECT_NE(read_text(context.ledger_path).find("\"version\": 1"), std::string::npos);
        break;
      }
      const stdfs::path file = resolve_config_path(row, context);
      const boost::json::value wanted = entry_object(build_server_entry(row, kDriver));
      std::string before;
      switch (state.start) {
        case Start::no_file: break;
        case Start::empty: write_text(file, ""); break;
        case Start::foreign: before = file_with(row, "unrelated", other_program(row, "/usr/bin/x")); break;
        case Start::same_reordered: before = file_with(row, "quv-driver", reversed(wanted)); break;
        case Start::other_program: before = file_with(row, "quv-driver", other_program(row, "/usr/bin/other-driver")); break;
        case Start::own_server: before = file_with(row, "quv-driver", other_program(row, "/opt/x/quv")); break;
      }
      if (!before.empty()) write_text(file, before);
      auto out = connect_agents(context, std::string("  ") + std::string(row.id) + " ", kDriver);
      ASSERT_TRUE(out) << label << ": " << out.error().display();
      const SetupOutcome& o = out->front();
      EXPECT_EQ(o.status, state.status) << label << ": " << o.message;
      EXPECT_EQ(o.agents, std::vector<std::string>{std::string(row.id)});
      if (state.start == Start::same_reordered) {
        EXPECT_EQ(read_text(file), before) << label;
        EXPECT_EQ(o.message, "already configured");
      }
      // A file the user had is backed up once, byte for byte.
      EXPECT_EQ(o.backup.has_value(), state.start != Start::no_file && state.status != SetupStatus::confirmed) << label;
      if (o.backup) {
        EXPECT_EQ(read_text(*o.backup), before) << label;
      }
      auto state_read = load_state(context.ledger_path);
      ASSERT_TRUE(state_read) << label;
      const McpRecord* record = find_mcp_record(*state_read, "quv-driver", file);
      ASSERT_NE(record, nullptr) << label;
      EXPECT_EQ(record->previous.has_value(), state.previous) << label;
      reads.emplace_back(row.format == ConfigFormat::json ? "json" : row.format == ConfigFormat::toml ? "toml" : "yaml",
                         read_text(file));
      read_rows.emplace_back(&row, file);
      if (!before.empty() && state.start == Start::foreign) {
        EXPECT_NE(reads.back().second.find("the user's own note"), std::string::npos) << label << reads.back().second;
      }
    }
  }
  const auto oracle = testing::oracle_read(reads);
  ASSERT_EQ(oracle.size(), reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const AgentSpec& row = *read_rows[i].first;
    ASSERT_TRUE(oracle[i].ok) << row.id << ": " << oracle[i].error << "\n" << reads[i].second;
    const boost::json::value* at = &oracle[i].value;
    for (auto k : row.key_path) at = &at->as_object().at(k);
    EXPECT_EQ(at->as_object().at("quv-driver"), entry_object(build_server_entry(row, kDriver))) << row.id << "\n"
                                                                                               << reads[i].second;
  }
}

TEST(ConnectAgents, LedgerKeepsTheFirstPreviousAndTheOneBackupAcrossRuns) {
  TempDir home;
  const SetupContext context = context_in(home.path());
  const stdfs::path file = home.path() / ".cursor" / "mcp.json";
  const std::string theirs = "{\"mcpServers\": {\"quv-driver\": {\"command\": \"/other/driver\"}}}\n";
  write_text(file, theirs);
  ::chmod(file.c_str(), 0600);
  auto first = connect_agents(context, "cursor", kDriver);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->front().status, SetupStatus::replaced);
  EXPECT_EQ(first->front().message, "/opt/quv/quv-driver mcp");
  ASSERT_TRUE(first->front().backup);
  struct stat st {};
  ASSERT_EQ(::stat(first->front().backup->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the edit kept the file private";
  // The second run only confirms: no backup, the first previous stays.
  auto second = connect_agents(context, "cursor", McpServerSpec{"quv-driver", "/opt/quv/quv-driver", {"mcp"}, {}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->front().status, SetupStatus::confirmed);
  EXPECT_FALSE(second->front().backup);
  // A third registration under another name is a record of its own.
  auto third = connect_agents(context, "cursor", McpServerSpec{"quv", "/opt/quv/quv", {}, {}});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->front().status, SetupStatus::added);
  EXPECT_EQ(third->front().message, "/opt/quv/quv ");
  const auto ledger = boost::json::parse(read_text(context.ledger_path)).as_object();
  const auto& record = ledger.at("servers").at("quv-driver").at(file.string()).as_object();
  EXPECT_EQ(record.at("previous"), boost::json::parse(R"({"command":"/other/driver"})"));
  EXPECT_EQ(record.at("agents"), boost::json::parse(R"(["cursor"])"));
  EXPECT_EQ(ledger.at("mcp").at(file.string()).at("previous"), nullptr);
  EXPECT_FALSE(ledger.at("servers").as_object().contains("quv"));
  EXPECT_EQ(ledger.at("backups").as_object().size(), 1u);
  EXPECT_EQ(ledger.at("connections").at("cursor").at("version"), nullptr);
  const std::string text = read_text(context.ledger_path);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"mcp\": {")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
}

TEST(ConnectAgents, RefusedLedgersAndArguments) {
  TempDir home;
  SetupContext context = context_in(home.path());
  struct Case {
    std::string ledger;
    std::string message;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "was left unchanged: invalid state file: "},
      {R"({"mcp":{"/f":{"agents":[],"format":"JSON","key_path":[],"name":"n","value":1,"written_at":""}}})",
       "invalid state file: unknown variant `JSON`, expected one of `json`, `toml`, `yaml`"},
      {R"({"mcp":{"/f":{"agents":[],"format":"json","key_path":[],"name":"n","value":1}}})", "missing field `written_at`"},
      {R"({"version":1,"version":2})", "duplicate field `version`"},
  };
  for (const auto& c : cases) {
    write_text(context.ledger_path, c.ledger);
    auto out = connect_agents(context, "cursor", kDriver);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().display().find(c.message), std::string::npos) << out.error().display();
    EXPECT_EQ(read_text(context.ledger_path), c.ledger);
  }
  std::filesystem::remove(context.ledger_path);
  EXPECT_EQ(connect_agents(context, "nobody", kDriver).error().display(), "invalid argument: unknown agent nobody");
  EXPECT_EQ(connect_agents(context, "cursor", McpServerSpec{" ", "x", {}, {}}).error().display(),
            "invalid argument: the MCP server needs a name and a command");
  // A ledger of any version with unknown members reads, and is written back as version 1 without them.
  write_text(context.ledger_path,
             R"({"version":7,"extra":true,"servers":{},"connections":{"zed":{"sign_in":{"env":"E","label":"L","copied_at":"t"},"x":1}}})");
  ASSERT_TRUE(connect_agents(context, "pi", kDriver));
  const auto ledger = boost::json::parse(read_text(context.ledger_path)).as_object();
  EXPECT_EQ(ledger.at("version"), 1);
  EXPECT_FALSE(ledger.contains("extra"));
  EXPECT_FALSE(ledger.contains("servers"));
  EXPECT_EQ(ledger.at("connections").at("zed"),
            boost::json::parse(R"({"version":null,"connected_at":"","sign_in":{"env":"E","label":"L","copied_at":"t"}})"));
}

// A later connection of an agent renews its version and time and keeps its
// sign-in; a record read without `previous` is written back with null.
TEST(ConnectAgents, AReconnectionKeepsTheSignInAndARecordGainsANullPrevious) {
  TempDir home;
  const SetupContext context = context_in(home.path());
  const std::string other = (home.path() / "elsewhere.json").string();
  write_text(context.ledger_path,
             R"({"version":0,"mcp":{")" + other +
                 R"(":{"agents":["zed"],"format":"json","key_path":["mcpServers"],"name":"quv","value":{"b":1,"a":2},)"
                 R"("written_at":"2020-01-01T00:00:00Z"}},)"
                 R"("connections":{"cursor":{"version":"0.1","connected_at":"2020-01-01T00:00:00Z",)"
                 R"("sign_in":{"env":"E","label":"L","copied_at":"2020-01-01T00:00:00Z"}}}})");
  ASSERT_TRUE(connect_agents(context, "cursor", McpServerSpec{"quv", "/opt/quv/quv", {}, {}}));
  const auto ledger = boost::json::parse(read_text(context.ledger_path)).as_object();
  EXPECT_EQ(ledger.at("version"), 1);
  const auto& cursor = ledger.at("connections").at("cursor").as_object();
  EXPECT_EQ(cursor.at("sign_in"), boost::json::parse(R"({"env":"E","label":"L","copied_at":"2020-01-01T00:00:00Z"})"));
  EXPECT_NE(cursor.at("connected_at"), "2020-01-01T00:00:00Z");
  EXPECT_NE(cursor.at("version"), "0.1");
  const auto& kept = ledger.at("mcp").at(other).as_object();
  EXPECT_EQ(kept.at("previous"), nullptr);
  EXPECT_EQ(kept.at("written_at"), "2020-01-01T00:00:00Z");
  const std::string text = read_text(context.ledger_path);
  EXPECT_NE(text.find("\"value\": {\n        \"a\": 2,\n        \"b\": 1\n      }"), std::string::npos) << text;
}

// Path keys are one key whatever their redundant separators (a ".." is
// kept, as a link may stand before it), and are written in the order of
// their components, not of their text.
TEST(ConnectAgents, LedgerPathKeysMatchAndSortByComponents) {
  TempDir home;
  const SetupContext context = context_in(home.path());
  const auto record = [](std::string_view name) {
    return std::string(R"({"agents":[],"format":"json","key_path":[],"name":")") + std::string(name) +
           R"(","value":1,"written_at":""})";
  };
  write_text(context.ledger_path, R"({"mcp":{"/a-b/f":)" + record("first") + R"(,"/a//b/./f":)" + record("early") +
                                      R"(,"/a/b/f":)" + record("later") + R"(,"/a/x/../b/f":)" + record("linked") + "}}");
  auto state = load_state(context.ledger_path);
  ASSERT_TRUE(state) << state.error().display();
  const McpRecord* same = find_mcp_record(*state, "quv", "/a/b/f");
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->name, "later");
  const McpRecord* through = find_mcp_record(*state, "quv", "/a/x/../b/f/");
  ASSERT_NE(through, nullptr);
  EXPECT_EQ(through->name, "linked");
  ASSERT_TRUE(save_state(*state, context.ledger_path));
  const std::string text = read_text(context.ledger_path);
  const auto slashed = text.find("\"/a//b/./f\"");
  const auto dashed = text.find("\"/a-b/f\"");
  ASSERT_NE(slashed, std::string::npos) << text;
  ASSERT_NE(dashed, std::string::npos) << text;
  EXPECT_LT(slashed, dashed) << text;
  EXPECT_EQ(text.find("\"/a/b/f\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"/a/x/../b/f\""), std::string::npos) << text;
}

// A claude program that records its arguments and writes what add-json names.
void stub_claude(const stdfs::path& bin, const stdfs::path& config, const stdfs::path& log, bool add_fails) {
  write_text(bin / "claude",
             "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\n"
             "case \"$2\" in\n"
             "  remove) python3 -c 'import json,sys; p=sys.argv[1]; d=json.load(open(p)); d[\"mcpServers\"].pop(sys.argv[2]); "
             "json.dump(d, open(p,\"w\"))' '" + config.string() + "' \"$5\" ;;\n"
             "  add-json) " + (add_fails ? std::string("[ -f '") + log.string() + ".once' ] || { touch '" + log.string() +
                                          ".once'; echo 'boom: cannot add' >&2; exit 3; } ;" : std::string()) +
             " python3 -c 'import json,sys; p=sys.argv[1]\ntry: d=json.load(open(p))\nexcept Exception: d={}\n"
             "d.setdefault(\"mcpServers\",{})[sys.argv[2]]=json.loads(sys.argv[3]); json.dump(d, open(p,\"w\"))' '" +
             config.string() + "' \"$5\" \"$6\" ;;\n"
             "esac\n");
  ::chmod((bin / "claude").c_str(), 0755);
}

TEST(ConnectAgents, ClaudeThroughItsOwnProgram) {
  TempDir home;
  SetupContext context = context_in(home.path());
  context.prefer_agent_program = true;
  const stdfs::path config = home.path() / ".claude.json";
  const stdfs::path log = home.path() / "calls";
  write_text(config, R"({"mcpServers":{"quv-driver":{"command":"/other"}}})");
  stub_claude(home.path() / "bin", config, log, false);
  auto out = connect_agents(context, "Claude", kDriver);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->front().status, SetupStatus::replaced) << out->front().message;
  EXPECT_EQ(out->front().message, "via `claude mcp add-json`");
  EXPECT_TRUE(out->front().backup);
  EXPECT_EQ(read_text(log),
            "mcp remove --scope user quv-driver\n"
            "mcp add-json --scope user quv-driver {\"type\":\"stdio\",\"command\":\"/opt/quv/quv-driver\",\"args\":[\"mcp\"]}\n");

  // An addition that fails after the removal puts the old entry back.
  TempDir again;
  SetupContext second = context_in(again.path());
  second.prefer_agent_program = true;
  const stdfs::path config2 = again.path() / ".claude.json";
  write_text(config2, R"({"mcpServers":{"quv-driver":{"command":"/other"}}})");
  stub_claude(again.path() / "bin", config2, again.path() / "calls", true);
  auto failed = connect_agents(second, "claude-code", kDriver);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->front().status, SetupStatus::failed);
  EXPECT_EQ(failed->front().message, "internal: `" + (again.path() / "bin" / "claude").string() + " mcp` failed: boom: cannot add");
  EXPECT_EQ(boost::json::parse(read_text(config2)), boost::json::parse(R"({"mcpServers":{"quv-driver":{"command":"/other"}}})"));
}

TEST(ConnectAgents, OwnServerCommands) {
  struct Case {
    std::string command;
    bool local;
    bool own;
  };
  const Case cases[] = {{"/usr/bin/quv", false, true},        {"C:\\Tools\\quv.exe", false, true},
                        {"/usr/bin/QUV", false, false},       {"QUV-LOCAL.EXE", true, true},
                        {"/x/QUV-LOCAL.EXE", true, false},    {"/Apps/Quv Harbor Local.app/bin/run", true, true},
                        {"/usr/bin/quv-local", false, false}, {"quv-local", true, true}};
  for (const auto& c : cases) EXPECT_EQ(is_own_server_command(c.command, c.local), c.own) << c.command;
}

}  // namespace
}  // namespace quv::agent_setup
