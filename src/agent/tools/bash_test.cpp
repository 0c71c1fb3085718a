/*
 * Runs the bash tool on real shell commands and checks the answer text, the error flag, the
 * structured details, the logs left on disk and the job list. Each test passes JSON arguments to
 * the fixture's tool, which works on the harness's session, so jobs, counts and notices can be
 * read from there afterwards. Tests that want a command to move to the background must enable the
 * session's features before the call, and then follow the job to its end.
 */
#include "agent/tools/bash.hpp"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tools/tools_test_support.hpp"
#include "base/time.hpp"

namespace velmoran::agent::tools {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

struct BashTest : ::testing::Test, SessionHarness {
  // The harness is a base class, so `session` exists before this member is built from it. With
  // 200ms in place of the default 10 seconds, a `sleep 30` soon reaches the point where it may
  // move.
  BashTool tool{session, 200ms};

  Result<ToolOutput> call(const std::string& arguments, ToolContext context = {}) {
    return call_tool(tool, arguments, std::move(context));
  }
  std::size_t logs() const {
    // Iterating a directory that does not exist would throw, so a missing one counts as no logs.
    if (!std::filesystem::exists(session->log_dir())) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(session->log_dir()), {}));
  }
  void allow_moving() {
    session->enable("async_bash");
    session->enable("bash_background");
  }
};

TEST_F(BashTest, Definition) {
  auto d = tool.definition();
  EXPECT_EQ(d.name, "bash");
  EXPECT_EQ(d.description,
            "Execute a bash command in the current working directory. Returns stdout and stderr. Output is truncated "
            "to last 2000 lines or 50KB (whichever is hit first). If truncated, full output is saved to a temp file. "
            "Optionally provide a timeout in seconds.");
  EXPECT_EQ(json::serialize(d.input_schema),
            R"j({"type":"object","properties":{"command":{"type":"string","description":"Shell command to execute"},)j"
            R"j("timeout":{"type":"number","description":"Timeout in seconds (optional, no default timeout)"}},)j"
            R"j("required":["command"]})j");
  EXPECT_EQ(d.summary, "Execute bash commands (ls, grep, find, etc.)");
  EXPECT_THAT(d.guidelines, IsEmpty());
  EXPECT_FALSE(d.namespace_);
  EXPECT_FALSE(d.codemode_only);
  const std::string output_type =
      "{ output: string; truncated: boolean; full_output_path?: string; exit_code: number; wall_time_seconds: "
      "number }";
  EXPECT_EQ(d.output_type, output_type);
  EXPECT_EQ(tool_spec("x", "", boost::json::object{{"type", "object"}}).summary, std::nullopt);
}

TEST_F(BashTest, RefusedCallsStartNothing) {
  struct Case {
    const char* arguments;
    const char* error;
  };
  // An array fills the fields by position: one element is too few even though the timeout is
  // optional, and three are too many. The last three rows have the right types and fail on the
  // value: zero and negative numbers share one message, and 3000000 is over the maximum.
  const Case cases[] = {
      {R"({})", "missing field `command`"},
      {R"({"command":"true","command":"false"})", "duplicate field `command`"},
      {R"({"command":5})", "invalid type: integer `5`, expected a string"},
      {R"("true")", "invalid type: string \"true\", expected struct BashInput"},
      {R"(["true"])", "invalid length 1, expected struct BashInput with 2 elements"},
      {R"(["true",null,1])", "invalid length 3, expected fewer elements in array"},
      {R"({"command":"true","timeout":"5"})", "invalid type: string \"5\", expected f64"},
      {R"({"command":"true","timeout":0})", "Invalid timeout: must be a finite number of seconds"},
      {R"({"command":"true","timeout":-1})", "Invalid timeout: must be a finite number of seconds"},
      {R"({"command":"true","timeout":3000000})", "Invalid timeout: maximum is 2147483.647 seconds"},
  };
  for (const auto& c : cases) {
    auto out = call(c.arguments);
    ASSERT_FALSE(out) << c.arguments;
    EXPECT_EQ(out.error().full(), c.error) << c.arguments;
  }
  // The signal has fired before the call starts, so no command may run; the log count below covers
  // this call and the whole table.
  async::Signal fired;
  fired.fire();
  auto aborted = call(R"({"command":"true"})", ToolContext{"c1", fired, false});
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().full(), "Command aborted");
  EXPECT_EQ(logs(), 0u);

  BashTool orphan{std::weak_ptr<ToolSession>{}};
  auto unloaded = runtime.run(orphan.call(args(R"({"command":"true"})"), {}));
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().full(), "the thread was unloaded");
}

TEST_F(BashTest, ArgumentForms) {
  // An unknown field is ignored and a null timeout counts as none given. The array form needs that
  // null: with one element it is refused, as the test above shows.
  const char* forms[] = {R"({"command":"echo hi","extra":1})", R"(["echo hi",null])",
                         R"({"command":"echo hi","timeout":5})", R"({"command":"echo hi","timeout":null})"};
  for (const char* form : forms) {
    auto out = call(form);
    ASSERT_TRUE(out) << form << ": " << out.error().full();
    EXPECT_EQ(text_of(*out), "hi\n") << form;
  }
}

TEST_F(BashTest, Answers) {
  struct Case {
    const char* name;
    std::string command;
    std::string text;  // a regex when it starts with "^"
    bool is_error;
    bool log_kept;
  };
  const Case cases[] = {
      {"hi", "echo hi", "hi\n", false, false},
      {"exit 3", "exit 3", "(no output)\n\nCommand exited with code 3", true, false},
      {"both streams in order", "echo a; echo b >&2; echo c", "a\nb\nc\n", false, false},
      {"3000 lines", "seq 3000",
       "^1001\n(.|\n)*\n3000\n\n\\[Showing lines 1001-3000 of 3000\\. Full output: .*/jobs/thread-1/[0-9a-f]{6}\\.log\\]$",
       false, true},
      {"one long line", "head -c 60000 /dev/zero | tr '\\0' x",
       "^x{51200}\n\n\\[Showing last 50\\.0KB of line 1 \\(line is 58\\.6KB\\)\\. Full output: .*\\.log\\]$", false,
       true},
      {"bytes limit", "for i in $(seq 100); do head -c 999 /dev/zero | tr '\\0' y; echo; done",
       "^(y{999}\n){50}y{999}\n\n\\[Showing lines 50-100 of 100 \\(50\\.0KB limit\\)\\. Full output: .*\\.log\\]$",
       false, true},
  };
  for (const auto& c : cases) {
    // Removes the previous case's log, so that the count below is this case's own.
    std::filesystem::remove_all(session->log_dir());
    auto out = call(fmt::format(R"({{"command":{}}})", json::serialize(boost::json::value(c.command))));
    ASSERT_TRUE(out) << c.name << ": " << out.error().full();
    if (c.text.starts_with('^')) {
      EXPECT_TRUE(std::regex_search(text_of(*out), std::regex(c.text))) << c.name << ": " << text_of(*out).substr(0, 200);
    } else {
      EXPECT_EQ(text_of(*out), c.text) << c.name;
    }
    EXPECT_EQ(out->is_error, c.is_error) << c.name;
    EXPECT_EQ(logs(), c.log_kept ? 1u : 0u) << c.name;
    EXPECT_FALSE(out->details) << c.name;
    EXPECT_THAT(session->job_registry().list_jobs(), IsEmpty());
  }
}

TEST_F(BashTest, StructuredCallsGetDetailsAndNeverMove) {
  allow_moving();
  // The command outlasts the 200ms with moving enabled, so it is the `true` in the context, the
  // request for structured output, that keeps it waited for.
  auto out = call(R"({"command":"sleep 0.5; echo hi; exit 1"})", ToolContext{"c1", {}, true});
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(text_of(*out), "hi\n\n\nCommand exited with code 1");
  ASSERT_TRUE(out->details);
  auto& d = out->details->as_object();
  EXPECT_EQ(d.size(), 4u);
  EXPECT_EQ(d.at("output"), "hi\n");
  EXPECT_EQ(d.at("truncated"), false);
  EXPECT_EQ(d.at("exit_code"), 1);
  EXPECT_GE(d.at("wall_time_seconds").as_double(), 0.5);
  EXPECT_THAT(json::serialize(*out->details),
              StartsWith(R"({"output":"hi\n","truncated":false,"exit_code":1,"wall_time_seconds":)"));
}

// Over a mebibyte the details keep both ends of the log, each decoded on
// its own, and name the log they were cut from.
TEST_F(BashTest, StructuredDetailsOfALargeLogKeepItsEnds) {
  // The log is 1 + 1100000 + 1 = 1100002 bytes. Each end keeps 524288 of them, so 1100002 -
  // 1048576 = 51426 are omitted. Each half is 524287 z's and one byte that is invalid UTF-8 where
  // it stands: \377 never occurs in UTF-8, and \303 opens a two-byte sequence that nothing
  // completes. Both decode to U+FFFD.
  auto out = call(R"({"command":"printf '\\377'; head -c 1100000 /dev/zero | tr '\\0' z; printf '\\303'"})",
                  ToolContext{"c1", {}, true});
  ASSERT_TRUE(out) << out.error().full();
  ASSERT_TRUE(out->details);
  auto& d = out->details->as_object();
  const std::string half(524287, 'z');
  const std::string replaced = "\xEF\xBF\xBD";
  EXPECT_EQ(d.at("output").as_string(),
            replaced + half + "\n\n[... 51426 bytes omitted ...]\n\n" + half + replaced);
  EXPECT_EQ(d.at("truncated"), true);
  EXPECT_EQ(d.at("exit_code"), 0);
  const auto path = std::string(d.at("full_output_path").as_string());
  EXPECT_TRUE(std::filesystem::exists(path)) << "the cut answer keeps its log";
  std::vector<std::string_view> keys;
  for (const auto& member : d) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"output", "truncated", "exit_code", "wall_time_seconds",
                                                 "full_output_path"}));
  EXPECT_THAT(text_of(*out), HasSubstr("Full output: " + path + "]"));
}

TEST_F(BashTest, TimeLimitEndsTheCommand) {
  // The limit lies beyond the 200ms, but moving is not enabled here, so the call is still waiting
  // when the time runs out and fails with the output so far in front of the message.
  auto out = call(R"({"command":"echo started; sleep 30","timeout":0.3})");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full(), "started\n\n\nCommand timed out after 0.3 seconds");
  EXPECT_THAT(session->job_registry().list_jobs(), IsEmpty());
}

TEST_F(BashTest, AbortKillsTheTree) {
  async::Signal abort;
  auto pid_file = dir.path() / "pid";
  auto pending = boost::asio::co_spawn(
      runtime.io(),
      tool.call(args(fmt::format(R"({{"command":"echo $$ > {}; sleep 100 & sleep 100 & wait"}})", pid_file.string())),
                ToolContext{"c1", abort, false}),
      boost::asio::use_future);
  pid_t pid = 0;
  // Waits until the shell has written its pid, since an earlier signal could end the call before
  // there was a process tree to kill. While the file is missing or empty the read fails and `pid`
  // stays 0.
  time::poll_until([&] { return std::ifstream(pid_file) >> pid, pid != 0; }, std::chrono::seconds(30),
                   std::chrono::milliseconds(1));
  ASSERT_GT(pid, 0);
  abort.fire();
  auto out = pending.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full(), "Command aborted");
  // `$$` is the shell's own pid and both sleeps are its children, so killing the shell alone would
  // leave them running.
  EXPECT_THAT(members_after_kill(pid), IsEmpty());
}

TEST_F(BashTest, LongCommandMovesToTheBackground) {
  allow_moving();
  auto out = call(R"({"command":"sleep 30"})");
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_THAT(text_of(*out),
              MatchesRegex("Still running after 0\\.2s, so it moved to the background as job ([0-9a-f]{6}) \\(log: "
                           ".*/jobs/thread-1/[0-9a-f]{6}\\.log\\)\\. You will be told when it ends, with its output; "
                           "`async_bash wait` if you have nothing else to do\\."));
  EXPECT_FALSE(out->is_error);
  auto jobs = session->job_registry().list_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  JobPtr job = jobs[0];
  EXPECT_EQ(session->last_counts().waited, 1u);

  // Its end (here an outside kill, not a stop) wakes the session with the report.
  terminate_job(*job);
  auto delivered = session->next_notice(runtime);
  EXPECT_FALSE(delivered.when_idle);
  EXPECT_EQ(delivered.notice.text, "job " + job->id + " failed with exit 137 after 0s: `sleep 30`\n(no output)\n\n"
                                   "Command exited with code 137");
  // 137 is 128 + 9, the shell's way of reporting an end by SIGKILL.
  EXPECT_EQ(delivered.notice.exit_code, 137);
  EXPECT_TRUE(std::filesystem::exists(job->log_path));
  EXPECT_EQ(session->last_counts().waited, 0u);
}

TEST_F(BashTest, MovedCommandKeepsItsTimeLimit) {
  allow_moving();
  // The move comes at 0.2 seconds and the limit at 0.5, so the call succeeds and the timeout shows
  // up later, in the notice.
  auto out = call(R"({"command":"sleep 30","timeout":0.5})");
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_THAT(text_of(*out), StartsWith("Still running after 0.2s"));
  auto delivered = session->next_notice(runtime);
  EXPECT_THAT(delivered.notice.text, StartsWith("job "));
  EXPECT_THAT(delivered.notice.text, HasSubstr("\nCommand timed out after 0.5 seconds"));
}

TEST_F(BashTest, StoppedBackgroundCommandSendsNoNotice) {
  allow_moving();
  auto out = call(R"({"command":"sleep 30"})");
  ASSERT_TRUE(out);
  JobPtr job = session->job_registry().list_jobs().at(0);
  // The command ends with 137, as it does after terminate_job above, but a job ended by stop_job
  // must not be announced.
  stop_job(*job);
  EXPECT_EQ(runtime.run(wait_job(job)), 137);
  // The watcher reports the counts and then stops; give it its turn.
  time::poll_until([&] { return session->last_counts().waited == 0; }, std::chrono::seconds(30),
                   std::chrono::milliseconds(1));
  EXPECT_EQ(session->last_counts().waited, 0u);
  // Read after the count has dropped; before that, an empty list would not rule out a notice still
  // on its way.
  EXPECT_THAT(session->notices(), IsEmpty());
}

}  // namespace
}  // namespace velmoran::agent::tools
