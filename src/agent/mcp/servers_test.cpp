// The whole client against the reference MCP server of the npm registry,
// as a child over stdio and over streamable HTTP on loopback.
#include "base/time.hpp"
#include "agent/mcp/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "agent/mcp/mcp_test_support.hpp"
#include "base/log.hpp"

namespace velmoran::agent::mcp {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Loop;
using testing::parse;
using testing::Scripted;

// Turns a failure into text as well, so a failed comparison prints the server's error instead of
// throwing on a missing result.
std::string first_text(const McpResult<json::object>& result) {
  if (!result) return "error: " + mcp_error_text(result.error());
  return std::string(result->at("content").at(0).at("text").as_string());
}

tools::ToolContext context(async::Signal abort = {}) { return {"call", std::move(abort), false}; }

bool has_tool(const ServerHandle& handle, std::string_view name) {
  auto tools = handle.server_tools();
  return std::ranges::any_of(tools, [&](const ServerTool& t) { return t.name == name; });
}

// Drives one handle through the same scenario for either transport. Each call blocks the test's
// thread until the coroutine has finished on the loop.
class Everything {
 public:
  Everything(Loop& loop, std::shared_ptr<ServerHandle> handle) : loop_(loop), handle(std::move(handle)) {}

  McpResult<json::object> call(std::string tool, std::string_view args, async::Signal abort = {}) {
    // call_mcp_tool keeps a reference to its arguments. The parsed temporary lives until the end
    // of this full expression, which includes the whole run, so the two must not be split into
    // separate statements.
    return loop_.run(call_mcp_tool(handle, std::move(tool), parse(args), context(std::move(abort))));
  }
  // Runs `act` on a second thread because the call blocks this one, and joins it before returning,
  // so whatever `act` uses may belong to the caller.
  McpResult<json::object> call_cancelled_after(std::string tool, std::string_view args, std::chrono::milliseconds after,
                                               std::function<void()> act) {
    std::thread actor([after, act] {
      std::this_thread::sleep_for(after);
      act();
    });
    auto result = call(std::move(tool), args);
    actor.join();
    return result;
  }

  // Connect, roots, the refresh that a changed list starts, calls with
  // progress, a cancel and a timeout.
  void common_scenario(const std::string& root_uri) {
    auto client = loop_.run(start_server(handle));
    ASSERT_TRUE(client) << mcp_error_text(client.error());
    EXPECT_EQ(handle->server_state().kind, ServerState::Kind::connected);
    ASSERT_TRUE(handle->instructions());
    EXPECT_FALSE(handle->instructions()->empty());
    EXPECT_TRUE(has_tool(*handle, "echo"));
    EXPECT_TRUE(has_tool(*handle, "trigger-long-running-operation"));

    // The server asks for the roots, then adds a tool and says its list changed.
    time::poll_until([&] { return has_tool(*handle, "get-roots-list"); }, 30s, 20ms);
    // Checks again, since the poll's result is dropped, and ends the scenario here if the tool
    // never came: the next call depends on it.
    ASSERT_TRUE(has_tool(*handle, "get-roots-list"));
    EXPECT_THAT(first_text(call("get-roots-list", "{}")), ::testing::HasSubstr("URI: " + root_uri));

    EXPECT_EQ(first_text(call("echo", R"({"message":"hi"})")), "Echo: hi");
    // Five steps over 7.5 s give progress each 1.5 s. Every report restarts the 3 s limit, so the
    // call outlasts the limit without reaching it.
    EXPECT_THAT(first_text(call("trigger-long-running-operation", R"({"duration":7.5,"steps":5})")),
                ::testing::StartsWith("Long running operation completed"))
        << "7.5 s against a limit of 3 s, with progress every 1.5 s";

    // Already fired when the call begins, so the result must be Aborted without waiting for the
    // operation.
    async::Signal abort;
    abort.fire();
    EXPECT_EQ(call("trigger-long-running-operation", R"({"duration":3,"steps":1})", abort),
              mcp_fail(McpError::Aborted{}))
        << "an abort before the call";
    // Copies of a signal share their state: the thread fires its own copy, and the call waiting on
    // another one ends after about 300 ms, well before the 3 s limit.
    async::Signal later;
    std::thread firer([later] {
      std::this_thread::sleep_for(300ms);
      later.fire();
    });
    EXPECT_EQ(call("trigger-long-running-operation", R"({"duration":3,"steps":1})", later), mcp_fail(McpError::Aborted{}));
    firer.join();
    // With a single step nothing is reported before the 5 s are over, so the limit is not
    // restarted and runs out at 3 s. The error carries that limit.
    EXPECT_EQ(call("trigger-long-running-operation", R"({"duration":5,"steps":1})"), mcp_fail(McpError::Timeout{3s}));
    // Neither an abort nor a timeout costs the connection; the client kept in the handle still
    // answers.
    EXPECT_EQ(first_text(call("echo", R"({"message":"still here"})")), "Echo: still here");
  }

  // The call after the stop is refused by start_server's first check, before anything could be
  // launched or connected again.
  void stop() {
    loop_.run(stop_server(handle));
    EXPECT_EQ(handle->server_state().kind, ServerState::Kind::stopped);
    EXPECT_EQ(call("echo", R"({"message":"x"})"), mcp_other("MCP server \"everything\" is shut down"));
  }

 private:
  Loop& loop_;

 public:
  std::shared_ptr<ServerHandle> handle;
};

std::string file_uri(const std::filesystem::path& dir) {
  std::string uri = "file://";
  for (char c : dir.string()) uri += c == ' ' ? std::string("%20") : std::string(1, c);
  return uri;
}

TEST(EverythingServer, OverStdio) {
  Loop loop;
  // The spaces in the name make the expected root URI depend on escaping, and the script's paths
  // on quoting.
  test_support::TempDir dir("velmoran mcp XXXXXX");
  const auto traffic = (dir.path() / "traffic").string();
  const auto pidfile = (dir.path() / "pid").string();
  Server entry;
  // The server's input is copied to a file on the way, to see what the client told it.
  entry.command = "sh";
  // After -c and the script, sh takes the next arguments as $0, $1 and $2: the pid file, the
  // traffic copy and the server's script. $$ is the shell's own pid, which the test later uses as
  // the number of the child's process group.
  entry.args = {"-c", R"(echo $$ > "$0"; tee "$1" | exec node "$2" stdio)", pidfile, traffic, testing::everything()};
  entry.timeout = 3;  // node starting under a loaded machine needs more than a second
  Everything everything(loop, std::make_shared<ServerHandle>(loop.runtime(), "everything", entry, Stdio{"sh"},
                                                             dir.path(),
                                                             HandleOptions{}, nullptr));
  everything.common_scenario(file_uri(dir.path()));

  // The child is still running here; the file already holds what the scenario's calls sent through
  // tee.
  std::ifstream in(traffic);
  std::stringstream sent;
  sent << in.rdbuf();
  // The abort and the timeout each have to tell the server that its request is cancelled, with
  // their own reason.
  EXPECT_THAT(sent.str(), ::testing::HasSubstr(R"("method":"notifications/cancelled","params":{"requestId":)"));
  EXPECT_THAT(sent.str(), ::testing::HasSubstr(R"("reason":"Aborted"})"));
  EXPECT_THAT(sent.str(), ::testing::HasSubstr(R"("reason":"Request timed out"})"));

  pid_t group = 0;
  std::ifstream(pidfile) >> group;
  // Needed before the kill: a failed read leaves 0, and kill with -0 would signal the test's own
  // process group.
  ASSERT_GT(group, 0);
  // Kills shell, tee and node together 300 ms into a 5 s operation, so the connection drops while
  // the call is waiting for its answer.
  auto killed = everything.call_cancelled_after("trigger-long-running-operation", R"({"duration":5,"steps":5})", 300ms,
                                                [group] { ::kill(-group, SIGKILL); });
  ASSERT_FALSE(killed);
  // The newline shows that error output was appended: call_mcp_tool adds the child's stderr tail
  // to a Closed error.
  EXPECT_THAT(mcp_error_text(killed.error()), ::testing::StartsWith("The connection to the server closed\n"));
  EXPECT_THAT(mcp_error_text(killed.error()), ::testing::HasSubstr("Starting default (STDIO) server"));
  // The killed client no longer counts as live, so this call starts a new child by itself. The
  // closed call before it was not repeated.
  EXPECT_EQ(first_text(everything.call("echo", R"({"message":"again"})")), "Echo: again") << "a new child";

  // The new child has overwritten the file with its own pid, so the group has to be read again
  // before the stop.
  std::ifstream(pidfile) >> group;
  everything.stop();
  // The default options leave own_process_only false, so the stop has to end the whole group, not
  // just the shell.
  EXPECT_THAT(test_support::members_after_kill(group), ::testing::IsEmpty());
}

TEST(EverythingServer, OverStreamableHttp) {
  Loop loop;
  test_support::TempDir dir("velmoran mcp XXXXXX");
  const int port = testing::free_port();
  test_support::NodePeer server("node_modules/@modelcontextprotocol/server-everything/dist/index.js",
                                {"streamableHttp"}, {"PORT=" + std::to_string(port)});
  // The peer starts in the background; connecting before it listens would test the start-up race
  // instead of the scenario.
  ASSERT_TRUE(testing::listening(port));
  Server entry;
  entry.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  entry.timeout = 3;  // node starting under a loaded machine needs more than a second
  // The transport is built from the URL in the target, so the entry's URL is handed over there
  // too.
  Everything everything(loop, std::make_shared<ServerHandle>(loop.runtime(), "everything", entry,
                                                             Http{*entry.url}, dir.path(),
                                                             HandleOptions{}, nullptr));
  // The roots are asked for on the server's own GET stream, within the session.
  everything.common_scenario(file_uri(dir.path()));
  everything.stop();
}

// A stdio server that fails its handshake, once: the text the user reads ends
// with what it wrote to its error output, and it ran in the folder its cwd says.
TEST(StdioStart, AFailedHandshakeShowsTheErrorOutputAndTheFolderItRanIn) {
  Loop loop;
  test_support::TempDir dir("velmoran mcp XXXXXX");
  const std::filesystem::path home = std::getenv("HOME");
  std::filesystem::create_directories(home / "work");
  // A folder whose name really begins with a tilde, to show that "~other" is taken literally below
  // the base directory and not as a home folder.
  std::filesystem::create_directories(dir.path() / "~other");
  // pwd prints the folder with its links resolved.
  const auto in = [](const std::filesystem::path& folder) { return std::filesystem::canonical(folder).string(); };
  const std::string closed = "MCP server \"s\" failed to connect: The connection to the server closed";
  // A script, the entry's cwd and the full error text. Output is trimmed before it is appended: "
  // oops  " gives a line "oops", while output of blanks alone adds no line at all. The pwd cases
  // report the folder through the same error output.
  struct Case {
    std::string script;
    std::optional<std::string> cwd;
    std::string text;
  } cases[] = {
      {"echo '  oops  ' >&2; exit 1", std::nullopt, closed + "\noops"},
      {"printf ' \\n\\t' >&2; exit 1", std::nullopt, closed},
      {"pwd >&2; exit 1", std::nullopt, closed + "\n" + in(dir.path())},
      {"pwd >&2; exit 1", "~", closed + "\n" + in(home)},
      {"pwd >&2; exit 1", "~/work", closed + "\n" + in(home / "work")},
      {"pwd >&2; exit 1", "~\\work", closed + "\n" + in(home / "work")},
      {"pwd >&2; exit 1", "~other", closed + "\n" + in(dir.path() / "~other")},
      {"pwd >&2; exit 1", "/", closed + "\n/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + " in " + c.cwd.value_or("(none)"));
    Server entry;
    entry.command = "sh";
    entry.args = {"-c", c.script};
    entry.cwd = c.cwd;
    // A fresh handle for each case, so no state or client carries over from the one before.
    auto handle = std::make_shared<ServerHandle>(loop.runtime(), "s", entry, Stdio{"sh"}, dir.path(),
                                                 HandleOptions{}, nullptr);
    auto client = loop.run(start_server(handle));
    ASSERT_FALSE(client);
    EXPECT_EQ(mcp_error_text(client.error()), c.text);
    // The first ": " follows "failed to connect", so cutting two characters after it leaves the
    // bare reason that the state keeps, without the server's name.
    EXPECT_EQ(handle->server_state(), (ServerState{ServerState::Kind::failed, c.text.substr(c.text.find(": ") + 2)}));
  }
}

// Starts that meet on one handle launch one child between them, and a stdio
// server that fails is not launched again by the same start.
TEST(StdioStart, StartsShareOneChildAndAFailedOneIsNotRetried) {
  Loop loop;
  test_support::TempDir dir("velmoran mcp XXXXXX");
  const auto launches = dir.path() / "launches";
  // Each launch appends one line to the file, so the newlines count the children. A file that does
  // not exist counts as 0.
  auto launched = [&] {
    std::ifstream in(launches);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  // The command goes into both entry and target, because the launch reads it from the target.
  auto handle_for = [&](std::string command, std::vector<std::string> args) {
    Server entry;
    entry.command = command;
    entry.args = std::move(args);
    entry.timeout = 10;  // node starting under a loaded machine
    return std::make_shared<ServerHandle>(loop.runtime(), "s", entry, Stdio{command}, dir.path(), HandleOptions{},
                                          nullptr);
  };

  auto shared = handle_for("sh", {"-c", R"(echo x >> "$0"; exec node "$1" stdio)", launches.string(),
                                  testing::everything()});
  // Both starts are under way before either result is taken. The one that gets start_lock second
  // finds the first one's client in its second look and returns it.
  auto first = loop.start(start_server(shared));
  auto second = loop.start(start_server(shared));
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << mcp_error_text(a.error());
  ASSERT_TRUE(b) << mcp_error_text(b.error());
  // Compares the pointers, so this means the same client object and not just two working ones.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(launched(), 1);
  loop.run(stop_server(shared));

  // Removing the file starts the count again at 0 for the failing server.
  std::filesystem::remove(launches);
  auto failing = handle_for("sh", {"-c", R"(echo x >> "$0"; exit 1)", launches.string()});
  ASSERT_FALSE(loop.run(start_server(failing)));
  EXPECT_EQ(failing->server_state().kind, ServerState::Kind::failed);
  // A single line shows that the retry delays, which apply to HTTP targets, were not used for this
  // stdio server.
  EXPECT_EQ(launched(), 1);

  // Here the spawn itself fails, so no client exists and no error output is appended; the reason
  // is the launch error alone.
  auto missing = handle_for("velmoran-no-such-program", {});
  auto refused = loop.run(start_server(missing));
  ASSERT_FALSE(refused);
  const std::string why =
      "Couldn't run `velmoran-no-such-program`: No such file or directory (is it installed, and on the host's PATH?)";
  EXPECT_EQ(mcp_error_text(refused.error()), "MCP server \"s\" failed to connect: " + why);
  EXPECT_EQ(missing->server_state(), (ServerState{ServerState::Kind::failed, why}));
}

// Every request of the handshake runs under the entry's time limit, a
// minute when it names none.
TEST(StdioStart, TheEntrysTimeoutLimitsTheHandshake) {
  Server entry;
  EXPECT_EQ(request_timeout(entry), std::chrono::seconds(60));
  // The largest 64-bit value is far above the 9223372036 s that nanoseconds can hold, so it has to
  // become the maximum rather than overflow.
  entry.timeout = 18446744073709551615ULL;
  EXPECT_EQ(request_timeout(entry), std::chrono::nanoseconds::max());

  Loop loop;
  test_support::TempDir dir("velmoran mcp XXXXXX");
  // sleep never answers and outlives the limit, so the first request of the handshake runs out
  // after 1 s.
  entry.command = "sleep";
  entry.args = {"30"};
  entry.timeout = 1;
  auto handle =
      std::make_shared<ServerHandle>(loop.runtime(), "s", entry, Stdio{"sleep"}, dir.path(), HandleOptions{}, nullptr);
  auto client = loop.run(start_server(handle));
  ASSERT_FALSE(client);
  EXPECT_EQ(mcp_error_text(client.error()), "MCP server \"s\" failed to connect: No answer from the server within 1 s");
  EXPECT_EQ(handle->server_state(), (ServerState{ServerState::Kind::failed, "No answer from the server within 1 s"}));
}

std::vector<std::string> tool_names(const ServerHandle& handle) {
  std::vector<std::string> names;
  for (const auto& t : handle.server_tools()) names.push_back(t.name);
  return names;
}

// The handle is never started; clients and tools are put into its status by hand, so each step
// controls exactly which client the refresh sees.
TEST(RefreshServerTools, ReplacesTheListOfTheSameClientOnlyAndWarnsWhenItCannotList) {
  Loop loop;
  Server entry;
  entry.command = "sh";
  auto handle = std::make_shared<ServerHandle>(loop.runtime(), "notes", entry, Stdio{"sh"}, "/tmp",
                                               HandleOptions{}, nullptr);
  // The scripted server reads both by reference on each request, so a later step changes its
  // answers by assigning to them.
  std::string page;
  std::function<void()> while_listing;
  Scripted server(loop, [&](const json::value& m, const Incoming::Sender& reply) {
    const auto& o = m.as_object();
    // Notifications have no id and responses have no method; neither gets an answer.
    if (!o.contains("id") || !o.contains("method")) return;
    json::object answer{{"jsonrpc", "2.0"}, {"id", o.at("id")}};
    if (o.at("method") == "initialize") {
      answer["result"] = parse(R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}}})");
    } else {
      // Runs after the request has arrived and before its answer, which is just the moment when
      // the refresh is waiting for the list.
      if (while_listing) while_listing();
      answer["result"] = parse(page);
    }
    reply.send(std::move(answer));
  });
  // A refresh only lists, so the handshake a normal start would have done has to come first.
  ASSERT_TRUE(loop.run(initialize_mcp_session(*server.client)));
  // Sets client and tools together under state_lock, as a start does, since the loop may touch the
  // status too.
  const auto keep = [&](std::shared_ptr<McpClient> client, std::vector<ServerTool> tools) {
    std::lock_guard lock(handle->state_lock);
    handle->status.client = std::move(client);
    handle->status.tools = std::move(tools);
  };
  keep(server.client, {ServerTool{"old", std::nullopt, {}}});

  page = R"({"tools":[{"name":"new","inputSchema":{}}]})";
  loop.run(refresh_server_tools(handle));
  EXPECT_EQ(tool_names(*handle), std::vector<std::string>{"new"});

  {
    velmoran::log::Capture logged;
    // "tools" is an object here where a list belongs, so the listing fails; the refresh must warn
    // and leave "new" in place.
    page = R"({"tools":{}})";
    loop.run(refresh_server_tools(handle));
    EXPECT_EQ(tool_names(*handle), std::vector<std::string>{"new"});
    EXPECT_EQ(logged.messages(),
              std::vector<std::string>{"mcp: notes: its changed tools couldn't be listed: The server's list of tools isn't one"});
    EXPECT_EQ(logged.field_names(), std::vector<std::vector<std::string>>{{}});
  }

  // The server reconnected with a new client while the old one listed.
  Scripted reconnected(loop, {});
  page = R"({"tools":[{"name":"late","inputSchema":{}}]})";
  // The refresh began with server.client and finds reconnected.client in the status when the
  // answer comes. The pointers differ, so "late" is dropped and "fresh" stays.
  while_listing = [&] { keep(reconnected.client, {ServerTool{"fresh", std::nullopt, {}}}); };
  keep(server.client, {});
  loop.run(refresh_server_tools(handle));
  EXPECT_EQ(tool_names(*handle), std::vector<std::string>{"fresh"});

  // No live client: nothing is asked.
  while_listing = nullptr;
  keep(nullptr, {ServerTool{"kept", std::nullopt, {}}});
  // Counted before the refresh, so an unchanged number proves that no request went out.
  const auto asked = server.sent().size();
  loop.run(refresh_server_tools(handle));
  EXPECT_EQ(server.sent().size(), asked);
  EXPECT_EQ(tool_names(*handle), std::vector<std::string>{"kept"});
}


// Tells whether its `connected` ran, and may throw from it.
class ConnectObserver final : public CallObserver {
 public:
  explicit ConnectObserver(bool throws) : throws_(throws) {}
  asio::awaitable<void> connected(std::shared_ptr<McpClient> client) override {
    // Stored before the throw, so the test can see that the observer ran in both cases.
    connected_to = client.get();
    // Surfaces at the co_await inside mcp_connect's observer task, where it is caught and logged.
    if (throws_) throw std::runtime_error("the observer broke");
    co_return;
  }
  asio::awaitable<void> before_call(std::shared_ptr<McpClient>, const std::string&, const json::value&,
                                    const tools::ToolContext&) override {
    co_return;
  }
  void after_call(const std::string&, const json::object*) override {}
  // Written on the client's executor and read by the test's thread, hence atomic. It is compared
  // with the client's address and not dereferenced.
  std::atomic<const McpClient*> connected_to{nullptr};

 private:
  bool throws_;
};

// A server that answers the handshake and lists one tool, or answers nothing.
testing::ScriptedTransport::Answer one_tool_server(bool answers) {
  return [answers](const json::value& m, const Incoming::Sender& reply) {
    const auto& o = m.as_object();
    // "notifications/initialized" carries no id and stays unanswered even by the server that
    // answers.
    if (!answers || !o.contains("id") || !o.contains("method")) return;
    json::object answer{{"jsonrpc", "2.0"}, {"id", o.at("id")}};
    // Any request other than "initialize" gets the tool list; the connect sends just "tools/list"
    // besides.
    answer["result"] = o.at("method") == "initialize"
                           ? parse(R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}}})")
                           : parse(R"({"tools":[{"name":"echo","inputSchema":{}}]})");
    reply.send(json::value(std::move(answer)));
  };
}

// Reduces the sent messages to their method names, in order of sending. `at` throws on a message
// without one, so this suits requests and notifications, not responses.
std::vector<std::string> methods(const std::vector<json::value>& sent) {
  std::vector<std::string> out;
  for (const auto& m : sent) out.emplace_back(m.at("method").as_string());
  return out;
}

// The observer's `connected` runs to its end before the tools come back,
// and nothing it does fails the connect.
TEST(McpConnect, ReturnsTheListedToolsOnceTheObserverIsDoneWhateverItDoes) {
  Loop loop;
  // Never fired here, so the wait for the observer can end only through the observer itself.
  const async::Signal shutdown;
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "a throwing observer" : "an observer");
    Scripted server(loop, one_tool_server(true));
    auto observer = std::make_shared<ConnectObserver>(throws);
    auto tools = loop.run(mcp_connect(server.client, shutdown, observer));
    ASSERT_TRUE(tools) << mcp_error_text(tools.error());
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ(tools->front().name, "echo");
    // The connect has returned by now, so a matching address shows that it waited for the observer
    // to run with this client.
    EXPECT_EQ(observer->connected_to.load(), server.client.get());
    EXPECT_EQ(methods(server.sent()),
              (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
  }
}

// A server that never answers "initialize": a shutdown meanwhile ends the
// connect with Closed and tells the server nothing more, and so does the
// server going away.
TEST(McpConnect, AShutdownOrAHangUpDuringTheHandshakeIsClosedAndSendsNoCancel) {
  Loop loop;
  for (const bool shut_down : {true, false}) {
    SCOPED_TRACE(shut_down ? "shutdown" : "hang-up");
    Scripted server(loop, one_tool_server(false));
    async::Signal shutdown;
    auto connecting = loop.start(mcp_connect(server.client, shutdown, nullptr));
    // Waits until "initialize" has gone out, so that the shutdown or hang-up falls into the wait
    // for its answer and not before the connect began.
    ASSERT_TRUE(time::poll_until([&] { return !server.sent().empty(); }, 10s, 5ms));
    if (shut_down) {
      shutdown.fire();
    } else {
      server.hang_up();
    }
    EXPECT_EQ(connecting.get(), mcp_fail(McpError::Closed{}));
    // Neither ending may add a cancel notification: "initialize" stays the sole message.
    EXPECT_EQ(methods(server.sent()), std::vector<std::string>{"initialize"});
    EXPECT_FALSE(server.client->handshake());
    // mcp_connect leaves a client open when it fails; start_server shuts it down in normal use, so
    // the test has to close it here.
    close_client(*server.client);
  }
}

// A limit too far off for a deadline leaves the waits without one.
TEST(McpConnect, ATimeLimitBeyondTheClocksRangeBoundsNothing) {
  Loop loop;
  // The value request_timeout gives for huge entries. Added to the current time it would overflow
  // into the past and end each wait at once, so a complete handshake and listing show that it is
  // treated as no deadline.
  Scripted server(loop, one_tool_server(true), std::chrono::nanoseconds::max());
  auto tools = loop.run(mcp_connect(server.client, async::Signal(), nullptr));
  ASSERT_TRUE(tools) << mcp_error_text(tools.error());
  EXPECT_EQ(methods(server.sent()), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
}

}  // namespace
}  // namespace velmoran::agent::mcp
