#include "driver/cli/command_docs.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/json_indent.hpp"
#include "base/json_tree.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "driver/app/manifest.hpp"
#include "driver/cli/options.hpp"
#include "driver/cli/parser.hpp"

namespace quv::app {

using cli::build_cli_docs;
using cli::cli_command_examples;
using cli::complete_cli_docs;
using cli::general_help;
using cli::option_values;
using cli::parse_command;
using cli::render_cli_docs;
using cli::Exit;
using cli::Args;
namespace {

namespace fs = std::filesystem;
namespace proc = velmoran::proc;
using velmoran::test_support::TempDir;

const std::string kDriver = ::velmoran::test_support::binary_dir() + "/src/quv-driver";
const std::string kOracle = ::velmoran::test_support::source_dir() + "/src/driver/app/command_docs_oracle.py";

constexpr std::string_view kSessionsHelp =
    "List content-free lifecycle summaries for sessions owned by the daemon runtime.\n"
    "\n"
    "Usage: quv-driver sessions [OPTIONS] [COMMAND]\n"
    "\n"
    "Without a subcommand, runs quv-driver sessions list.\n"
    "\n"
    "Options:\n"
    "  --socket <string>  Override the daemon socket or named-pipe path.\n"
    "  --json             Emit the machine-readable session summary.\n"
    "\n"
    "Commands:\n"
    "  list  List live sessions. The default subcommand.\n"
    "\n"
    "Examples:\n"
    "  # List live sessions as JSON\n"
    "  quv-driver sessions --json\n";

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The oracle's verdict: "" when everything holds, else its failures.
std::string oracle(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", kOracle};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = proc::run_capture(argv, std::chrono::seconds(60));
  if (!run) return run.error().message;
  return run->exit_code == 0 ? "" : "exit " + std::to_string(run->exit_code) + ": " + run->output;
}

TEST(CommandHelp, TheWorkedExampleIsExactAndAPipeGetsItUnchanged) {
  EXPECT_EQ(render_cli_docs({"sessions", "--help"}), std::string(kSessionsHelp));
  auto piped = proc::run_capture(
      {"/bin/sh", "-c",
       "'" + kDriver + "' sessions --help | /usr/bin/python3 -c 'import sys; print(sys.stdin.buffer.read().hex())'"},
      std::chrono::seconds(60));
  ASSERT_TRUE(piped) << piped.error().message;
  std::string hex;
  for (unsigned char c : kSessionsHelp) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(piped->output, hex + "\n");
}

TEST(CommandHelp, DocumentsTheDeepestCommandThePositionalWordsName) {
  struct Case {
    Args args;
    std::vector<std::string> holds;
    std::vector<std::string> lacks = {};
  } cases[] = {
      {{"permissions", "vnc", "click", "--help"},
       {"Usage: quv-driver permissions vnc click [OPTIONS] <x> <y>\n",
        "\nArguments:\n  <x>  Pixel column in the screenshot.\n  <y>  Pixel row in the screenshot.\n",
        "  --server <string>  The Mac's", "  --label <string>   What the click approves"}},
      {{"history", "list", "-h"},
       {"Usage: quv-driver history list [OPTIONS] [<limit>]\n", "\nArguments:\n  <limit>  Most events to print.\n",
        "\nExamples:\n  # List the 20 most recent events\n  quv-driver history list 20\n"}},
      {{"manifest", "--help"},
       {"Usage: quv-driver manifest [OPTIONS]\n", "\nOptions:\n  -p, --pretty  Pretty-print JSON.\n"},
       {"Arguments:", "Commands:"}},
      {{"mcp", "--help"},
       {"Usage: quv-driver mcp [OPTIONS]\n", "  --grant <string>...               Pre-authorize",
        "  --cursor-reduced-motion <string>  Follow", "  --direct                          Own the runtime"}},
      {{"telemetry", "--help"},
       {"Usage: quv-driver telemetry <COMMAND>\n", "\nCommands:\n  enable    Persistently enable telemetry.\n"},
       {"Without a subcommand", "Options:"}},
      {{"--socket", "history", "sessions", "--help"}, {"Usage: quv-driver sessions [OPTIONS] [COMMAND]\n"}},
      {{"sessions", "bogus", "--help"}, {"Usage: quv-driver sessions [OPTIONS] [COMMAND]\n"}},
      {{"call", "click", "--help"},
       {"Usage: quv-driver call [OPTIONS] <tool-name> [<json-args>]\n", "  --screenshot-out-file <path>  Write"}},
      {{"list-tools", "--help"},
       {"List every registered MCP tool with a one-line description.\n\nUsage: quv-driver list-tools\n"},
       {"[OPTIONS]", "Options:"}},
      {{"config", "set", "--help"}, {"\n\nCursor motion defaults are saved keys", "Usage: quv-driver config set <key> <value>\n"}},
  };
  for (const auto& c : cases) {
    const std::string label = c.args[0] + " " + c.args[1];
    auto help = render_cli_docs(c.args);
    ASSERT_TRUE(help) << label;
    for (const auto& piece : c.holds) EXPECT_NE(help->find(piece), std::string::npos) << label << ": " << piece << "\n" << *help;
    for (const auto& piece : c.lacks) EXPECT_EQ(help->find(piece), std::string::npos) << label << ": " << piece;
    EXPECT_TRUE(help->ends_with("\n") && !help->ends_with("\n\n")) << label;
  }
  for (const Args& none : {Args{"--help"}, Args{"--socket", "sessions", "--help"}, Args{"bogus", "--help"}}) {
    EXPECT_EQ(render_cli_docs(none), std::nullopt);
    auto parsed = parse_command({none, false, {}});
    const auto& exit = std::get<Exit>(parsed.outcome);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, general_help());
  }
}

TEST(CommandHelp, EveryCommandOfTheProgramAnswersHelpFromTheDocument) {
  auto help = proc::run_capture({kDriver, "kwin-capture", "on", "--help"}, std::chrono::seconds(60));
  ASSERT_TRUE(help) << help.error().message;
  EXPECT_EQ(help->exit_code, 0);
  EXPECT_EQ(help->output, *render_cli_docs({"kwin-capture", "on"}));
  const auto docs = complete_cli_docs();
  std::size_t entries = 0;
  const std::function<void(const boost::json::array&, Args)> walk = [&](const boost::json::array& list, Args words) {
    for (const auto& e : list) {
      Args path = words;
      path.emplace_back(e.at("name").as_string());
      const auto help = render_cli_docs(path);
      ASSERT_TRUE(help);
      EXPECT_NE(help->find("Usage: quv-driver " + fmt::format("{}", fmt::join(path, " "))), std::string::npos);
      ++entries;
      walk(e.at("subcommands").as_array(), path);
    }
  };
  walk(docs.at("commands").as_array(), {});
  EXPECT_EQ(entries, 91u);
}

TEST(CommandDocs, TheCompletedDocumentReadsBackAsAnIndependentReaderExpects) {
  TempDir dir;
  const auto docs = complete_cli_docs();
  write_file(dir.path() / "docs.json", velmoran::json::write_sorted(docs));
  write_file(dir.path() / "pretty.json", velmoran::json::write_indented(docs, velmoran::json::KeyOrder::sorted));
  EXPECT_EQ(oracle({"docs", (dir.path() / "docs.json").string(), (dir.path() / "pretty.json").string()}), "");
  // Built afresh, the same value each time; completion adds only examples and defaults.
  EXPECT_EQ(complete_cli_docs(), docs);
  EXPECT_FALSE(build_cli_docs().at("commands").at(8).as_object().contains("default_subcommand"));
}

// The last six commands: which of their members are required, carry a
// default, a short name or a number, and which have default subcommands.
TEST(CommandDocs, TheLastSixCommandsKeepTheirMarks) {
  const auto docs = complete_cli_docs();
  const auto& commands = docs.at("commands").as_array();
  ASSERT_EQ(commands.size(), 31u);
  std::vector<std::string> names, defaults, required, marks;
  const std::function<void(const boost::json::value&, std::string)> walk = [&](const boost::json::value& e,
                                                                               std::string path) {
    path += std::string(path.empty() ? "" : " ") + std::string(e.at("name").as_string());
    if (const auto* sub = e.as_object().if_contains("default_subcommand")) {
      defaults.push_back(path + " " + std::string(sub->as_string()));
    }
    for (const auto& a : e.at("arguments").as_array()) {
      if (a.at("is_optional").as_bool()) marks.push_back(path + " [<" + std::string(a.at("name").as_string()) + ">]");
    }
    for (const auto& o : e.at("options").as_array()) {
      const std::string name = path + " --" + std::string(o.at("name").as_string());
      EXPECT_FALSE(o.as_object().contains("is_repeatable")) << name;
      if (!o.at("is_optional").as_bool()) required.push_back(name);
      if (!o.at("default_value").is_null()) marks.push_back(name + "=" + std::string(o.at("default_value").as_string()));
      if (o.at("type") == "Number") marks.push_back(name + " <number>");
    }
    for (const auto& f : e.at("flags").as_array()) {
      if (!f.at("short_name").is_null()) marks.push_back(path + " -" + std::string(f.at("short_name").as_string()));
    }
    for (const auto& s : e.at("subcommands").as_array()) walk(s, path);
  };
  for (std::size_t i = 25; i < commands.size(); ++i) {
    names.emplace_back(commands[i].at("name").as_string());
    walk(commands[i], "");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"extension", "perception", "manifest", "cursor-theme", "cursor", "dump-docs"}));
  EXPECT_EQ(defaults, std::vector<std::string>{"extension list"});
  EXPECT_EQ(required, (std::vector<std::string>{"perception parse --image", "perception parse --capture",
                                                "cursor-theme build --output", "cursor-theme preview --output",
                                                "cursor motion --session"}));
  EXPECT_EQ(marks, (std::vector<std::string>{"extension status [<name>]", "manifest -p", "cursor motion --glide-ms <number>",
                                             "dump-docs --type=all", "dump-docs -p"}));
  const auto& extension = commands[25].at("subcommands").as_array();
  for (std::size_t i : {4u, 5u, 6u}) EXPECT_EQ(extension[i].at("discussion"), extension[4].at("discussion"));
  EXPECT_EQ(extension[0].at("discussion"), "");
}

TEST(CommandDocs, ExamplesGoOnlyWhereTheWholePathHasARow) {
  boost::json::value commands = boost::json::parse(
      R"([{"name":"status","subcommands":[]},{"name":"history","subcommands":[{"name":"status"},{"name":"nope"}]},)"
      R"(7,{"name":"sessions","examples":["kept"],"subcommands":{"name":"list"}},{"name":"bogus","examples":[1]}])");
  cli_command_examples(commands);
  const auto& list = commands.as_array();
  EXPECT_EQ(list[0].at("examples").at(0).at("command"), "quv-driver status");
  EXPECT_EQ(list[1].at("subcommands").at(0).at("examples").at(0).at("command"), "quv-driver history status --json");
  EXPECT_FALSE(list[1].at("subcommands").at(1).as_object().contains("examples"));
  EXPECT_EQ(list[3].at("examples").at(0).at("command"), "quv-driver sessions --json");
  EXPECT_EQ(list[4].at("examples"), boost::json::parse("[1]"));
  boost::json::value not_a_list = boost::json::parse(R"({"name":"mcp"})");
  cli_command_examples(not_a_list);
  EXPECT_EQ(not_a_list, boost::json::parse(R"({"name":"mcp"})"));
}

TEST(OptionValues, EveryValueOfARepeatedOptionInOrder) {
  struct Case {
    Args args;
    std::vector<std::string> values;
  } cases[] = {
      {{"--grant", "a", "--grant=b", "--grant"}, {"a", "b"}},
      {{"--grant", "--grant", "x"}, {"--grant"}},
      {{"--grant="}, {""}},
      {{"--grants", "a", "-grant", "b", "--grant-x=c"}, {}},
      {{"serve", "--grant=a=b", "--grant", ""}, {"a=b", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(option_values(c.args, "--grant"), c.values) << c.args[0];
}

TEST(CommandManifest, ItsCountsOrderAndProgramPathReadBackAsWritten) {
  TempDir dir;
  const fs::path out = dir.path() / "manifest.json";
  write_file(out, velmoran::json::write_indented(build_cli_manifest(), velmoran::json::KeyOrder::sorted));
  EXPECT_EQ(oracle({"manifest", out.string(), fs::canonical("/proc/self/exe").string()}), "");

  // A copy of this program under a folder name that is no UTF-8 reports the bare name.
  const fs::path odd = dir.path() / "\xFF";
  fs::create_directories(odd);
  fs::create_hard_link(fs::canonical("/proc/self/exe"), odd / "copy");
  const fs::path odd_out = dir.path() / "odd.json";
  auto env = proc::current_environment();
  env.push_back("QUV_TEST_MANIFEST_OUT=" + odd_out.string());
  auto run = proc::run_capture({(odd / "copy").string(), "--gtest_filter=CommandManifest.WrittenWhenAsked"},
                               std::chrono::seconds(60), {.env = env});
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->exit_code, 0) << run->output;
  EXPECT_EQ(oracle({"manifest", odd_out.string(), "quv-driver"}), "");
}

TEST(CommandManifest, RevokeAllSaysItHoldsUntilTheDaemonRestarts) {
  const auto manifest = build_cli_manifest();
  const boost::json::value* all = nullptr;
  for (const auto& c : manifest.at("subcommands").as_array()) {
    if (c.at("name") != "revoke") continue;
    for (const auto& a : c.at("args").as_array()) {
      if (a.at("name") == "--all") all = &a;
    }
  }
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->at("description"),
            "Stop and revoke every live session. The daemon then refuses every tool call, in new sessions too, until "
            "it restarts: run `quv-driver stop`, then start it again with `quv-driver serve`.");
}

// Run by the test above from a copy of this program; skipped otherwise.
TEST(CommandManifest, WrittenWhenAsked) {
  const char* out = std::getenv("QUV_TEST_MANIFEST_OUT");
  if (!out) GTEST_SKIP() << "only run from a copy of the test program";
  write_file(out, velmoran::json::write_indented(build_cli_manifest(), velmoran::json::KeyOrder::sorted));
}

}  // namespace
}  // namespace quv::app
