/*
 * Runs the settings functions and ServerSet against real child processes and HTTP servers,
 * configured through an agent.toml that each test writes into its own temporary directory. A Loop
 * drives the coroutines: run waits for the result, while start returns a future so that the test
 * can act while the work is pending. ConfiguredServers supplies the reference server over both
 * transports. HeldServers supplies small scripted servers, one held back by a gate file, and a
 * clock moved by hand. The file has to be written before a set is built or a settings function is
 * called, since that is when it is read.
 */
#include "agent/mcp/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <csignal>
#include <fstream>
#include <sstream>

#include "agent/mcp/mcp_test_support.hpp"
#include "agent/mcp/server_set.hpp"
#include "agent/mcp/sign_in_store.hpp"
#include "base/test_support.hpp"
#include "base/text.hpp"

namespace velmoran::agent::mcp {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Block;
using testing::Loop;

// agent.toml with the reference server over stdio (reached from codemode)
// and over streamable HTTP (declared to the model), and two entries that
// are not started.
class ConfiguredServers : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so port_ has its number before web_ is
  // started with it. Moving web_ above port_ would hand it an unset value.
  ConfiguredServers()
      : web_("node_modules/@modelcontextprotocol/server-everything/dist/index.js", {"streamableHttp"},
             {"PORT=" + std::to_string(port_)}) {
    stdfs::create_directories(dirs_.config);
    stdfs::create_directories(dir_.path() / "tmp");
    // Files that tool calls save go under TMPDIR, so this keeps them in the test's own directory,
    // where the paths can be checked.
    tmpdir_.set("TMPDIR", (dir_.path() / "tmp").string());
    // "bad" has neither a command nor a url, and "off" is disabled. The description has blanks at
    // both ends and, once TOML reads its \n, two lines.
    std::ofstream(dirs_.config / "agent.toml")
        << "# hand-written\n"
           "[mcp.local]\ncommand = \"node\"\nargs = [\"" +
               testing::everything() +
               "\", \"stdio\"]\n"
               "description = \"  the stdio one\\nsecond line \"\ntimeout = 10\n\n"
               "[mcp.web]\nurl = \"http://127.0.0.1:" +
               std::to_string(port_) +
               "/mcp\"\nexposure = \"direct\"\ntimeout = 10\n\n"
               "[mcp.bad]\nargs = [\"x\"]\n\n"
               "[mcp.off]\ncommand = \"node\"\nenabled = false\n";
    // EXPECT rather than ASSERT, because ASSERT returns from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(testing::listening(port_));
  }

  std::shared_ptr<ServerSet> build() {
    // The set calls this from work the loop runs, while the test reads the list from its own
    // thread; both sides take the mutex.
    SetSetup setup{loop_.runtime(), dirs_, dir_.path(), [this](std::string text) {
                     std::lock_guard lock(mutex_);
                     notices_.push_back(std::move(text));
                   }};
    return ServerSet::build(std::move(setup));
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // Gives null when no tool has the name, so callers assert on the result before using it.
  static std::shared_ptr<tools::Tool> find(const std::vector<std::shared_ptr<tools::Tool>>& list,
                                           std::string_view name) {
    for (const auto& tool : list) {
      if (tool->definition().name == name) return tool;
    }
    return nullptr;
  }
  // Throws when the call fails, which ends the test with the tool's error text. Calls that are
  // expected to fail, or may fail, go to the tool directly instead.
  tools::ToolOutput call(const std::shared_ptr<tools::Tool>& tool, std::string args) {
    auto doc = json::Document::parse(std::move(args));
    auto output = loop_.run(tool->call(std::move(*doc), {"call", {}, false}));
    if (!output) throw std::runtime_error(output.error().full());
    return std::move(*output);
  }

  Loop loop_;
  test_support::TempDir dir_;
  Directories dirs_{dir_.path() / "config", dir_.path() / "data"};
  test_support::ScopedEnv tmpdir_;
  int port_ = testing::free_port();
  test_support::NodePeer web_;
  std::mutex mutex_;
  std::vector<std::string> notices_;
};

TEST_F(ConfiguredServers, ASessionsSetStartsTheEnabledServersAndOffersTheirTools) {
  auto set = build();
  // The first argument asks for every enabled server, whatever its exposure, so both transports
  // are up before the tools are looked at.
  loop_.run(set->wait_for_servers(true, false));
  // Only the unusable entry is told about; the disabled one is passed over in silence.
  EXPECT_EQ(notices(), (std::vector<std::string>{
                           "An MCP server is skipped: server \"bad\" needs either \"command\" (stdio) or \"url\" "
                           "(streamable HTTP) (Settings › MCP servers)"}));
  // "local" sets no exposure and is reached from codemode by default. Its description is trimmed
  // at the ends but keeps its second line, unlike the one-line descriptions of a server check.
  EXPECT_EQ(set->codemode_servers(), (std::vector<CodemodeListing>{{"mcp__local", "the stdio one\nsecond line"}}));

  const auto list = set->mcp_tools();
  const auto local_echo = find(list, "mcp__local__echo");
  const auto web_echo = find(list, "mcp__web__echo");
  ASSERT_TRUE(local_echo && web_echo);
  const auto definition = local_echo->definition();
  EXPECT_TRUE(definition.codemode_only);
  EXPECT_EQ(definition.namespace_, "mcp__local");
  EXPECT_EQ(definition.output_type, std::string(kResultType));
  EXPECT_FALSE(web_echo->definition().codemode_only);
  EXPECT_EQ(set->server_infos().size(), 2u) << "the disabled one is not started";

  // The picture is the second block of the answer. Its blob holds the decoded bytes, which is why
  // it begins with the PNG signature and not with base64 text.
  const auto image = call(find(list, "mcp__web__get_tiny_image"), "{}");
  const auto* picture = std::get_if<Block::Image>(&image.content.at(1));
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->mime, "image/png");
  EXPECT_TRUE(picture->blob.starts_with("\x89PNG"));

  const auto links = call(find(list, "mcp__local__get_resource_links"), R"({"count":2})");
  std::vector<std::string> texts;
  // std::get throws on a block of another kind, so this also shows that resource links reach the
  // model as text.
  for (const auto& block : links.content) texts.push_back(std::get<Block::Text>(block).text);
  EXPECT_THAT(texts, ::testing::Contains(::testing::StartsWith("[Resource demo://resource/")));

  // The data URI carries the input inside the call, so the server has nothing to fetch from
  // elsewhere.
  const std::string data = "data:text/plain;base64," + text::base64_encode(std::string_view("hello hello hello"));
  const auto gzipped = call(find(list, "mcp__local__gzip_file_as_resource"),
                            R"({"name":"h.gz","data":")" + data + R"(","outputType":"resource"})");
  const auto& saved_line = std::get<Block::Text>(gzipped.content.at(0)).text;
  ASSERT_THAT(saved_line,
              ::testing::MatchesRegex("\\[Binary resource .*h.gz \\(application/gzip, [0-9]+B\\) saved to .*\\.gz\\]"));
  // " saved to " is 10 characters long, so the path starts right after it. The length leaves out
  // one more character, the closing bracket.
  const auto from = saved_line.find(" saved to ") + 10;
  const stdfs::path saved = saved_line.substr(from, saved_line.size() - 1 - from);
  // These two bytes open every gzip file, so the saved file holds the decoded resource.
  EXPECT_TRUE(testing::read_file(saved).starts_with("\x1f\x8b"));
  // Saves go to one folder of the process in the temporary directory.
  EXPECT_EQ(saved.parent_path().parent_path(), dir_.path() / "tmp");
  EXPECT_THAT(saved.parent_path().filename().string(), ::testing::MatchesRegex("velmoran-mcp-[0-9a-f]{8}"));

  // The answer is "Echo: " and the message, 6 + 25000 = 25006 characters. At four characters a
  // token that is 6251.5, rounded up to the 6252 in the warning.
  const std::string message(25000, 'm');
  const auto echoed = call(web_echo, R"({"message":")" + message + R"("})");
  const auto& cut = std::get<Block::Text>(echoed.content.at(0)).text;
  EXPECT_THAT(cut, ::testing::StartsWith("Warning: truncated output (original token count: 6252)\n"));
  // "[Full output: " is 14 characters long; the path runs from there to the hint about reading the
  // file.
  const auto at = cut.find("[Full output: ") + 14;
  const stdfs::path full = cut.substr(at, cut.find(" (read it with offset/limit)]") - at);
  // The cut text names a file that holds the whole answer, in the same folder as the gzip file
  // above.
  EXPECT_EQ(testing::read_file(full), "Echo: " + message);
  EXPECT_EQ(full.parent_path(), saved.parent_path());

  // A session may still hold tools it got earlier. They stay valid objects after the shutdown, but
  // a call must come back with an error instead of starting the server again.
  loop_.run(set->shutdown_servers());
  auto doc = json::Document::parse(R"({"message":"x"})");
  auto after = loop_.run(local_echo->call(std::move(*doc), {"call", {}, false}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().full(), "MCP server \"local\" is shut down");
}

TEST_F(ConfiguredServers, SettingsListCheckSaveAndRemove) {
  auto listed = loop_.run(load_mcp_settings(loop_.runtime(), dirs_));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->path, (dirs_.config / "agent.toml").string());
  // One line for each entry, such as "web ok out": name, error or "ok", and whether a sign-in is
  // stored. The list is in name order.
  std::vector<std::string> rows;
  for (const auto& s : listed->servers)
    rows.push_back(s.name + " " + s.error.value_or("ok") + " " + (s.signed_in ? "in" : "out"));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "bad server \"bad\" needs either \"command\" (stdio) or \"url\" (streamable HTTP) out",
                      "local ok out", "off ok out", "web ok out"}));

  // A disabled entry is checked like any other; node without a script waits
  // for one on its input and never answers.
  auto checked = loop_.run(check_server(loop_.runtime(), dirs_, "off", 1s));
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->state, protocol::McpState::failed);
  EXPECT_EQ(checked->error, "No answer within 1 s");

  // This check uses the default limit and starts a second client against the HTTP server that the
  // fixture already runs.
  checked = loop_.run(check_server(loop_.runtime(), dirs_, "web"));
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->state, protocol::McpState::connected);
  EXPECT_THAT(checked->tools, ::testing::Contains(protocol::McpTool{"echo", "Echoes back the input string"}));
  // An unknown name is an error of the call itself, not a status with state failed.
  EXPECT_EQ(loop_.run(check_server(loop_.runtime(), dirs_, "nope")).error().full(), "No MCP server named \"nope\"");

  // A server that exits at once fails with what it said.
  auto saved = loop_.run(save_mcp_server(loop_.runtime(), dirs_, "dies",
                                         boost::json::parse(R"({"command":"sh","args":["-c","echo gone >&2; exit 3"],
                                                                "env":{"TOKEN":"s3cret"}})")));
  ASSERT_TRUE(saved) << saved.error().full();
  checked = loop_.run(check_server(loop_.runtime(), dirs_, "dies"));
  EXPECT_EQ(checked->state, protocol::McpState::failed);
  EXPECT_EQ(checked->error, "The connection to the server closed\ngone");
  listed = loop_.run(load_mcp_settings(loop_.runtime(), dirs_));
  // "dies" sorts between "bad" and "local", hence index 1. The settings view masks the env value,
  // while the file checked below must keep the real one or the server could not use it.
  EXPECT_EQ(json::serialize(listed->servers[1].config),
            R"({"command":"sh","args":["-c","echo gone >&2; exit 3"],"env":{"TOKEN":"••••••••"}})");
  // Saving edits the file in place: the comment at its top is still there after an entry was
  // added.
  EXPECT_THAT(testing::read_file(dirs_.config / "agent.toml"), ::testing::StartsWith("# hand-written\n"));
  EXPECT_THAT(testing::read_file(dirs_.config / "agent.toml"), ::testing::HasSubstr("TOKEN = \"s3cret\""));

  // The negative timeout is refused while the JSON is read, before the entry is validated or
  // stored; the name is put in front of the reader's message.
  EXPECT_EQ(
      loop_.run(save_mcp_server(loop_.runtime(), dirs_, "x", boost::json::parse(R"({"timeout":-1})"))).error().full(),
      "server \"x\": invalid value: integer `-1`, expected u64");
  EXPECT_EQ(loop_.run(remove_mcp_server(loop_.runtime(), dirs_, "nope")).error().full(),
            "No MCP server named \"nope\"");

  // Removing an HTTP entry forgets its sign-in; other records stay.
  const auto store = sign_in_store_path(dirs_);
  // The key is made from the address as configured, which is already in its normalised form, so it
  // equals the one the settings code works out.
  const std::string web_key = sign_in_key("web", "http://127.0.0.1:" + std::to_string(port_) + "/mcp");
  ASSERT_TRUE(update_credentials(store, web_key, [](StoredSignIn& r) { r.tokens = Tokens{"t", {}, {}, {}}; }));
  ASSERT_TRUE(update_credentials(store, "other", [](StoredSignIn& r) { r.tokens = Tokens{"o", {}, {}, {}}; }));
  listed = loop_.run(load_mcp_settings(loop_.runtime(), dirs_));
  // "web" is the last entry in name order. A stored token alone makes it signed in; the server is
  // not asked.
  EXPECT_TRUE(listed->servers.back().signed_in);
  ASSERT_TRUE(loop_.run(remove_mcp_server(loop_.runtime(), dirs_, "web")));
  const auto left = read_json_file(store);
  EXPECT_FALSE(left.contains(web_key));
  EXPECT_TRUE(left.contains("other"));
}

TEST_F(ConfiguredServers, AServerThatCrashesIsStartedAgainAndAFailedStartIsTold) {
  const auto pidfile = dir_.path() / "pid";
  // Opening the stream empties the fixture's file, so only these two servers are configured. The
  // shell writes its own pid with $$, and exec lets node take over that same process, so the pid
  // in the file is the server's. $0 is the argument after the script, here the path of the
  // reference server.
  std::ofstream(dirs_.config / "agent.toml")
      << "[mcp.broken]\ncommand = \"sh\"\nargs = [\"-c\", \"exit 1\"]\n\n"
         "[mcp.flaky]\ncommand = \"sh\"\nargs = [\"-c\", \"echo $$ > pid; exec node \\\"$0\\\" stdio\", \""
      << testing::everything() << "\"]\ntimeout = 10\n";
  auto set = build();
  loop_.run(set->wait_for_servers(true, false));
  EXPECT_EQ(notices(),
            (std::vector<std::string>{"MCP server \"broken\" failed to connect: The connection to the server closed"}));
  // This one tool object is kept across the crash, so the restart has to happen behind it.
  const auto echo = find(set->mcp_tools(), "mcp__flaky__echo");
  ASSERT_TRUE(echo);
  pid_t first = 0;
  std::ifstream(pidfile) >> first;
  // Guards the kill below: with a pid of 0 the signal would go to the test's own process group.
  ASSERT_GT(first, 0);
  ::kill(-first, SIGKILL);
  // The old group has to be gone before the next call, otherwise that call could still meet the
  // first server.
  ASSERT_THAT(test_support::members_after_kill(first), ::testing::IsEmpty());

  // The call that meets the closed connection may fail; the next starts a new child.
  auto doc = json::Document::parse(R"({"message":"hi"})");
  (void)loop_.run(echo->call(std::move(*doc), {"call", {}, false}));
  // The helper throws on an error, so this second call has to succeed on the new child.
  EXPECT_EQ(std::get<Block::Text>(call(echo, R"({"message":"hi"})").content.at(0)).text, "Echo: hi");
  pid_t second = 0;
  // The restarted shell writes over the same file, so a different number proves that a new process
  // runs.
  std::ifstream(pidfile) >> second;
  EXPECT_NE(second, first);
  loop_.run(set->shutdown_servers());
  EXPECT_THAT(test_support::members_after_kill(second), ::testing::IsEmpty());
  // The notice is the one about "broken"; the crash and the restart of "flaky" add none.
  EXPECT_EQ(notices().size(), 1u) << "one failure, told once";
}

// The driver's server may not share a namespace with a configured one, and
// one that fails to connect leaves no trace that would refuse the next start.
TEST_F(ConfiguredServers, ADriverServerNeedsAFreeNamespaceAndAFailedOneLeavesNothing) {
  // The name has a hyphen, but its tools are offered under mcp__user_desktop. The driver's
  // "user_desktop" below differs in name and still meets the same namespace.
  std::ofstream(dirs_.config / "agent.toml") << "[mcp.user-desktop]\ncommand = \"node\"\nargs = [\""
                                             << testing::everything() << "\", \"stdio\"]\nexposure = \"direct\"\n";
  auto set = build();
  loop_.run(set->wait_for_servers(true, false));
  ASSERT_TRUE(find(set->mcp_tools(), "mcp__user_desktop__echo"));

  Server driver;
  driver.command = "node";
  driver.args = {testing::everything(), "stdio"};
  EXPECT_EQ(loop_.run(set->start_driver_server("user_desktop", driver, {})),
            "There is an MCP server named \"user-desktop\" already");
  // The refused start leaves the configured server and its tools in place.
  EXPECT_TRUE(find(set->mcp_tools(), "mcp__user_desktop__echo"));

  Server exits;
  exits.command = "sh";
  exits.args = {"-c", "exit 1"};
  // The second round is the real check: had the first failure kept the namespace, this start would
  // be refused as a conflict instead of reporting the closed connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(loop_.run(set->start_driver_server("private_screen", exits, {})),
              "The connection to the server closed")
        << attempt;
    // False means there was no such server to take out, so the failed start left none in the set.
    EXPECT_FALSE(loop_.run(set->remove_server("private_screen"))) << attempt;
  }
  loop_.run(set->shutdown_servers());
}

// An entry whose namespace an earlier usable one took conflicts with it; an
// unusable one takes none. A saved address forgets the sign-in only when
// its normalised text changes.
TEST(McpSettings, NamespacesConflictAndOnlyANewAddressForgetsASignIn) {
  Loop loop;
  test_support::TempDir dir;
  const Directories dirs{dir.path() / "config", dir.path() / "data"};
  stdfs::create_directories(dirs.config);
  // '-' sorts before '_', so "a-b" is checked first and takes the namespace "a_b" needs. "c-d"
  // comes before "c_d" too, but it is unusable and takes nothing, which leaves "c_d" free.
  std::ofstream(dirs.config / "agent.toml") << "[mcp.a-b]\nurl = \"http://h/mcp\"\n\n"
                                               "[mcp.a_b]\nurl = \"http://h/other\"\n\n"
                                               "[mcp.c-d]\nargs = [\"x\"]\n\n"
                                               "[mcp.c_d]\ncommand = \"x\"\n";
  auto listed = loop.run(load_mcp_settings(loop.runtime(), dirs));
  ASSERT_TRUE(listed) << listed.error().full();
  std::vector<std::string> rows;
  for (const auto& s : listed->servers) rows.push_back(s.name + ": " + s.error.value_or("ok"));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "a-b: ok", "a_b: server \"a_b\" conflicts with \"a-b\"",
                      "c-d: server \"c-d\" needs either \"command\" (stdio) or \"url\" (streamable HTTP)",
                      "c_d: ok"}));
  // The conflict is found while the entry is looked up, so nothing is started and the host "h" is
  // never contacted.
  EXPECT_EQ(loop.run(check_server(loop.runtime(), dirs, "a_b")).error().full(),
            "server \"a_b\" conflicts with \"a-b\"");

  const auto store = sign_in_store_path(dirs);
  // Made from the original address. Each case below asks whether the record under this key is
  // still there.
  const std::string key = sign_in_key("a-b", "http://h/mcp");
  const auto signed_in = [&] {
    return update_credentials(store, key, [](StoredSignIn& r) { r.tokens = Tokens{"t", {}, {}, {}}; });
  };
  const auto save = [&](std::string config) {
    return loop.run(save_mcp_server(loop.runtime(), dirs, "a-b", boost::json::parse(config)));
  };
  struct Case {
    std::string config;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{R"({"url":"HTTP://H/mcp"})", true},
                                         {R"({"url":"http://h/mcp/"})", false},
                                         {R"({"command":"x"})", false}}) {
    // Each case starts from the original address with a token stored for it, whatever the case
    // before has saved.
    ASSERT_TRUE(save(R"({"url":"http://h/mcp"})"));
    ASSERT_TRUE(signed_in());
    auto saved = save(c.config);
    ASSERT_TRUE(saved) << c.config << ": " << saved.error().full();
    EXPECT_EQ(read_json_file(store).contains(key), c.kept) << c.config;
  }
}

TEST(SignedInServers, AServerWaitingForASignInStartsOnceATokenIsStored) {
  Loop loop;
  test_support::TempDir dir;
  const Directories dirs{dir.path() / "config", dir.path() / "data"};
  test_support::NodePeer fixture("mcp_http_fixture.mjs", {"--mode", "bearer"});
  // The fixture prints "LISTEN " and its port once it is up. The prefix is 7 characters long, so
  // substr(7) leaves the port.
  const std::string line = fixture.read_line();
  ASSERT_TRUE(line.starts_with("LISTEN ")) << line;
  const std::string url = "http://127.0.0.1:" + line.substr(7) + "/mcp";
  stdfs::create_directories(dirs.config);
  std::ofstream(dirs.config / "agent.toml") << "[mcp.team-docs]\nurl = \"" << url << "\"\nexposure = \"direct\"\n";

  // No token is stored yet, so the server's demand for one shows as needs_auth, with no error text
  // beside it.
  auto checked = loop.run(check_server(loop.runtime(), dirs, "team-docs"));
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->state, protocol::McpState::needs_auth);
  EXPECT_EQ(checked->error, std::nullopt);

  // The callback holds references to both, so they are declared before the set and outlive it.
  std::vector<std::string> notices;
  std::mutex mutex;
  auto set = ServerSet::build({loop.runtime(), dirs, dir.path(), [&](std::string text) {
                                 std::lock_guard lock(mutex);
                                 notices.push_back(std::move(text));
                               }});
  // With these arguments only servers declared to the model are waited for, and "team-docs" is
  // one. The wait ends although the server can't be used yet.
  loop.run(set->wait_for_servers(false, true));
  EXPECT_TRUE(set->mcp_tools().empty());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "MCP server \"team-docs\" needs a sign-in: Settings › MCP servers has it."}));
  }

  // The token goes straight into the store and nobody tells the set about it.
  ASSERT_TRUE(update_credentials(sign_in_store_path(dirs), sign_in_key("team-docs", url),
                             [](StoredSignIn& r) { r.tokens = Tokens{"good", {}, {}, {}}; }));
  EXPECT_TRUE(loop.run(load_mcp_settings(loop.runtime(), dirs))->servers.at(0).signed_in);
  // This wait is what makes the set try again: it finds the stored token and starts the server
  // without being rebuilt.
  loop.run(set->wait_for_servers(false, true));
  const auto tools = set->mcp_tools();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]->definition().name, "mcp__team_docs__echo");
  loop.run(set->shutdown_servers());
}

// An agent.toml that cannot be read leaves a session without servers, and
// says why once, with the file's own failure.
TEST(ServerSets, AnUnreadableAgentTomlGivesNoServersAndOneNotice) {
  Loop loop;
  test_support::TempDir dir;
  const Directories dirs{dir.path() / "config", dir.path() / "data"};
  stdfs::create_directories(dirs.config);
  // The value starts at column 11 of the third line, after the 10 characters of "timeout = ",
  // which is the position the notice gives.
  std::ofstream(dirs.config / "agent.toml") << "[mcp.x]\ncommand = \"node\"\ntimeout = -1\n";
  std::vector<std::string> notices;
  std::mutex mutex;
  auto set = ServerSet::build({loop.runtime(), dirs, dir.path(), [&](std::string text) {
                                 std::lock_guard lock(mutex);
                                 notices.push_back(std::move(text));
                               }});
  // The second argument differs from the first test's, yet there is nothing to wait for: one bad
  // value refuses the whole file, not just its entry.
  loop.run(set->wait_for_servers(true, true));
  EXPECT_TRUE(set->mcp_tools().empty());
  EXPECT_TRUE(set->server_infos().empty());
  std::lock_guard lock(mutex);
  EXPECT_EQ(notices, (std::vector<std::string>{"No MCP servers: " + (dirs.config / "agent.toml").string() +
                                               ": line 3, column 11: expected u64"}));
}

// A stdio MCP server for node that answers initialize and offers `tools`, a
// script array in which `schema` is an empty object schema.
std::string stdio_server_script(std::string_view tools) {
  // The tools text is pasted in as script code, which is how it can name `schema`. Messages are
  // one JSON object a line. A message without an id is a notification and gets no answer; requests
  // other than the two handled ones get an empty result, so the client isn't left waiting.
  return std::string(R"js(
import { createInterface } from 'node:readline';
const schema = { type: 'object', properties: {} };
const tools = )js") +
         std::string(tools) + R"js(;
createInterface({ input: process.stdin }).on('line', (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined) return;
  const result = m.method === 'initialize'
    ? { protocolVersion: m.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'f', version: '1' } }
    : m.method === 'tools/list' ? { tools } : {};
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }) + '\n');
});
)js";
}

// A stdio server that lists a tool without a description, two tools whose
// names clean to one text and one tool twice.
TEST(ServerTools, NamesThatWouldClashAreShortenedAndATwiceListedToolIsOfferedOnce) {
  Loop loop;
  test_support::TempDir dir;
  const Directories dirs{dir.path() / "config", dir.path() / "data"};
  stdfs::create_directories(dirs.config);
  const auto server = dir.path() / "server.mjs";
  std::ofstream(server) << stdio_server_script(
      "[{ name: 'read', inputSchema: schema }, { name: 'get-item', description: ' Gets. ', inputSchema: schema },"
      " { name: 'get_item', inputSchema: schema }, { name: 'dup', inputSchema: schema },"
      " { name: 'dup', inputSchema: schema }]");
  std::ofstream(dirs.config / "agent.toml") << "[mcp.files]\ncommand = \"node\"\nargs = [\"" << server.string()
                                            << "\"]\ntimeout = 10\n";
  // An empty callback: this test doesn't look at notices.
  auto set = ServerSet::build({loop.runtime(), dirs, dir.path(), {}});
  loop.run(set->wait_for_servers(true, false));
  std::vector<std::pair<std::string, std::string>> offered;
  for (const auto& tool : set->mcp_tools()) {
    const auto definition = tool->definition();
    offered.emplace_back(definition.name, definition.description);
  }
  // Five tools are listed, but "dup" comes twice and is offered once.
  ASSERT_EQ(offered.size(), 4u);
  // The server gives no description, so one is made from the tool's and the server's name.
  EXPECT_EQ(offered[0], (std::pair<std::string, std::string>{"mcp__files__read", "MCP tool read from server files"}));
  // "get-item" and "get_item" both clean to "get_item". Each gets a suffix of eight hex digits, so
  // neither keeps the plain name, and the suffixes must differ.
  EXPECT_THAT(offered[1].first, ::testing::MatchesRegex("mcp__files__get_item_[0-9a-f]{8}"));
  EXPECT_EQ(offered[1].second, "Gets.");
  EXPECT_THAT(offered[2].first, ::testing::MatchesRegex("mcp__files__get_item_[0-9a-f]{8}"));
  EXPECT_NE(offered[1].first, offered[2].first);
  // The repeated name counts as a clash as well: its one offered tool carries a suffix.
  EXPECT_THAT(offered[3].first, ::testing::MatchesRegex("mcp__files__dup_[0-9a-f]{8}"));
  loop.run(set->shutdown_servers());
}

// Two servers: "quick" declared to the model, "held" reached from codemode
// and kept from starting until its gate file appears. Each test's clock
// moves only when told, so no wait ends by its time limit unless the test
// moves the clock past it.
class HeldServers : public ::testing::Test {
 protected:
  // "held" runs a shell loop that looks for the gate file every 0.05 s of real time and then
  // becomes node through exec, with $0 as the path of the server script. Both servers run the same
  // script, so they differ only in name, exposure and start.
  HeldServers() {
    stdfs::create_directories(dirs_.config);
    const auto server = dir_.path() / "server.mjs";
    std::ofstream(server) << stdio_server_script("[{ name: 'look', inputSchema: schema }]");
    std::ofstream(dirs_.config / "agent.toml")
        << "[mcp.held]\ncommand = \"sh\"\nargs = [\"-c\", \"while [ ! -e '" << gate_.string()
        << "' ]; do sleep 0.05; done; exec node \\\"$0\\\"\", \"" << server.string() << "\"]\ntimeout = 60\n\n"
        << "[mcp.quick]\ncommand = \"node\"\nargs = [\"" << server.string()
        << "\"]\nexposure = \"direct\"\ntimeout = 60\n";
    set_ = ServerSet::build({loop_.runtime(), dirs_, dir_.path(), {}});
  }
  // Shut down once both have started. A close that meets a send still
  // writing (a request's, answered before its send has let go of the input)
  // leaves the input open and ends the server by the kills after its grace
  // period, which runs on the clock: time moves until the shutdown ends.
  ~HeldServers() override {
    // The gate has to open first; otherwise "held" could not start and the wait for all servers
    // would not end on a clock that stands still.
    std::ofstream(gate_) << "";
    loop_.run(set_->wait_for_servers(true, false));
    on_the_clock(set_->shutdown_servers());
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& tool : set_->mcp_tools()) out.push_back(tool->definition().name);
    return out;
  }
  // The wait, started while the held server is kept back, ends only once
  // the gate opens and that server has listed its tools.
  void waits_for_the_held_server(bool all, bool codemode) {
    // Gets "quick" up first, so that the wait under test has only "held" left to wait for.
    loop_.run(set_->wait_for_servers(false, true));
    // Started, not run: the test's thread has to go on and open the gate while the wait is
    // pending.
    auto waited = loop_.start(set_->wait_for_servers(all, codemode));
    std::ofstream(gate_) << "";
    waited.get();
    // Had the wait ended early, the held server's tool would be missing here.
    EXPECT_EQ(names(), (std::vector<std::string>{"mcp__held__look", "mcp__quick__look"}));
  }

  // A stop waits on the clock for its child to go: time moves until it ends.
  template <class T>
  T on_the_clock(boost::asio::awaitable<T> task) {
    auto done = loop_.start(std::move(task));
    // Each round gives the loop up to 20 ms of real time and then moves the clock one second on.
    // At most 600 rounds, about 12 s of real time, cover ten minutes on the clock.
    for (int i = 0; i < 600 && done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i) {
      clock_->advance(std::chrono::seconds(1));
    }
    return done.get();
  }

  // Declared before loop_, which is built with it. set_ comes last, so it is released before the
  // loop and the directory it works with.
  std::shared_ptr<test_support::ManualClock> clock_ = std::make_shared<test_support::ManualClock>();
  Loop loop_{clock_};
  test_support::TempDir dir_;
  Directories dirs_{dir_.path() / "config", dir_.path() / "data"};
  stdfs::path gate_ = dir_.path() / "gate";
  std::shared_ptr<ServerSet> set_;
};

TEST_F(HeldServers, WithCodemodeOnlyTheDirectServersAreWaitedForBeforeARequest) {
  // The gate is still closed, so a wait that included "held" would hang here.
  loop_.run(set_->wait_for_servers(false, true));
  EXPECT_EQ(names(), std::vector<std::string>{"mcp__quick__look"});
}

// Asking for all servers outweighs codemode being on, since the code of a call may use any of
// them.
TEST_F(HeldServers, ACodemodeCallWaitsForEveryServer) { waits_for_the_held_server(true, true); }

// Without codemode a server's exposure no longer excuses it from the wait.
TEST_F(HeldServers, ARequestWithCodemodeOffWaitsForEveryServer) { waits_for_the_held_server(false, false); }

// A server taken out while it still starts is gone at once and only once;
// a closed set holds nothing and takes no server of the service's own.
TEST_F(HeldServers, RemovingAndClosingEndTheServersForGood) {
  loop_.run(set_->wait_for_servers(false, true));
  // "held" is still in its shell loop, so stopping it takes time on the clock. The calls after it
  // find nothing to stop and need none.
  EXPECT_TRUE(on_the_clock(set_->remove_server("held")));
  EXPECT_FALSE(loop_.run(set_->remove_server("held")));
  EXPECT_FALSE(loop_.run(set_->remove_server("nobody")));
  EXPECT_EQ(names(), std::vector<std::string>{"mcp__quick__look"});

  // The fixture's destructor shuts the set down again after this, so a second shutdown has to be
  // harmless.
  on_the_clock(set_->shutdown_servers());
  EXPECT_THAT(names(), ::testing::IsEmpty());
  EXPECT_FALSE(loop_.run(set_->remove_server("quick")));
  Server own;
  own.command = "sh";
  // The namespace is free, yet the closed set refuses the start with its own text, so no process
  // can appear after the shutdown.
  EXPECT_EQ(loop_.run(set_->start_driver_server("user_desktop", own, {})), std::string(kServersClosed));
  EXPECT_THAT(names(), ::testing::IsEmpty());
}

// Ten seconds on, the request goes without the server still starting.
TEST_F(HeldServers, AServerStillStartingAfterTenSecondsIsWaitedForNoLonger) {
  // "quick" is up before the timed wait begins, so only "held" can keep that wait open.
  loop_.run(set_->wait_for_servers(false, true));
  auto waited = loop_.start(set_->wait_for_servers(false, false));
  int seconds = 0;
  // Real time only paces the loop: the wait ends by the clock it is given.
  while (waited.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready && seconds < 60) {
    clock_->advance(std::chrono::seconds(1));
    ++seconds;
  }
  // A lower bound, not an exact count: the clock may move on before the ended wait is noticed.
  EXPECT_GE(seconds, 10);
  // "held" has a start timeout of 60 s, so ending below that shows the wait has a limit of its
  // own. The same bound ends the loop above when the wait does not.
  EXPECT_LT(seconds, 60) << "ended by the server's own start timeout, not the wait's";
  EXPECT_EQ(names(), std::vector<std::string>{"mcp__quick__look"});
}

}  // namespace
}  // namespace velmoran::agent::mcp
