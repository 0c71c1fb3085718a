#include "agent/tools/shell.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tools/tools_test_support.hpp"
#include "base/proc.hpp"
#include "base/time.hpp"

namespace velmoran::agent::tools {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct ShellTest : ::testing::Test, SessionHarness {

  JobPtr start(const std::string& command) {
    auto job = runtime.run(start_job(*session, session->working_directory(), command));
    EXPECT_TRUE(job) << job.error().full();
    return job ? *job : nullptr;
  }
  std::int32_t wait(const JobPtr& job) { return runtime.run(wait_job(job)); }
};

// A job that has ended, with a log of the given bytes.
JobPtr ended_job(const std::filesystem::path& log, const std::string& bytes, std::int32_t code, std::int64_t ran_ms) {
  if (!bytes.empty()) std::ofstream(log, std::ios::binary) << bytes;
  auto job = std::make_shared<Job>();
  job->id = "abc123";
  job->command = "make all";
  job->log_path = log;
  job->started_at_ms = 1'000'000;
  job->ended_at_ms = 1'000'000 + ran_ms;
  job->exit.publish(code);
  return job;
}

TEST(JobReport, ElapsedTimes) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s"},           {499, "0s"},          {500, "1s"},          {42'000, "42s"},
      {59'400, "59s"},     {59'500, "1m 00s"},   {185'000, "3m 05s"},  {7'540'000, "125m 40s"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_elapsed(ms), text) << ms;
}

TEST(JobReport, HeadLinesAndTails) {
  TempDir dir;
  auto log = dir.path() / "abc123.log";
  std::string lines31;
  for (int i = 1; i <= 31; ++i) lines31 += "line " + std::to_string(i) + "\r\n";
  std::string last30;
  for (int i = 2; i <= 31; ++i) last30 += (i > 2 ? "\n" : "") + ("line " + std::to_string(i));
  // 29 lines of two-byte characters and a short one: 4,381 bytes once
  // joined, so the last 4,000 start inside a character and move one on.
  std::string wide_line;
  for (int i = 0; i < 75; ++i) wide_line += "\xC3\xA9";
  std::string wide;
  for (int i = 0; i < 29; ++i) wide += wide_line + "\n";
  wide += "xy\n";
  std::string wide_joined = wide.substr(0, wide.size() - 1);
  ASSERT_EQ(wide_joined.size(), 4381u);
  std::string wide_tail = wide_joined.substr(wide_joined.size() - 3999);
  std::string no_breaks(200'000, 'z');

  struct Case {
    const char* name;
    std::string log;
    std::int32_t code;
    std::string expected;
  };
  const std::string head_ok = "job abc123 succeeded after 2s: `make all`";
  const std::string where = "\nlog: " + log.string();
  const Case cases[] = {
      {"31 lines keep 30", lines31, 0, head_ok + where + "\nlast lines:\n" + last30},
      {"long tail cut on a boundary", wide, 0, head_ok + where + "\nlast lines:\n\xE2\x80\xA6" + wide_tail},
      {"only the window is read", no_breaks, 0, head_ok + where + "\nlast lines:\n\xE2\x80\xA6" + std::string(4000, 'z')},
      {"empty log", "", 0, head_ok + where + "\n(no output)"},
      {"failed", "oops\n", -3, "job abc123 failed with exit -3 after 2s: `make all`" + where + "\nlast lines:\noops"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log);
    auto job = ended_job(log, c.log, c.code, 2'000);
    EXPECT_EQ(job_report(*job, true), c.expected) << c.name;
  }
  std::filesystem::remove(log);
  auto missing = ended_job(log, "", 0, 2'000);
  EXPECT_EQ(job_report(*missing, true), head_ok + where + "\n(no output)");
  EXPECT_EQ(job_report(*missing, false), head_ok);
}

// A kill shows only once the process has ended; from then on it outranks
// the exit code the process ended with.
TEST(JobReport, AKilledJobRunsUntilItsProcessEnds) {
  struct Case {
    bool killed;
    std::optional<std::int32_t> code;
    const char* head;
  };
  const Case cases[] = {
      {true, std::nullopt, "job abc123 running for 2s: `make all`"},
      {true, 1, "job abc123 was killed after 2s: `make all`"},
      {true, 0, "job abc123 was killed after 2s: `make all`"},
      {false, 0, "job abc123 succeeded after 2s: `make all`"},
  };
  for (const auto& c : cases) {
    Job job;
    job.id = "abc123";
    job.command = "make all";
    job.started_at_ms = time::wall_ms() - 2'000;
    job.killed = c.killed;
    if (c.code) {
      job.ended_at_ms = job.started_at_ms + 2'000;
      job.exit.publish(c.code);
    }
    EXPECT_EQ(job_report(job, false), c.head) << c.killed << " " << c.code.value_or(-1);
  }
}

TEST(FindBash, FirstRegularFileOnPath) {
  TempDir dir;
  auto folder_named_bash = dir.path() / "a";
  auto not_runnable = dir.path() / "c";
  auto real = dir.path() / "b";
  std::filesystem::create_directories(folder_named_bash / "bash");
  std::filesystem::create_directories(not_runnable);
  std::ofstream(not_runnable / "bash") << "";
  std::filesystem::create_directories(real);
  std::ofstream(real / "bash") << "";
  std::filesystem::permissions(real / "bash", std::filesystem::perms::owner_all);
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  struct Case {
    std::string path;
    std::optional<std::filesystem::path> found;
  };
  const Case cases[] = {
      {":" + folder_named_bash.string() + ":" + not_runnable.string() + ":" + real.string(), real / "bash"},
      {folder_named_bash.string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(proc::find_on_path("bash"), c.found) << c.path;
  }
  auto none = find_bash();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "No bash shell found. Install bash, or add the folder that holds it to PATH.");
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(ShellTest, CommandRunsWithItsLogEnvironmentAndModes) {
  session->set_env("GREETING", "hello");
  session->set_env("VELMORAN_THREAD_ID", "spoofed");
  auto job = start("echo \"$GREETING $VELMORAN_THREAD_ID $PWD\"; echo err >&2; exit 4");
  ASSERT_TRUE(job);
  EXPECT_EQ(wait(job), 4);
  EXPECT_EQ(job->log_path, session->log_dir() / (job->id + ".log"));
  EXPECT_EQ(read_file(job->log_path), "hello thread-1 " + session->working_directory().string() + "\nerr\n");
  EXPECT_THAT(job->id, ::testing::MatchesRegex("[0-9a-f]{6}"));
  EXPECT_EQ(mode_of(session->data_directory() / "jobs"), 0700u);
  EXPECT_EQ(mode_of(session->log_dir()), 0700u);
  EXPECT_EQ(mode_of(job->log_path), 0600u);
  EXPECT_TRUE(job->ended_at_ms.has_value());
  EXPECT_THAT(job_report(*job, false), StartsWith("job " + job->id + " failed with exit 4 after 0s: `echo"));
}

TEST_F(ShellTest, StartFailures) {
  session->set_working_directory(dir.path() / "gone");
  auto missing = runtime.run(start_job(*session, session->working_directory(), "true"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(),
            "Working directory does not exist: " + (dir.path() / "gone").string() + "\nCannot execute bash commands.");
  EXPECT_FALSE(std::filesystem::exists(session->log_dir()));

  session->set_working_directory(dir.path());
  std::filesystem::create_directories(session->data_directory());
  std::ofstream(session->data_directory() / "jobs") << "a file in the way";
  auto blocked = runtime.run(start_job(*session, session->working_directory(), "true"));
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().full(), StartsWith("create " + (session->data_directory() / "jobs").string() + ": "));
}

TEST_F(ShellTest, CollidingIdsNeverReuseALog) {
  // The same id twice, then a fresh one: the second job must not take the first one's log.
  session->script_ids({"aaaaaa", "aaaaaa", "bbbbbb"});
  auto first = start("echo first");
  ASSERT_TRUE(first);
  wait(first);
  set_job_notify(*first, NotifyMode::asap);
  auto second = start("echo second");
  ASSERT_TRUE(second);
  wait(second);
  EXPECT_EQ(first->id, "aaaaaa");
  EXPECT_EQ(second->id, "bbbbbb");
  EXPECT_EQ(read_file(first->log_path), "first\n");
  EXPECT_EQ(read_file(second->log_path), "second\n");

  // A log left by an earlier session of the thread is not overwritten either.
  session->job_registry().remove_job("aaaaaa");
  session->script_ids({"aaaaaa", "cccccc"});
  auto third = start("echo third");
  ASSERT_TRUE(third);
  wait(third);
  EXPECT_EQ(third->id, "cccccc");
  EXPECT_EQ(read_file(first->log_path), "first\n");
}

TEST_F(ShellTest, RegistrySeesOnlyBackgroundJobs) {
  auto fg = start("sleep 100");
  auto bg = start("sleep 100");
  auto never = start("sleep 100");
  ASSERT_TRUE(fg && bg && never);
  set_job_notify(*bg, NotifyMode::asap);
  set_job_notify(*never, NotifyMode::never);
  auto& registry = session->job_registry();

  EXPECT_EQ(registry.get_job(fg->id), nullptr);
  EXPECT_EQ(registry.get_job(bg->id), bg);
  auto listed = registry.list_jobs();
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(registry.job_counts().waited, 1u);
  EXPECT_EQ(registry.job_counts().free, 1u);
  EXPECT_EQ(waited_jobs(registry), std::vector<JobPtr>{bg});

  // An abort spares "never" jobs and stops the rest, foreground included.
  registry.stop_jobs(true);
  EXPECT_EQ(registry.job_counts().waited, 0u);  // killed counts as gone at once
  EXPECT_EQ(wait(fg), 128 + 9);
  EXPECT_EQ(wait(bg), 128 + 9);
  EXPECT_FALSE(never->exit.code());
  EXPECT_THAT(job_report(*bg, false), StartsWith("job " + bg->id + " was killed after"));

  registry.stop_jobs(false);
  EXPECT_EQ(wait(never), 128 + 9);
  EXPECT_EQ(registry.list_jobs().size(), 2u);  // ended jobs stay listed
}

TEST_F(ShellTest, StopKillsTheWholeTree) {
  auto job = start("sleep 100 & sleep 100 & wait");
  ASSERT_TRUE(job);
  auto group = static_cast<pid_t>(*job->pid);
  stop_job(*job);
  EXPECT_EQ(wait(job), 128 + 9);
  EXPECT_THAT(members_after_kill(group), IsEmpty());
  EXPECT_TRUE(job_stopped(*job));
  // Reaped: further kills are refused rather than sent to a reused pid.
  EXPECT_FALSE(job->process->kill_group());
}

TEST_F(ShellTest, ClosedRegistryRefusesAndKillsNewJobs) {
  session->job_registry().stop_all_jobs();
  auto refused = runtime.run(start_job(*session, session->working_directory(), "sleep 101.2345"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "the thread was unloaded");
  // The process it had started was killed.
  auto running = [] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      if (read_file(entry.path() / "cmdline").find("101.2345") != std::string::npos) return true;
    }
    return false;
  };
  time::poll_until([&] { return !running(); }, std::chrono::seconds(30), std::chrono::milliseconds(1));
  EXPECT_FALSE(running());
}

TEST_F(ShellTest, EndNoticeCarriesTheReport) {
  auto job = start("echo done; exit 2");
  ASSERT_TRUE(job);
  set_job_notify(*job, NotifyMode::when_idle);
  runtime.run(notify_job_end(job, session, NotifyMode::when_idle));
  auto notices = session->notices();
  ASSERT_EQ(notices.size(), 1u);
  const auto& n = notices[0].notice;
  EXPECT_TRUE(notices[0].when_idle);
  EXPECT_EQ(n.text, job_report(*job, true));
  EXPECT_THAT(n.text, HasSubstr("failed with exit 2"));
  EXPECT_THAT(n.text, HasSubstr("last lines:\ndone"));
  EXPECT_EQ(n.job_id, job->id);
  EXPECT_EQ(n.command, "echo done; exit 2");
  EXPECT_EQ(n.exit_code, 2);
  EXPECT_EQ(n.log, job->log_path.string());

  // "never" and killed jobs send nothing.
  auto never = start("exit 1");
  set_job_notify(*never, NotifyMode::never);
  runtime.run(notify_job_end(never, session, NotifyMode::never));
  auto killed = start("sleep 100");
  set_job_notify(*killed, NotifyMode::asap);
  stop_job(*killed);
  runtime.run(notify_job_end(killed, session, NotifyMode::asap));
  EXPECT_EQ(session->notices().size(), 1u);
}

}  // namespace
}  // namespace velmoran::agent::tools
