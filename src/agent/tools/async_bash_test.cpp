/*
 * Exercises the async_bash tool with real shell commands and a harness session that records
 * notices and job counts. Manual clocks replace the two second pause of a start: the fixture's
 * tool gives up at once, so its commands stay in the background, while a second tool with a clock
 * that never moves waits for the command or an abort. Helpers return the text of an accepted call
 * or the error of a refused one. Where a result arrives from a detached watcher, the tests poll or
 * await the notice instead of sleeping.
 */
#include "agent/tools/async_bash.hpp"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tools/tools_test_support.hpp"
#include "base/fs.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"

namespace velmoran::agent::tools {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

struct AsyncBashTest : ::testing::Test, SessionHarness {
  // A start gives up waiting at once: commands other than the quick one's
  // are left running, however loaded the machine is.
  AsyncBashTool tool{session, std::make_shared<test_support::ManualClock>(true)};

  // The default context carries an abort signal that nobody fires.
  Result<ToolOutput> call(const std::string& arguments, ToolContext context = {}) {
    return call_tool(tool, arguments, std::move(context));
  }
  // Also checks that the answer is neither flagged as an error nor given details. It returns an
  // empty string on failure, so the caller's comparison fails too instead of reading a missing
  // value.
  std::string ok(const std::string& arguments) {
    auto out = call(arguments);
    EXPECT_TRUE(out) << arguments << ": " << out.error().full();
    if (!out) return {};
    EXPECT_FALSE(out->is_error);
    EXPECT_FALSE(out->details);
    return text_of(*out);
  }
  // The opposite of ok: an accepted call is a failure and yields an empty string, which matches
  // none of the expected errors.
  std::string refused(const std::string& arguments) {
    auto out = call(arguments);
    EXPECT_FALSE(out) << arguments;
    return out ? std::string{} : out.error().full();
  }
  // Starts a job left running and returns its id.
  std::string start_running(const std::string& notify = "asap") {
    // sleep 30 outlasts the short tests, and the clock that gives up at once makes the start
    // answer while it runs.
    std::string text = ok(R"({"command":"sleep 30","notify":")" + notify + R"("})");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, std::regex("^job ([0-9a-f]{6}) started")));
    // Without a match m is empty, and the caller gets an empty id.
    return m.size() > 1 ? m[1].str() : std::string{};
  }
};

TEST_F(AsyncBashTest, Definition) {
  auto d = tool.definition();
  EXPECT_EQ(d.name, "async_bash");
  EXPECT_EQ(d.summary, "Run commands in the background while you keep working, or leave servers and watchers running");
  EXPECT_EQ(d.guidelines.size(), 2u);
  EXPECT_FALSE(d.output_type);
  auto schema = json::serialize(d.input_schema);
  EXPECT_THAT(schema, StartsWith(R"({"type":"object","properties":{"action":{"type":"string","enum":["start","status","kill","wait"],"description":"\"start\" (default) runs)"));
  EXPECT_THAT(schema, HasSubstr(R"j("timeout":{"type":"number","description":"wait: give up after this many seconds (default 600)."}}})j"));
  // No field is required, so the schema leaves the key out altogether instead of giving an empty
  // list.
  EXPECT_EQ(d.input_schema.as_object().count("required"), 0u);
}

TEST_F(AsyncBashTest, Refusals) {
  // Three layers refuse here: the input reader for a wrong type or list length, call for an
  // unknown action or job, and start for a blank command or unknown notify. The list case has four
  // of the five elements.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"action":"restart"})", R"(`action` is "start", "status", "kill" or "wait", not "restart")"},
      {R"({"command":"   "})", "`command` is required to start a job"},
      {R"({"action":"start"})", "`command` is required to start a job"},
      {R"({"command":"true","notify":"later"})", R"(`notify` is "asap", "when_idle" or "never", not "later")"},
      {R"({"action":"kill"})", "`job_id` is required"},
      {R"({"action":"kill","job_id":"abcdef"})", "no job abcdef in this thread"},
      {R"({"action":"status","job_id":"abcdef"})", "no job abcdef in this thread"},
      {R"(["start","true",null,null])", "invalid length 4, expected struct AsyncBashInput with 5 elements"},
      {R"({"action":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [arguments, error] : cases) EXPECT_EQ(refused(arguments), error) << arguments;
  async::Signal fired;
  fired.fire();
  // The signal has fired before the call, so the command is refused before a job is started.
  auto aborted = call(R"({"command":"true"})", ToolContext{"c", fired, false});
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().full(), "Command aborted");
}

TEST_F(AsyncBashTest, QuickCommandAnswersAtOnce) {
  // Its clock never moves, so the start waits for the command to end.
  AsyncBashTool patient{session, std::make_shared<test_support::ManualClock>()};
  auto out = call_tool(patient, R"({"command":"echo hi"})", {});
  ASSERT_TRUE(out) << out.error().full();
  std::string text = text_of(*out);
  EXPECT_THAT(text, MatchesRegex("job [0-9a-f]{6} succeeded after 0s: `echo hi`\nlog: .*\\.log\nlast lines:\nhi"));
  // Asked through the other tool on the same session: the quick job has already left the registry.
  EXPECT_EQ(ok(R"({"action":"status"})"), "no jobs");
  // A status ignores a bad notify.
  EXPECT_EQ(ok(R"({"action":"status","notify":"bogus"})"), "no jobs");
  // The result went out with the answer, so a notice would tell the agent the same thing twice.
  EXPECT_THAT(session->notices(), IsEmpty());
}

TEST_F(AsyncBashTest, LongCommandRunsOnAndReportsItsEnd) {
  // The command ends once the test has seen it running, not after a pause a
  // loaded machine can outlast.
  const std::string command = "until test -e go; do sleep 0.05; done; echo finished";
  std::string text = ok(R"({"command":")" + command + R"("})");
  EXPECT_THAT(text, MatchesRegex("job ([0-9a-f]{6}) started: `" + command + "`\nlog: .*\\.log\n"
                                 "You will be told when it ends; `wait` if you have nothing else to do\\."));
  std::string id = text.substr(4, 6);
  // The command loops until the file go exists, so it is certain to be running here.
  EXPECT_THAT(ok(R"({"action":"status"})"), StartsWith("job " + id + " running for 0s: `" + command + "`"));
  // An asap job is one the thread waits on, and therefore in the waited count.
  EXPECT_EQ(session->last_counts().waited, 1u);
  // Creating the file in the command's working directory is what lets its loop end.
  ASSERT_TRUE(fs::write_file_atomically(session->working_directory() / "go", ""));

  // Blocks until the detached watcher has delivered, so the checks below need no pause.
  auto delivered = session->next_notice(runtime);
  // asap delivers without holding back for the end of the turn.
  EXPECT_FALSE(delivered.when_idle);
  EXPECT_EQ(delivered.notice.job_id, id);
  EXPECT_THAT(delivered.notice.text, MatchesRegex("job [0-9a-f]{6} succeeded after [0-9]+s: `" + command + "`\n"
                                                  "log: .*\nlast lines:\nfinished"));
  EXPECT_EQ(session->last_counts().waited, 0u);
  // Ended jobs stay listed.
  EXPECT_THAT(ok(R"({"action":"status"})"), StartsWith("job " + id + " succeeded"));
  EXPECT_THAT(ok(R"({"action":"status","job_id":")" + id + R"("})"), HasSubstr("last lines:\nfinished"));
}

// An abort while a start still waits on its command stops the job and
// answers with its report, as a foreground command would: the job leaves
// the registry and no end notice follows.
TEST_F(AsyncBashTest, AnAbortDuringTheStartWaitStopsTheJobAndReportsIt) {
  AsyncBashTool patient{session, std::make_shared<test_support::ManualClock>()};
  // A fixed id lets the test look for the job before the call has returned a text to read it from.
  session->script_ids({"abcdef"});
  async::Signal abort;
  auto answer = boost::asio::co_spawn(
      runtime.io(), patient.call(args(R"({"command":"sleep 30","notify":"when_idle"})"), ToolContext{"c", abort, false}),
      boost::asio::use_future);
  // The abort must come after the job is registered. Fired earlier, it would meet the check ahead
  // of the launch and give "Command aborted" instead of a report.
  ASSERT_TRUE(time::poll_until([&] { return session->job_registry().id_in_use("abcdef"); }, std::chrono::seconds(60)));
  abort.fire();
  auto out = answer.get();
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_THAT(text_of(*out), MatchesRegex("job abcdef was killed after [0-9]+s: `sleep 30`\nlog: .*abcdef\\.log\n\\(no output\\)"));
  EXPECT_FALSE(session->job_registry().id_in_use("abcdef"));
  EXPECT_EQ(ok(R"({"action":"status"})"), "no jobs");
  EXPECT_THAT(session->notices(), IsEmpty());
}

TEST_F(AsyncBashTest, NeverJobsAreFreeAndSilent) {
  // The command is still running when the start answers, and its exit code 1 shows that even a
  // failure stays silent.
  std::string text = ok(R"({"command":"sleep 0.3; exit 1","notify":"never"})");
  EXPECT_THAT(text, HasSubstr("\nIt runs on until killed; you won't be told when it ends."));
  EXPECT_EQ(session->last_counts().free, 1u);
  EXPECT_EQ(session->last_counts().waited, 0u);
  // Taken while the job is listed, so that its end can be awaited directly.
  JobPtr job = session->job_registry().list_jobs().at(0);
  EXPECT_EQ(runtime.run(wait_job(job)), 1);
  // The exit code can be known before the watcher has reported the new counts, hence the polling.
  EXPECT_TRUE(time::poll_until([&] { return session->last_counts().free == 0; }, std::chrono::seconds(60)));
  EXPECT_THAT(session->notices(), IsEmpty());
}

TEST_F(AsyncBashTest, KillTwiceThenAlreadyEnded) {
  std::string id = start_running();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(ok(R"({"action":"kill","job_id":")" + id + R"("})"), "job " + id + " killed");
  JobPtr job = session->job_registry().get_job(id);
  EXPECT_EQ(session->last_counts().waited, 0u);
  // 137 is 128 + 9, the shell's way of reporting a process ended by SIGKILL.
  EXPECT_EQ(runtime.run(wait_job(job)), 137);
  EXPECT_EQ(ok(R"({"action":"kill","job_id":")" + id + R"("})"), "job " + id + " already ended with exit 137");
  EXPECT_THAT(ok(R"({"action":"status","job_id":")" + id + R"("})"), StartsWith("job " + id + " was killed after 0s"));
  // Neither kill leaves an end notice: the agent asked for the end and was told in the answer.
  EXPECT_THAT(session->notices(), IsEmpty());
}

TEST_F(AsyncBashTest, WaitOutcomes) {
  // One job of each kind, to show that a wait which times out lists the asap job and leaves out
  // the never job.
  std::string waited = start_running();
  std::string free = start_running("never");
  std::string text = ok(R"({"action":"wait","timeout":0.2})");
  EXPECT_EQ(text, "Nothing came in 0s. Still running:\njob " + waited + " running for 0s: `sleep 30`");
  // The waiter is taken out on a timeout as well; one left behind would still count here.
  EXPECT_EQ(session->waiter_count(), 0u);

  // A negative limit waits no time at all.
  EXPECT_THAT(ok(R"({"action":"wait","timeout":-5})"), StartsWith("Nothing came in 0s."));

  async::Signal abort;
  abort.fire();
  auto stopped = call(R"({"action":"wait"})", ToolContext{"c", abort, false});
  // An aborted wait is an ordinary answer, unlike an aborted start, which is refused.
  ASSERT_TRUE(stopped);
  EXPECT_EQ(text_of(*stopped), "wait stopped after 0s");

  session->job_registry().stop_jobs(false);
  // With the asap job stopped, the list of running jobs is gone from the text.
  EXPECT_EQ(ok(R"({"action":"wait","timeout":0})"), "Nothing came in 0s.");
  EXPECT_EQ(session->waiter_count(), 0u);
}

TEST_F(AsyncBashTest, UnloadedSession) {
  AsyncBashTool orphan{std::weak_ptr<ToolSession>{}};
  // Even a status, which needs no command, is refused once the session is gone.
  auto out = runtime.run(orphan.call(args(R"({"action":"status"})"), {}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full(), "the thread was unloaded");
}

}  // namespace
}  // namespace velmoran::agent::tools
