/*
 * These tests run the skill pack and MCP snippet code against temporary home folders on the real
 * file system and compare paths, link targets and printed text exactly. The environment is handed
 * in as a map inside SkillEnv, so a test picks its own HOME without touching the process
 * environment. Several tests are one long sequence in which each step relies on the folders and
 * links left by the step before, so their blocks can't be reordered. The two shell tests pipe a
 * generated line into a real sh, with a stub program first on PATH that records the argument it
 * was given.
 */
#include "driver/agent_setup/skill_pack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include "base/text.hpp"
#include "driver/agent_setup/agent_setup_test_support.hpp"
#include "driver/agent_setup/mcp_config.hpp"

namespace quv::agent_setup {
namespace {

using testing::read_text;
using testing::write_text;
using velmoran::test_support::TempDir;

// Only HOME is set, so overrides such as QUV_DRIVER_RS_HOME or HERMES_HOME count as unset; a test
// that needs one builds its own SkillEnv.
SkillEnv env_of(const stdfs::path& home) { return {{{"HOME", home.string()}}, false}; }

TEST(SkillPack, Locations) {
  struct Case {
    EnvMap env;
    std::string home;  // or the error
  };
  // An empty override falls back to HOME, while a relative one is an error and does not fall back.
  const Case cases[] = {{{{"HOME", "/h"}}, "/h/.quv-driver"},
                        {{{"HOME", "/h"}, {"QUV_DRIVER_RS_HOME", ""}}, "/h/.quv-driver"},
                        {{{"HOME", "/h"}, {"QUV_DRIVER_RS_HOME", "/own"}}, "/own"},
                        {{{"HOME", "/h"}, {"QUV_DRIVER_RS_HOME", "rel"}}, "QUV_DRIVER_RS_HOME must be an absolute path"},
                        // A value that is no text names no home.
                        {{{"HOME", "/h"}, {"QUV_DRIVER_RS_HOME", "/own\xff"}}, "/h/.quv-driver"},
                        {{}, "HOME not set"}};
  for (const auto& c : cases) {
    auto home = driver_home({c.env, false});
    // One column serves both outcomes: the path when there is a result, otherwise the full error
    // text.
    EXPECT_EQ(home ? home->string() : home.error().full(), c.home);
  }
  // The local product gets a folder of its own, so its pack never mixes with that of the regular
  // driver under the same HOME.
  EXPECT_EQ(*driver_home({{{"HOME", "/h"}}, true}), "/h/.quv-driver-local");
  TempDir t;
  std::filesystem::create_directories(t.path() / ".quv-driver-rs");
  EXPECT_EQ(legacy_skill_home({{{"HOME", t.path().string()}, {"QUV_DRIVER_RS_HOME", "/own\xff"}}, false}),
            t.path() / ".quv-driver-rs");
  // The legacy folder still exists at this point; a usable override alone is enough to make the
  // legacy home disappear. The byte 0xff above is not valid text, so that override does not have
  // this effect.
  EXPECT_EQ(legacy_skill_home({{{"HOME", t.path().string()}, {"QUV_DRIVER_RS_HOME", "/own"}}, false}), std::nullopt);
  EXPECT_EQ(*skill_pack_dir(env_of("/h")), "/h/.quv-driver/skills/quv-driver");
  // This relies on the Hermes row being last in the table, and the OpenCode check below on its row
  // having index 7. Adding or moving rows in skill_targets() means updating both.
  const AgentSkillTarget& hermes = skill_targets().back();
  // A value of blanks counts as unset, and blanks around a real value are trimmed: " /x " gives
  // /x/skills.
  EXPECT_EQ(*agent_skills_dir(hermes, {{{"HOME", "/h"}, {"HERMES_HOME", "  "}}, false}), "/h/.hermes/skills");
  EXPECT_EQ(*agent_skills_dir(hermes, {{{"HOME", "/h"}, {"HERMES_HOME", " /x "}}, false}), "/x/skills");
  EXPECT_EQ(*agent_skills_dir(skill_targets()[7], {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}}, false}), "/c/opencode/skills");
}

TEST(SkillPack, InstallForClientsLinksWherePresent) {
  TempDir t;
  const stdfs::path home = t.path();
  // This id does have an MCP snippet, but no agent to link a skill for, so the outcome is
  // unsupported rather than folder_not_found.
  EXPECT_TRUE(std::holds_alternative<SkillsUnsupported>(install_client_skills("droid", env_of(home))));
  // One client id can stand for several agents; here both are looked for, and both are reported
  // when neither has a folder.
  auto none = install_client_skills("gemini", env_of(home));
  ASSERT_TRUE(std::holds_alternative<SkillsFolderNotFound>(none));
  EXPECT_EQ(std::get<SkillsFolderNotFound>(none).agents, (std::vector<std::string>{"Antigravity IDE", "Antigravity CLI"}));
  EXPECT_FALSE(std::filesystem::exists(home / ".quv-driver")) << "no pack written for nobody";

  std::filesystem::create_directories(home / ".agents");  // Codex's folder without ~/.codex
  auto codex = install_client_skills("codex", env_of(home));
  ASSERT_TRUE(std::holds_alternative<SkillsInstalled>(codex));
  EXPECT_TRUE(std::get<SkillsInstalled>(codex).links.front().newly_linked);
  // The link holds the absolute path of the pack, so reading it back gives exactly the pack
  // folder.
  EXPECT_EQ(std::filesystem::read_symlink(home / ".agents/skills/quv-driver"), home / ".quv-driver/skills/quv-driver");
  const stdfs::path pack = home / ".quv-driver/skills/quv-driver";
  EXPECT_TRUE(std::filesystem::exists(pack / "SKILL.md"));
  // These three checks expect a Linux build, where the macOS and Windows guides are the ones left
  // out.
  EXPECT_TRUE(std::filesystem::exists(pack / "LINUX.md"));
  EXPECT_FALSE(std::filesystem::exists(pack / "MACOS.md"));
  EXPECT_FALSE(std::filesystem::exists(pack / "WINDOWS.md"));
  EXPECT_TRUE(read_text(pack / "SKILL.md").starts_with("---\nname: quv-driver\n"));
  // The modification time taken before and after the second install shows whether SKILL.md was
  // written again; the nanosecond part would almost surely differ after a rewrite.
  struct stat before {};
  ::stat((pack / "SKILL.md").c_str(), &before);
  // Cursor shares the folder: already linked, and the pack is not rewritten.
  auto cursor = install_client_skills("cursor", env_of(home));
  ASSERT_TRUE(std::holds_alternative<SkillsInstalled>(cursor));
  EXPECT_FALSE(std::get<SkillsInstalled>(cursor).links.front().newly_linked);
  struct stat after {};
  ::stat((pack / "SKILL.md").c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // A stale link is replaced; a file where the skills folder goes is an error.
  std::filesystem::remove_all(pack);
  // The link in .agents is still there but points to nothing now, so this install has to write the
  // pack again as well as leave a working link.
  auto relinked = install_client_skills("codex", env_of(home));
  ASSERT_TRUE(std::holds_alternative<SkillsInstalled>(relinked));
  EXPECT_TRUE(std::filesystem::exists(pack / "SKILL.md"));
  // The .claude folder itself exists, so the agent counts as present; the plain file at its skills
  // path then gives an error instead of folder_not_found.
  write_text(home / ".claude/skills", "a file");
  auto blocked = install_client_skills("claude", env_of(home));
  ASSERT_TRUE(std::holds_alternative<velmoran::Error>(blocked));
  EXPECT_EQ(std::get<velmoran::Error>(blocked).full(),
            "skills path exists but is not a directory: " + (home / ".claude/skills").string());
  // A linked pack folder is used as it is.
  TempDir other;
  std::filesystem::create_directories(other.path() / "work");
  std::filesystem::create_directories(other.path() / ".quv-driver/skills");
  // Here the pack's own path is a link to a work folder. The install still succeeds, and the
  // folder staying empty proves that nothing was written through the link.
  std::filesystem::create_symlink(other.path() / "work", other.path() / ".quv-driver/skills/quv-driver");
  std::filesystem::create_directories(other.path() / ".codex");
  ASSERT_TRUE(std::holds_alternative<SkillsInstalled>(install_client_skills("codex", env_of(other.path()))));
  EXPECT_TRUE(std::filesystem::is_empty(other.path() / "work"));
}

// One agent's link through its states, with the lines a verbose caller shows.
TEST(SkillPack, LinkingAnAgentReportsEachState) {
  TempDir t;
  const stdfs::path pack = t.path() / "pack";
  const stdfs::path skills = t.path() / "agent/skills";
  const stdfs::path link = skills / "quv-driver";
  std::filesystem::create_directories(pack);
  std::string out, err;
  // Both strings are cleared before each call, so every check sees only the lines of that one
  // call.
  const auto link_once = [&](const std::optional<stdfs::path>& presence) {
    out.clear();
    err.clear();
    return link_agent_skill("Agent", skills, presence, pack, &out, &err);
  };

  // With no skills folder and no presence folder there is nothing to show that the agent is
  // installed.
  auto absent = link_once(std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, SkillLinkStatus::absent);
  EXPECT_FALSE(std::filesystem::exists(skills)) << "nothing made for an agent that is not here";

  std::filesystem::create_directories(t.path() / "agent");
  // The presence folder exists but skills below it does not: that is enough for the call to create
  // skills and put the link in it.
  auto linked = link_once(t.path() / "agent");
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, SkillLinkStatus::linked);
  EXPECT_EQ(out, "  \u2705 linked Agent skill at " + link.string() + "\n");
  EXPECT_EQ(std::filesystem::read_symlink(link), pack);

  // No presence folder is given this time; the existing skills folder is enough by itself.
  auto present = link_once(std::nullopt);
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, SkillLinkStatus::present);
  EXPECT_EQ(out, "  Agent skill link already exists at " + link.string() + " (skipping)\n");

  // A link to a pack that is gone is replaced; its target is never touched.
  std::filesystem::remove(link);
  // A dangling link is still a directory entry, so it must be removed before the new link can take
  // its name. Both steps are reported on out, and err stays empty.
  std::filesystem::create_directory_symlink(t.path() / "gone", link);
  auto relinked = link_once(std::nullopt);
  ASSERT_TRUE(relinked);
  EXPECT_EQ(*relinked, SkillLinkStatus::linked);
  EXPECT_EQ(out, "  cleaned up stale Agent link at " + link.string() + "\n  \u2705 linked Agent skill at " +
                     link.string() + "\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(std::filesystem::read_symlink(link), pack);

  // Quiet without a place to print.
  std::filesystem::remove(link);
  auto quiet = link_agent_skill("Agent", skills, std::nullopt, pack);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, SkillLinkStatus::linked);
}

TEST(McpConfig, SnippetsNameTheDriverSoTheirReadersTakeIt) {
  // The apostrophe and the space make every snippet below show its own way of quoting.
  const std::string command = "/opt/it's here/quv-driver";
  // Generic, Cursor: JSON the agents read back with this command.
  for (const char* client : {"", "cursor"}) {
    // The text is parsed rather than compared, so layout and key order may change as long as the
    // command reads back unchanged.
    auto text = *mcp_config_snippet(std::string(client), command);
    EXPECT_EQ(boost::json::parse(text).at("mcpServers").at("quv-driver").at("command"), boost::json::value(command)) << client;
  }
  // Inside single quotes a shell can't escape an apostrophe, so the quote is closed, an escaped
  // apostrophe added and the quote opened again: it's becomes 'it'\''s'.
  EXPECT_EQ(*mcp_config_snippet(std::string("codex"), command), "codex mcp add quv-driver -- '/opt/it'\\''s here/quv-driver' mcp\n");
  EXPECT_EQ(*mcp_config_snippet(std::string("droid"), "/opt/q/quv-driver"), "droid mcp add quv-driver \"/opt/q/quv-driver mcp\"\n");
  // YAML writes an apostrophe in a single-quoted string by doubling it, unlike the shell form
  // above.
  EXPECT_NE(mcp_config_snippet(std::string("deepseek-harness"), command)->find("command: '/opt/it''s here/quv-driver'"),
            std::string::npos);
  // The Windows shells' texts, forward slashes inside JSON.
  EXPECT_EQ(*mcp_config_snippet(std::string("claude"), "C:\\Tools\\quv-driver.exe", true),
            "claude mcp add-json --scope user quv-driver '{\\\"args\\\":[\\\"mcp\\\"],\\\"command\\\":\\\"C:/Tools/quv-driver.exe\\\"}'\n");
  EXPECT_EQ(*mcp_config_snippet(std::string("codex"), "C:\\Program Files\\quv-driver.exe", true),
            "codex mcp add quv-driver -- C:\\Program Files\\quv-driver.exe mcp\n");
  // Client ids are matched by exact case.
  EXPECT_FALSE(mcp_config_snippet(std::string("Claude"), command));
  const auto pi = *mcp_config_snippet(std::string("pi"), "/q");
  EXPECT_NE(pi.find("\n\n/q list_apps\n/q click  '{\"pid\": 1234, \"x\": 100, \"y\": 200}'\n/q --help        # full tool catalog\n"),
            std::string::npos);
}

TEST(McpConfig, EveryClientHasItsText) {
  // Only the first line of each text is fixed here. Some ids are second names for the same client:
  // factory gives the droid line.
  const std::pair<std::string, std::string> firsts[] = {
      {"claude-code", "claude mcp add-json --scope user quv-driver '{\"args\":[\"mcp\"],\"command\":\"/q\"}'"},
      {"qwen-code", "qwen mcp add quv-driver /q mcp"},
      {"factory", "droid mcp add quv-driver \"/q mcp\""},
      {"openclaw", "openclaw mcp set quv-driver '{\"command\":\"/q\",\"args\":[\"mcp\"]}'"},
      {"opencode", "// paste under \"mcp\" in opencode.json:"},
      {"hermes", "# paste under mcp_servers in ~/.hermes/config.yaml,"},
      {"antigravity", "# Antigravity CLI (the `agy` binary) reads MCP server configs from:"},
      {"zcode", "# ZCode is a GUI app \u2014 add via Settings -> MCP Servers ->"},
      {"deepseek-harness", "# DeepSeek Harness: append this entry to $DSH_HOME/cordis.patch.yml (every"},
      {"pi", "Pi does not support MCP natively \u2014 the author"},
      {"prime-agent", "Prime Agent loads Agent Skills and can call quv-driver directly from its"},
  };
  for (const auto& [client, first] : firsts) {
    const auto text = mcp_config_snippet(client, "/q");
    ASSERT_TRUE(text) << client;
    EXPECT_EQ(text->substr(0, text->find('\n')), first) << client;
    EXPECT_TRUE(text->ends_with("\n")) << client;
  }
  // The JSON parts read back.
  for (const char* client : {"antigravity", "zcode"}) {
    // The JSON starts at the first line that opens with a brace. Since the whole rest is parsed,
    // these texts must have nothing but blanks after it.
    const auto text = *mcp_config_snippet(std::string(client), "/q");
    EXPECT_EQ(boost::json::parse(text.substr(text.find("\n{") + 1)).at("mcpServers").at("quv-driver").at("command"), "/q");
  }
  // OpenCode's fragment names the schema it follows.
  const auto opencode = *mcp_config_snippet(std::string("opencode"), "C:\\Program Files\\quv-driver.exe");
  // The Windows argument is not passed here, yet the path still comes out with forward slashes.
  // The program and its argument are separate array elements, so the space in the path needs no
  // quoting.
  const auto fragment = boost::json::parse(opencode.substr(opencode.find("\n{") + 1));
  EXPECT_EQ(fragment.at("$schema"), "https://opencode.ai/config.json");
  EXPECT_EQ(fragment.at("mcp").at("quv-driver").at("command"), (boost::json::array{"C:/Program Files/quv-driver.exe", "mcp"}));
  EXPECT_EQ(fragment.at("mcp").at("quv-driver").at("enabled"), true);
}

TEST(McpConfig, TheClaudeLineRunByAShellHandsClaudeValidJson) {
  TempDir t;
  // The JSON is the sixth argument: mcp, add-json, --scope, user and quv-driver come before it.
  write_text(t.path() / "claude", "#!/bin/sh\nprintf '%s' \"$6\" > '" + (t.path() / "got").string() + "'\n");
  ::chmod((t.path() / "claude").c_str(), 0755);
  const std::string command = "/opt/it's \"quoted\"/quv-driver";
  const std::string line = *mcp_config_snippet(std::string("claude"), command);
  int status = 0;
  // The line goes to sh on standard input, and the stub's folder leads PATH so that it is found
  // before any installed claude.
  velmoran::test_support::run_with_input("PATH='" + t.path().string() + ":/usr/bin:/bin' sh", line, status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(boost::json::parse(read_text(t.path() / "got")).at("command"), boost::json::value(command));
}

// Droid takes the command line as one word and splits it itself: a path
// that needs quoting reaches it quoted, and no shell expands any of it.
TEST(McpConfig, TheDroidLineRunByAShellHandsDroidTheCommandLine) {
  TempDir t;
  // The command line is the fourth argument, after mcp, add and quv-driver.
  write_text(t.path() / "droid", "#!/bin/sh\nprintf '%s' \"$4\" > '" + (t.path() / "got").string() + "'\n");
  ::chmod((t.path() / "droid").c_str(), 0755);
  // A plain path, one with a variable, backticks and an apostrophe, and one with double quotes and
  // a backslash: the characters that stay special inside the double quotes of the generated line.
  for (const std::string command : {"/opt/q/quv-driver", "/opt/it's $HOME `id`/quv-driver", "/opt/a \"b\"\\c/quv-driver"}) {
    SCOPED_TRACE(command);
    const std::string line = *mcp_config_snippet(std::string("droid"), command);
    int status = 0;
    velmoran::test_support::run_with_input("PATH='" + t.path().string() + ":/usr/bin:/bin' sh", line, status);
    ASSERT_EQ(status, 0);
    // The plain path arrives as /opt/q/quv-driver mcp; the other two arrive with their shell
    // quoting intact.
    EXPECT_EQ(read_text(t.path() / "got"), velmoran::text::shell_quote(command) + " mcp");
  }
}

TEST(McpConfig, CommandOutputAndItsSkillLine) {
  TempDir t;
  // An unknown client gives status 2 with nothing on out, so a caller that redirects the output
  // gets no half-made config.
  auto unknown = print_mcp_config(std::string("zzz"), false, stdfs::path("/q"), env_of(t.path()));
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "Unknown client 'zzz'. Valid: claude, codex, cursor, antigravity, openclaw, opencode, hermes, pi, prime-agent, "
            "qwen, droid, zcode, deepseek-harness.\n");
  EXPECT_EQ(print_mcp_config(std::string("zcode"), false, stdfs::path("/q"), env_of(t.path())).err, "");
  // The flag turns the skill step off, so there is no note about a missing agent folder like the
  // one Hermes gets below.
  EXPECT_EQ(print_mcp_config(std::string("codex"), true, stdfs::path("/q"), env_of(t.path())).err, "");
  EXPECT_EQ(print_mcp_config(std::string(""), false, std::nullopt, env_of(t.path())).err, "");
  // These two folders mark both Antigravity agents as present, so the next call links both and
  // lists the links in the same order as the names.
  std::filesystem::create_directories(t.path() / ".gemini/config");
  std::filesystem::create_directories(t.path() / ".gemini/antigravity-cli");
  auto gemini = print_mcp_config(std::string("gemini"), false, stdfs::path("/q"), env_of(t.path()));
  EXPECT_EQ(gemini.err, "quv-driver: installed the skill pack for Antigravity IDE, Antigravity CLI at " +
                            (t.path() / ".gemini/config/skills/quv-driver").string() + ", " +
                            (t.path() / ".gemini/antigravity-cli/skills/quv-driver").string() +
                            " (skip with --no-skills, remove with `quv-driver skills uninstall`).\n");
  // The other id reaches the same two agents, and as both links exist already the message changes
  // from installed to already installed.
  auto again = print_mcp_config(std::string("antigravity"), false, stdfs::path("/q"), env_of(t.path()));
  EXPECT_TRUE(again.err.starts_with("quv-driver: the skill pack for Antigravity IDE, Antigravity CLI is already installed at "));
  EXPECT_EQ(print_mcp_config(std::string("hermes"), false, stdfs::path("/q"), env_of(t.path())).err,
            "quv-driver: no Hermes folder found yet, so the skill pack was not installed. Run `quv-driver skills install` "
            "once the agent has started.\n");
}

}  // namespace
}  // namespace quv::agent_setup
