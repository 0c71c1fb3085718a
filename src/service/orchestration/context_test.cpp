/*
 * Checks the parts of a call that need no remote host: how create-thread requests are filled,
 * which fields count as missing, and how the host list is fetched, kept and searched. The first
 * two tests call plain functions. The others run the coroutines against a real dispatcher through
 * the HostAsks fixture, whose hosts.toml decides which hosts the service lists. Requests sent
 * through ask_host go to "local" only, so the remote addresses serve just as list entries.
 */
#include "service/orchestration/context.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "service/dispatch/dispatch_test_support.hpp"

namespace velmoran::service::orchestration {
namespace {

using protocol::ReportKind;
using protocol::ReportWhen;

protocol::FirstPrompt prompt_of(std::string text) {
  protocol::FirstPrompt prompt;
  prompt.text = std::move(text);
  return prompt;
}

// `asked` differs from `bare` in the four fields set below, so the two spawn requests show first
// the defaults and then the overrides. The same `asked` then goes to new_request: workspace and
// base carry over, while report and notify stay at reply and asap.
TEST(CreateThreadRequests, ASpawnedThreadReportsAsAskedAndANewOneAsTheDefault) {
  Input bare;
  bare.action = "spawn";
  bare.name = "probe";
  Input asked = bare;
  asked.report = ReportKind::done;
  asked.notify = ReportWhen::when_idle;
  asked.workspace = true;
  asked.base = "main";

  const auto spawned = spawn_request(7, "p1", prompt_of("go"), "t-new", bare, "t-caller");
  EXPECT_EQ(spawned.id, 7u);
  EXPECT_EQ(spawned.project_id, "p1");
  EXPECT_EQ(spawned.thread_id, "t-new");
  EXPECT_EQ(spawned.parent, "t-caller");
  EXPECT_EQ(spawned.name, "probe");
  ASSERT_TRUE(spawned.prompt);
  EXPECT_EQ(spawned.prompt->text, "go");
  EXPECT_FALSE(spawned.workspace);
  EXPECT_EQ(spawned.base, std::nullopt);
  EXPECT_EQ(spawned.report, ReportKind::reply);
  EXPECT_EQ(spawned.notify, ReportWhen::asap);

  const auto told = spawn_request(8, "p1", prompt_of("go"), "t-new", asked, "t-caller");
  EXPECT_TRUE(told.workspace);
  EXPECT_EQ(told.base, "main");
  EXPECT_EQ(told.report, ReportKind::done);
  EXPECT_EQ(told.notify, ReportWhen::when_idle);

  // A thread of the user's has no parent to report to, whatever the input says.
  const auto started = new_request(9, "p2", prompt_of("work"), asked);
  EXPECT_EQ(started.id, 9u);
  EXPECT_EQ(started.project_id, "p2");
  EXPECT_EQ(started.thread_id, std::nullopt);
  EXPECT_EQ(started.parent, std::nullopt);
  EXPECT_EQ(started.name, "probe");
  EXPECT_TRUE(started.workspace);
  EXPECT_EQ(started.base, "main");
  EXPECT_EQ(started.report, ReportKind::reply);
  EXPECT_EQ(started.notify, ReportWhen::asap);
}

// Nothing is trimmed: only an absent or empty value is missing.
TEST(RequiredFields, AnAbsentOrEmptyValueIsMissingAndBlanksAreAValue) {
  // The second string is either the value expected back or "error: " followed by the failure's
  // text.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "error: `task` is required for spawn"},
      {"", "error: `task` is required for spawn"},
      {" \t ", " \t "},
      {"go", "go"},
  };
  for (const auto& [value, want] : cases) {
    auto got = require_field(value, "spawn", "task");
    // Folds both outcomes into one string, so a value and a failure are compared the same way. A
    // mismatch prints the input, with "(absent)" for no value.
    EXPECT_EQ(got ? *got : "error: " + got.error().full(), want) << value.value_or("(absent)");
  }
}

// A call's view of the hosts, over this host's real dispatcher: the list is
// asked for once, under id 0, and "local" is answered in-process.
class HostAsks : public service::testing::DispatchTest {
 protected:
  // The base goes first because `state` and dir_ are used right after it, and config_dir must be
  // set before hosts_toml writes there.
  void SetUp() override {
    DispatchTest::SetUp();
    state->config_dir = dir_ / "config";
    hosts_toml("[hosts]\nremote = \"ws://127.0.0.1:9/ws\"\n");
  }
  // Replaces the whole file, since an ofstream truncates by default. The stream is a temporary
  // that closes at the end of the statement, so the text is written out before the next ask.
  void hosts_toml(const std::string& text) {
    std::filesystem::create_directories(state->config_dir);
    std::ofstream(state->config_dir / "hosts.toml") << text;
  }
  // Joins the row names in list order and adds the problem, or "-" if there is none, so one
  // comparison covers both.
  std::string names(CallContext& cx) {
    auto list = run(host_list(cx));
    std::string out;
    for (const auto& row : list.rows) out += (out.empty() ? "" : ", ") + row.name;
    return out + " / " + list.problem.value_or("-");
  }
};

TEST_F(HostAsks, TheListIsAskedOnceAndNamesAreComparedExactly) {
  CallContext cx("caller", state);
  EXPECT_EQ(names(cx), "local, remote / -");
  EXPECT_EQ(cx.request_counter, 0u) << "the list's request carries 0 and takes no id";

  // The call keeps the list it has until it drops it; remote hosts come in
  // name order after "local".
  hosts_toml("[hosts]\nremote = \"ws://127.0.0.1:9/ws\"\nother = \"ws://127.0.0.1:8/ws\"\n");
  // `other` is in the file by now; its absence here shows that the answer came from cx.host_rows.
  EXPECT_EQ(names(cx), "local, remote / -");
  drop_host_list(cx);
  EXPECT_EQ(names(cx), "local, other, remote / -");

  auto found = run(find_host(cx, "remote"));
  ASSERT_TRUE(found) << found.error().full();
  EXPECT_EQ(found->url, "ws://127.0.0.1:9/ws");
  // One capital letter is enough to miss, and the error offers the names in list order.
  auto capital = run(find_host(cx, "Local"));
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().full(), "no host \"Local\"; hosts: local, other, remote");

  // Asks of "local" take ids 1, 2, … and open no connection; a request the
  // dispatcher refuses comes back as its error reply, not as a failure.
  protocol::ClientMessage projects = protocol::request::ListProjects{next_request_id(cx)};
  auto listed = run(ask_host(cx, cx.local_row, std::move(projects)));
  ASSERT_TRUE(listed) << listed.error().error.full();
  ASSERT_TRUE(std::holds_alternative<protocol::ServerMessage::Projects>(*listed));
  // The first id the call hands out, although the list has been fetched twice by now.
  EXPECT_EQ(std::get<protocol::ServerMessage::Projects>(*listed).reply_to, 1u);
  protocol::request::GetThread get;
  get.id = next_request_id(cx);
  get.thread_id = "no-such-thread";
  protocol::ClientMessage unknown = get;
  auto refused = run(ask_host(cx, cx.local_row, std::move(unknown)));
  // The ask itself succeeds and the refusal sits inside the reply; only reply_as or reply_taken
  // would make it a failure.
  ASSERT_TRUE(refused) << refused.error().error.full();
  const auto* error = std::get_if<protocol::ServerMessage::Error>(&*refused);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->reply_to, 2u);
  EXPECT_FALSE(error->message.empty());
  EXPECT_TRUE(cx.connections.empty());
}

TEST_F(HostAsks, AListTheServiceCannotGiveLeavesLocalAloneWithTheReason) {
  // The table header is never closed, so the file isn't valid TOML.
  hosts_toml("[hosts\n");
  CallContext cx("caller", state);
  auto list = run(host_list(cx));
  ASSERT_EQ(list.rows.size(), 1u);
  EXPECT_EQ(list.rows[0].name, "local");
  ASSERT_TRUE(list.problem);
  EXPECT_NE(list.problem->find("hosts.toml"), std::string::npos) << *list.problem;
  // Searches the list kept from the failed fetch, so the error can offer only "local".
  auto missing = run(find_host(cx, "remote"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "no host \"remote\"; hosts: local");
}

}  // namespace
}  // namespace velmoran::service::orchestration
