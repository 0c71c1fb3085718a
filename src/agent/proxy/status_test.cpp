// The proxy's status: credential files read into accounts and limits, the
// update notice, and refreshes against the stand-in's management API.
#include "agent/proxy/status.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "agent/proxy/client.hpp"
#include "agent/proxy/proxy_peer_test_support.hpp"
#include "base/log.hpp"

namespace velmoran::agent::proxy {
namespace {

namespace bj = boost::json;
using protocol::ProxyAccount;
using protocol::ProxyLimit;
using testing::ModelProxyPeer;

// Parses one credential file and maps its root. The document stays alive in `doc` across the call
// because the mapping reads through a view of it. The parse check is non-fatal and the document is
// dereferenced right after it, so a case's text has to be valid JSON.
std::optional<ProxyAccount> account(std::string_view text) {
  auto doc = json::Document::parse(std::string(text));
  EXPECT_TRUE(doc) << text;
  return account_from_file(doc->root());
}

// The name falls back from email to label to id, and a blank value counts as missing: an email of
// two spaces gives "Work". A blank id gives no account at all. Whole accounts are compared, so a
// case also fails when a member it doesn't mention gets filled in.
TEST(ProxyAccounts, NamesFlagsAndErrors) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<ProxyAccount> account;
  };
  // The account most cases expect: both flags off and no limits, so a case spells out only its
  // name and error.
  auto named = [](std::string name, std::optional<std::string> error = std::nullopt) {
    return ProxyAccount{"a1", "codex", std::move(name), false, false, std::move(error), {}};
  };
  // Longer than the 300 characters an error may keep, so the expected 300 shows the cut and not
  // merely a copy.
  const std::string long_message(400, 'x');
  const std::vector<Case> cases{
      {"no id", R"({"id":"  ","email":"a@b"})", std::nullopt},
      {"email first, trimmed", R"({"id":" a1 ","provider":" codex ","email":" a@b ","label":"Work"})", named("a@b")},
      {"blank email: the label", R"({"id":"a1","provider":"codex","email":"  ","label":"Work"})", named("Work")},
      {"neither: the id", R"({"id":"a1","provider":"codex"})", named("a1")},
      {"flags only when boolean", R"({"id":"a1","disabled":true,"requires_sign_in":"yes"})",
       ProxyAccount{"a1", "", "a1", true, false, std::nullopt, {}}},
      {"a failing account's message from its JSON",
       R"({"id":"a1","provider":"codex","status":" error ","status_message":"{\"error\":{\"message\":\"token expired\"}}"})",
       named("a1", "token expired")},
      {"a message that is no JSON is cut to 300 characters",
       R"({"id":"a1","provider":"codex","status":"error","status_message":")" + long_message + R"("})",
       named("a1", std::string(300, 'x'))},
      {"no message", R"({"id":"a1","provider":"codex","status":"error"})", named("a1", "It is failing")},
      {"blocked by its quota: no error", R"({"id":"a1","provider":"codex","status":"error","quota_blocked":true})",
       named("a1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account(c.file), c.account);
  }
}

// Signals come from the account's own quota and from its per-model quotas, and end up in one list
// with one entry per window name. The order is part of the expectation: the day window comes
// before the 90-minute one although the signals give the 90 minutes first.
TEST(ProxyAccounts, LimitsFromTheRateLimitSignals) {
  struct Case {
    const char* name;
    std::string quota;        // the "quota" member
    std::string model_quotas;  // the "model_quotas" member
    std::vector<ProxyLimit> limits;
  };
  const std::string at = R"("observed_at":"2026-01-01T00:00:00Z")";  // 1767225600000
  // Whole days and hours shorten the window's name: 10080 minutes are "7d" and 300 are "5h", while
  // 90 stay "90m". Codex percentages are divided by 100 (42.5 becomes 0.425), but unified
  // utilisation is a fraction already. Resets given in seconds become milliseconds, so a delay of
  // 60 adds 60000 to the observation time. In the case of the later observation, m2's 01:00 at
  // +02:00 is 23:00 UTC the day before, so its 0.7 loses to m1's 0.6, seen one second after the
  // account's own reading.
  const std::vector<Case> cases{
      {"codex windows by their minutes",
       R"({"signals":{"X-Codex-Primary-Window-Minutes":"300","x-codex-primary-used-percent":"42.5",)"
       R"("x-codex-secondary-window-minutes":"10080","x-codex-secondary-used-percent":"7"}})",
       "null",
       {{"5h", 0.425, std::nullopt}, {"7d", 0.07, std::nullopt}}},
      {"90 minutes and a day", R"({"signals":{"x-codex-primary-window-minutes":"90","x-codex-primary-used-percent":"1",)"
       R"("x-codex-secondary-window-minutes":"1440","x-codex-secondary-used-percent":"2"}})",
       "null", {{"1d", 0.02, std::nullopt}, {"90m", 0.01, std::nullopt}}},
      {"a reset after seconds counts from the observation", "{" + at + R"(,"signals":{"x-codex-primary-window-minutes":"300",)"
       R"("x-codex-primary-used-percent":"10","x-codex-primary-reset-after-seconds":"60"}})",
       "null", {{"5h", 0.1, 1767225660000}}},
      {"a reset time wins over a delay", "{" + at + R"(,"signals":{"x-codex-primary-window-minutes":"300",)"
       R"("x-codex-primary-used-percent":"10","x-codex-primary-reset-after-seconds":"60","x-codex-primary-reset-at":"1767230000"}})",
       "null", {{"5h", 0.1, 1767230000000}}},
      {"a delay beyond the range saturates", "{" + at + R"(,"signals":{"x-codex-primary-window-minutes":"300",)"
       R"("x-codex-primary-used-percent":"10","x-codex-primary-reset-after-seconds":"1e300"}})",
       "null", {{"5h", 0.1, std::numeric_limits<std::int64_t>::max()}}},
      {"numbers that are not, or not finite, are missing",
       R"({"signals":{"x-codex-primary-window-minutes":"300","x-codex-primary-used-percent":"lots",)"
       R"("x-codex-secondary-window-minutes":"inf","x-codex-secondary-used-percent":"1","x-codex-primary-window":5}})",
       "null", {}},
      {"unified windows, their resets in seconds",
       R"({"signals":{"anthropic-ratelimit-unified-5h-utilization":"0.5","anthropic-ratelimit-unified-5h-reset":"1767229200",)"
       R"("anthropic-ratelimit-unified-utilization":"0.9","anthropic-ratelimit-unified-7d-utilization":"x"}})",
       "null", {{"5h", 0.5, 1767229200000}}},
      {"the later observation of a window stays", "{" + at + R"(,"signals":{"anthropic-ratelimit-unified-5h-utilization":"0.5"}})",
       R"({"m1":{"observed_at":"2026-01-01T00:00:01+00:00","signals":{"anthropic-ratelimit-unified-5h-utilization":"0.6"}},)"
       R"("m2":{"observed_at":"2026-01-01T01:00:00+02:00","signals":{"anthropic-ratelimit-unified-5h-utilization":"0.7"}}})",
       {{"5h", 0.6, std::nullopt}}},
      {"equal times keep the first", "{" + at + R"(,"signals":{"anthropic-ratelimit-unified-5h-utilization":"0.5"}})",
       R"({"m1":{)" + at + R"(,"signals":{"anthropic-ratelimit-unified-5h-utilization":"0.6"}}})",
       {{"5h", 0.5, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both members are spliced in as raw JSON, so "null" stands for an account without per-model
    // quotas.
    auto got = account(R"({"id":"a1","quota":)" + c.quota + R"(,"model_quotas":)" + c.model_quotas + "}");
    ASSERT_TRUE(got);
    // Fatal, because the loop below indexes both lists by the same position.
    ASSERT_EQ(got->limits.size(), c.limits.size());
    for (std::size_t i = 0; i < c.limits.size(); ++i) {
      EXPECT_EQ(got->limits[i].name, c.limits[i].name);
      // Dividing a percentage can leave a rounding error in the last bits, which an exact
      // comparison would report.
      EXPECT_DOUBLE_EQ(got->limits[i].used, c.limits[i].used);
      EXPECT_EQ(got->limits[i].resets_at, c.limits[i].resets_at);
    }
  }
}

// From 1.2.3, release 1.2.12 is nine patches ahead and stays quiet, while 1.2.13 is ten ahead and
// is announced; a higher minor version is announced at once. A missing patch number counts as 0,
// so 1.2 to 1.2.5 is quiet too. A leading "v" is dropped from the notice. A version with a suffix
// or an empty part can't be compared and gives none, as does a status that holds an error or lacks
// the running version.
TEST(ProxyUpdate, ANoticeOnlyBeyondNinePatches) {
  struct Case {
    std::optional<std::string> running, latest, error;
    std::optional<protocol::ProxyUpdate> notice;
  };
  const std::vector<Case> cases{
      {"v1.2.3", "1.2.12", {}, std::nullopt},
      {"v1.2.3", "v1.2.13", {}, protocol::ProxyUpdate{"1.2.3", "1.2.13"}},
      {"1.2.3", "1.3.0", {}, protocol::ProxyUpdate{"1.2.3", "1.3.0"}},
      {"1.2", "1.2.5", {}, std::nullopt},
      {"1.2", "1.12.0", {}, protocol::ProxyUpdate{"1.2", "1.12.0"}},
      {"1.2.3-beta", "9.0.0", {}, std::nullopt},
      {"1..3", "9.0.0", {}, std::nullopt},
      {"1.18446744073709551615", "1.18446744073709551615.1", {}, protocol::ProxyUpdate{"1.18446744073709551615", "1.18446744073709551615.1"}},
      {"1.2.3", "2.0.0", "it broke", std::nullopt},
      {std::nullopt, "2.0.0", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running.value_or("-") + " " + c.latest.value_or("-"));
    ProxyStatus status;
    status.running = c.running;
    status.latest = c.latest;
    status.error = c.error;
    EXPECT_EQ(update_notice(status), c.notice);
  }
}

// Folds four refreshes into one status at times 100 to 400: a success, the same failure twice,
// then a success that brings nothing. The times are plain numbers because the function takes the
// clock as an argument.
TEST(ProxyStatusUpdate, FailuresKeepWhatWasKnownAndLogOnce) {
  log::Capture logs;
  ProxyStatus status;
  ProxyAccount a{"a1", "codex", "a1", false, false, std::nullopt, {}};
  update_proxy_status(status, ProxyFetched{{a}, "1.0.0", "1.5.0"}, true, 100);
  EXPECT_EQ(status.latest_checked_at, 100);
  update_proxy_status(status, ProxyFetchFailed{"down", false}, false, 200);
  // The error is the one already stored, so this round must not log again; the count of one
  // "proxy: down" line below depends on it.
  update_proxy_status(status, ProxyFetchFailed{"down", false}, false, 300);
  EXPECT_EQ(status.error, "down");
  EXPECT_EQ(status.accounts.size(), 1u);
  EXPECT_EQ(status.running, "1.0.0");
  // A failed refresh moves the time as well, so a failure also counts as recent when a caller
  // gives a minimum age.
  EXPECT_EQ(status.refreshed_at, 300);
  // A success replaces the accounts and the running version even with nothing, unlike a failure.
  update_proxy_status(status, ProxyFetched{{}, std::nullopt, std::nullopt}, false, 400);
  EXPECT_FALSE(status.error);
  EXPECT_TRUE(status.accounts.empty());
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.latest, "1.5.0");  // a refresh that brings none keeps it
  EXPECT_EQ(status.latest_checked_at, 100);
  auto lines = logs.messages();
  EXPECT_EQ(std::ranges::count(lines, std::string("proxy: down")), 1);
  EXPECT_EQ(std::ranges::count(lines, std::string("proxy: answering again")), 1);
}

// Runs a real monitor and client against a local peer that answers from a queue, with settings in
// a temporary directory and a clock the tests move by hand. `monitor_` is declared after `io_` and
// `pool_`, so it is destroyed before the contexts whose executors it and its client were given.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time apart; removing the
    // directory first clears what an aborted run with the same id left.
    dir_ = std::filesystem::temp_directory_path() /
           ("velmoran-monitor-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    // The address as a user may type it: the management API is asked at its
    // normal form.
    ASSERT_TRUE(save_proxy_settings(ProxySettings{" " + peer_.base() + "/v1/ ", "k-test", "m-secret"}, dirs()));
    ClientOptions o;
    o.dirs = dirs();
    o.blocking = pool_.get_executor();
    o.now_ms = [this] { return now_.load(); };
    client_ = new_proxy_client(std::move(o)).value();
    // The callback is a coroutine that reaches the fixture through its captured `this`, so the
    // closure has to outlive each call; the monitor keeps it in a member. It notes the call before
    // it fails, so `recorded_` counts failed writes too.
    monitor_ = ProxyMonitor::make(io_.get_executor(), client_, [this](std::int64_t slot, auto samples, std::int64_t cutoff)
                                                                   -> boost::asio::awaitable<Result<void>> {
                 recorded_.push_back({slot, std::move(samples), cutoff});
                 if (fail_record_) co_return fail("disk full");
                 co_return Result<void>{};
               }).value();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Directories dirs() const { return {dir_ / "config", dir_ / "data"}; }
  // On the context the monitor's lock belongs to.
  void refresh(std::int64_t min_age) {
    // A run() that ran out of work leaves the context stopped, and the next would return at once,
    // with get() then waiting forever; restart() prevents that. run() returns when the refresh is
    // through, and get() rethrows what it threw.
    auto done = boost::asio::co_spawn(io_, monitor_->proxy_status(min_age), boost::asio::use_future);
    io_.restart();
    io_.run();
    done.get();
  }
  // Queues one answer to the credentials request. The running version travels in the response
  // header, not in the body.
  void queue_credentials(unsigned status, bj::value body, std::string version = "v6.1.0") {
    peer_.queue("GET /v8/management/credentials",
                bj::object{{"status", status}, {"headers", bj::array{bj::array{"x-cpa-version", version}}},
                           {"json", std::move(body)}});
  }

  struct Recorded {
    std::int64_t slot;
    std::vector<protocol::ProxySample> samples;
    std::int64_t cutoff;
  };
  ModelProxyPeer peer_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
  std::filesystem::path dir_;
  std::atomic<std::int64_t> now_{1'767'225'700'000};
  std::shared_ptr<ProxyClient> client_;
  std::shared_ptr<ProxyMonitor> monitor_;
  std::vector<Recorded> recorded_;
  bool fail_record_ = false;
};

TEST_F(MonitorTest, ARefreshReadsAccountsRecordsReadingsAndAsksForTheRelease) {
  // The second file has no id, so one account is expected from two files.
  queue_credentials(200, bj::parse(R"({"files":[
      {"id":"a1","provider":"codex","email":"me@x","quota":{"signals":{
        "x-codex-primary-window-minutes":"300","x-codex-primary-used-percent":"40","x-codex-primary-reset-at":"1767225600",
        "x-codex-secondary-window-minutes":"10080","x-codex-secondary-used-percent":"20"}}},
      {"provider":"codex"}]})"));
  // The release is expected from the body although the status is 500.
  peer_.queue("GET /v8/management/server/latest-version", bj::object{{"status", 500}, {"json", bj::parse(R"({"latest-version":"v6.3.0"})")}});
  refresh(0);
  auto status = monitor_->status();
  EXPECT_FALSE(status.error);
  ASSERT_EQ(status.accounts.size(), 1u);
  EXPECT_EQ(status.accounts[0].name, "me@x");
  EXPECT_EQ(status.running, "v6.1.0");
  EXPECT_EQ(status.latest, "v6.3.0");
  EXPECT_EQ(status.refreshed_at, now_.load());
  ASSERT_EQ(recorded_.size(), 1u);
  // The clock, 1767225700000, is rounded down to a multiple of 300000, which lies 100 seconds
  // earlier. The cut-off counts back from the clock itself, not from the slot.
  EXPECT_EQ(recorded_[0].slot, 1'767'225'600'000);
  EXPECT_EQ(recorded_[0].cutoff, now_.load() - 35LL * 86'400'000);
  // The 5h window reset before now: it is read as unused.
  EXPECT_EQ(recorded_[0].samples, (std::vector<protocol::ProxySample>{{1'767'225'600'000, "a1", "5h", 0.0},
                                                                     {1'767'225'600'000, "a1", "7d", 0.2}}));

  // Two requests: the credentials and the release. Both must carry the management key; a header
  // that is absent reads as an empty string here and fails the comparison.
  auto seen = peer_.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    std::map<std::string, std::string> headers;
    for (const auto& h : r.at("headers").as_array()) headers[std::string(h.as_array()[0].as_string())] = h.as_array()[1].as_string();
    EXPECT_EQ(headers["authorization"], "Bearer m-secret");
    EXPECT_EQ(headers["User-Agent"], "Velmoran/0.0.12");
  }

  // Young enough: nothing is asked. Older: asked again, without the release
  // check, which waits six hours.
  refresh(10'000);
  // The age is now exactly the minimum, which no longer counts as younger, so the next refresh
  // asks. It adds one request to the two before it.
  now_ += 10'000;
  queue_credentials(200, bj::parse(R"({"files":[]})"));
  refresh(10'000);
  EXPECT_EQ(peer_.requests().size(), 3u);
  EXPECT_EQ(monitor_->status().latest, "v6.3.0");
}

TEST_F(MonitorTest, FailedRefreshesKeepTheLastGoodStatusAndSayWhy) {
  queue_credentials(200, bj::parse(R"({"files":[{"id":"a1"}]})"));
  refresh(0);
  struct Case {
    unsigned status;
    bj::value body;
    std::string error;
  };
  const std::string address = peer_.base();
  // A 200 without a "files" list counts as some other server. The proxy's own reason is quoted
  // only when it is a string, so an "error" of 5 becomes "no reason given".
  const std::vector<Case> cases{
      {200, bj::parse(R"({"accounts":[]})"), address + " doesn't answer like a CLIProxyAPI"},
      {404, nullptr, "No management API at " + address + ": the proxy needs a `management.secret-key` in its config"},
      {503, bj::parse(R"({"error":"warming up"})"), "The proxy answered 503: warming up"},
      {500, bj::parse(R"({"error":5})"), "The proxy answered 500: no reason given"},
  };
  // Stays set to the end of the test, where the storage failure needs it. The failed refreshes in
  // the loop must not reach storage at all.
  fail_record_ = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    queue_credentials(c.status, c.body);
    refresh(0);
    auto status = monitor_->status();
    EXPECT_EQ(status.error, c.error);
    EXPECT_FALSE(status.refused);
    ASSERT_EQ(status.accounts.size(), 1u);
    EXPECT_EQ(status.running, "v6.1.0");
  }
  // The one call is the opening refresh's, made even though its account had no limits to store.
  EXPECT_EQ(recorded_.size(), 1u);

  // A refused key stops every refresh until the status is reset.
  queue_credentials(401, bj::parse(R"({"error":"bad key"})"));
  refresh(0);
  EXPECT_EQ(monitor_->status().error, "The proxy turned the management key down: bad key");
  const auto asked = peer_.requests().size();
  refresh(0);
  EXPECT_EQ(peer_.requests().size(), asked);
  monitor_->reset();
  // The reset clears the refusal and the refresh time along with the rest, so the refresh below
  // asks again.
  EXPECT_EQ(monitor_->status(), ProxyStatus{});
  // A storage failure is logged, and the status still moves on.
  log::Capture logs;
  queue_credentials(200, bj::parse(R"({"files":[{"id":"a2","quota":{"signals":{"anthropic-ratelimit-unified-5h-utilization":"0.5"}}}]})"));
  refresh(0);
  EXPECT_EQ(monitor_->status().accounts.at(0).id, "a2");
  auto lines = logs.messages();
  EXPECT_EQ(std::ranges::count(lines, std::string("proxy: keeping the limits: disk full")), 1);
  for (const auto& line : lines) EXPECT_EQ(line.find("m-secret"), std::string::npos) << line;
}

TEST_F(MonitorTest, NoManagementKeyOrNoProxyAsksNothing) {
  // Overwrites the settings after the client and monitor were made: a refresh has to work from
  // what is saved now.
  ASSERT_TRUE(save_proxy_settings(ProxySettings{peer_.base(), "k-test", ""}, dirs()));
  refresh(0);
  EXPECT_TRUE(peer_.requests().empty());
  EXPECT_EQ(monitor_->status(), ProxyStatus{});

  ASSERT_TRUE(save_proxy_settings(ProxySettings{"http://127.0.0.1:1", "k", "m"}, dirs()));
  refresh(0);
  auto error = monitor_->status().error.value_or("");
  // Only the start is compared, because the rest is the system's own wording of the connection
  // error.
  EXPECT_TRUE(error.starts_with("Can't reach the proxy at http://127.0.0.1:1: ")) << error;
}

}  // namespace
}  // namespace velmoran::agent::proxy
