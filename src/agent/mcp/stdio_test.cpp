/*
 * Starts real child processes through spawn_stdio_server and checks the messages, errors and close
 * results that come back. The work of each test sits in a coroutine that Loop::run drives to its
 * end, so the assertions run on plain values afterwards. Small shell, node or script-file children
 * produce the exact bytes, closed inputs and ignored signals a case needs, so the host must have
 * sh and node. Where output matters, the coroutine reads incoming to its end before it closes the
 * transport.
 */
#include "agent/mcp/stdio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent/mcp/client.hpp"
#include "agent/mcp/mcp_test_support.hpp"
#include "base/log.hpp"

namespace velmoran::agent::mcp {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Loop;
using testing::parse;

// The script travels as one argument after -c, so the shell alone interprets its quotes and
// escapes. The braces fill StdioLaunch by position, so this line depends on the order of its
// fields.
StdioLaunch sh(std::string script, std::filesystem::path dir = "/tmp") {
  return {"sh", {"-c", std::move(script)}, {}, std::move(dir), true};
}

// Every message the child wrote, to the end of its output.
asio::awaitable<std::vector<json::value>> messages_of(Runtime runtime, StdioLaunch launch) {
  auto connection = co_await spawn_stdio_server(runtime, std::move(launch));
  std::vector<json::value> out;
  // A server that didn't start gives the same empty list as one that wrote nothing, so callers
  // compare with the messages they expect.
  if (!connection) co_return out;
  while (auto m = co_await connection->incoming.next()) out.push_back(std::move(*m));
  // Closed only after incoming has ended, so the close cannot cut off output still to be read.
  co_await connection->transport->close();
  co_return out;
}

TEST(StdioTransport, TakesOneObjectPerLineAndSkipsEverythingElse) {
  Loop loop;
  // The raw string leaves the escapes to the shell's printf. It writes eight lines: an object
  // ending in a carriage return, an empty line, a blank one, an array, a number, a bare word and
  // two objects. Only the three objects come back, the last of them although no newline ends it.
  auto got = loop.run(messages_of(
      loop.runtime(), sh(R"(printf '{"a":1}\r\n\n  \t\n[1]\n5\nnope\n{"b":"\303\251"}\n{"c":3}')")));
  EXPECT_THAT(got, ::testing::ElementsAre(parse(R"({"a":1})"), parse(R"({"b":"é"})"), parse(R"({"c":3})")));
}

TEST(StdioTransport, ALineOfOver16MiBIsSkippedAndTheNextOneRead) {
  Loop loop;
  // The wrapper {"k":""} is 8 bytes, so fill(n) is exactly n bytes long. The first line is
  // 16777216 bytes and must pass; the second is one byte longer and must be dropped, newline
  // included, so that the line after it parses.
  const std::string script = R"(
    const fill = (n) => '{"k":"' + 'a'.repeat(n - 8) + '"}';
    process.stdout.write(fill(16 * 1024 * 1024) + '\n');
    process.stdout.write(fill(16 * 1024 * 1024 + 1) + '\n{"after":1}\n');
  )";
  // Set up before the child runs, so that the notice about the skipped line is recorded.
  log::Capture capture;
  auto got = loop.run(messages_of(loop.runtime(), {"node", {"-e", script}, {}, "/tmp", true}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("k").as_string().size(), 16u * 1024 * 1024 - 8);
  EXPECT_EQ(got[1], parse(R"({"after":1})"));
  EXPECT_THAT(capture.messages(), ::testing::Contains("mcp: a line of over 16777216 bytes skipped"));
}

TEST(StdioTransport, KeepsTheTailOfStandardError) {
  Loop loop;
  auto tail_of = [&](std::string script) {
    // The launch and runtime are parameters because a coroutine keeps its parameters in its own
    // frame, while captures stay in the lambda object.
    auto task = [](Runtime runtime, StdioLaunch launch) -> asio::awaitable<std::optional<std::string>> {
      auto connection = co_await spawn_stdio_server(runtime, std::move(launch));
      // Messages are thrown away here; the loop only waits for the end of the child's output.
      while (co_await connection->incoming.next()) {
      }
      co_await connection->transport->close();
      co_return connection->transport->stderr_tail();
    };
    return loop.run(task(loop.runtime(), sh(std::move(script))));
  };
  auto long_tail = tail_of(R"(head -c 70000 /dev/zero | tr '\0' e >&2; printf ' \303\251nd  \n' >&2)");
  ASSERT_TRUE(long_tail);
  // The blanks and newline after the last word are gone, and they don't count towards the 2000
  // characters.
  EXPECT_THAT(*long_tail, ::testing::EndsWith("eee énd"));
  // The limit counts characters, not bytes: 1996 + 4 is 2000 characters, but é takes two bytes, so
  // the string is 2001 bytes long.
  EXPECT_EQ(std::ranges::count(*long_tail, 'e'), 1996) << "2000 characters: e's, a blank, é, n and d";
  // White space alone counts as no tail at all, not as an empty one.
  EXPECT_EQ(tail_of("printf '  \\n\\t' >&2"), std::nullopt);
}

TEST(StdioTransport, CloseEndsTheChildAndItsGroup) {
  Loop loop;
  auto close_of = [&](std::string script) {
    auto task = [](Runtime runtime, StdioLaunch launch) -> asio::awaitable<McpResult<void>> {
      auto connection = co_await spawn_stdio_server(runtime, std::move(launch));
      co_await connection->transport->close();
      co_await connection->transport->close();  // the second returns at once
      // The send's result is what the helper returns: after a close it must be Closed, however the
      // child ended.
      co_return co_await connection->transport->send(json::value(json::object()), nullptr);
    };
    return loop.run(task(loop.runtime(), sh(std::move(script))));
  };
  test_support::TempDir dir;
  const auto pidfile = (dir.path() / "pid").string();
  // Exits once its input closes; then one that ignores it, with a child of its own.
  EXPECT_EQ(close_of("cat >/dev/null"), mcp_fail(McpError::Closed{}));
  // The shell records its pid, then ignores TERM, which the processes it starts inherit. Its
  // foreground sleep reads /dev/null, so neither a closed input nor TERM ends this group.
  EXPECT_EQ(close_of("echo $$ > " + pidfile + "; trap '' TERM; sleep 30 & sleep 30 </dev/null"),
            mcp_fail(McpError::Closed{}));
  pid_t group = 0;
  std::ifstream(pidfile) >> group;
  // The number stays 0 when no pid could be read, and there would be no group to look for below.
  ASSERT_GT(group, 0);
  // The shell's pid serves as the group's id, which holds only if the child was started as the
  // leader of its own group.
  EXPECT_THAT(test_support::members_after_kill(group), ::testing::IsEmpty());
}

// A server that closed its input but not its output: the request's send
// fails before any reader sees an end, and the client ends there, so the
// next call starts the server again rather than meeting it.
TEST(StdioTransport, ASendThatFindsTheServerGoneEndsTheClient) {
  Loop loop;
  test_support::TempDir dir;
  const auto ready = dir.path() / "ready";
  // The path is captured by reference, which works because it and the lambda both outlive the run
  // below.
  auto task = [&ready](Runtime runtime) -> asio::awaitable<std::pair<McpResult<json::value>, bool>> {
    // The marker file is created after the shell has closed its input, so its existence proves the
    // order. The sleep then keeps the output open.
    auto connection = co_await spawn_stdio_server(runtime, sh("exec 0<&-; : > '" + ready.string() + "'; sleep 30"));
    // The request goes only once the input is closed.
    asio::steady_timer pause(runtime.executor);
    while (!std::filesystem::exists(ready)) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    // Both halves of the connection move into the client, so the connection isn't used after this.
    auto client = new_client(runtime, std::move(connection->transport), std::move(connection->incoming), 10s, "/tmp",
                             {});
    // Never raised, so the request can't end by being cancelled.
    const async::Signal never;
    auto answer = co_await request(*client, "tools/list", std::nullopt, 10s, never);
    // Asked before shutdown_client, so that it shows what the failed send did and not what the
    // shutdown does.
    const bool closed = is_closed(*client);
    co_await shutdown_client(client);
    co_return std::pair{std::move(answer), closed};
  };
  auto [answer, closed] = loop.run(task(loop.runtime()));
  EXPECT_EQ(answer, mcp_fail(McpError::Closed{}));
  EXPECT_TRUE(closed);
}

TEST(StdioTransport, ALaunchThatFailsSaysWhy) {
  Loop loop;
  auto failure = [&](StdioLaunch launch) {
    auto task = [](Runtime runtime, StdioLaunch launch) -> asio::awaitable<std::string> {
      auto connection = co_await spawn_stdio_server(runtime, std::move(launch));
      // An unexpected start becomes a text too, so the comparison fails with a readable word.
      co_return connection ? std::string("started") : mcp_error_text(connection.error());
    };
    return loop.run(task(loop.runtime(), std::move(launch)));
  };
  // Both launches fail with the same system text; the words in brackets tell a missing program
  // from a missing directory.
  EXPECT_EQ(failure({"velmoran-no-such-program", {}, {}, "/tmp", true}),
            "Couldn't run `velmoran-no-such-program`: No such file or directory (is it installed, and on the host's "
            "PATH?)");
  EXPECT_EQ(failure({"sh", {}, {}, "/velmoran-no-such-dir", true}),
            "Couldn't run `sh`: No such file or directory (its directory, /velmoran-no-such-dir, isn't there)");
}

// A command that exists only with a batch-file suffix starts by its bare
// name, ".cmd" before ".bat"; the command itself comes first.
TEST(StdioTransport, ACommandThatIsOnlyABatchFileStartsByItsBareName) {
  test_support::TempDir dir;
  const auto script = [&](const std::string& file, const std::string& via) {
    const auto path = dir.path() / file;
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is started.
    std::ofstream(path) << "#!/bin/sh\necho '{\"via\":\"" << via << "\"}'\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  script("only-cmd.cmd", "cmd");
  script("only-bat.bat", "bat");
  script("both.cmd", "cmd");
  script("both.bat", "bat");
  script("bare", "bare");
  script("bare.cmd", "cmd");
  const std::pair<std::string, std::string> cases[] = {
      {"only-cmd", R"({"via":"cmd"})"},
      {"only-bat", R"({"via":"bat"})"},
      {"both", R"({"via":"cmd"})"},
      {"bare", R"({"via":"bare"})"},
  };
  Loop loop;
  for (const auto& [name, want] : cases) {
    const std::string command = (dir.path() / name).string();
    // The command is a full path without a suffix, so the suffix search is tested apart from any
    // search of the PATH.
    auto got = loop.run(messages_of(loop.runtime(), {command, {}, {}, dir.path(), true}));
    EXPECT_THAT(got, ::testing::ElementsAre(parse(want))) << name;
  }
}

}  // namespace
}  // namespace velmoran::agent::mcp
