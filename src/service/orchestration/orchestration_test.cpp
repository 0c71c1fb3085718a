// The orchestration tool on a host in-process (a real service.db and
// dispatcher) against a second host that is the real service program, and a
// fake host that misbehaves on purpose.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "agent/proxy/client.hpp"
#include "agent/proxy/proxy_peer_test_support.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "service/dispatch/dispatch_test_support.hpp"
#include "service/orchestration/service_process_test_support.hpp"
#include "service/orchestration/tool.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/thread_fields.hpp"
#include "service/storage/threads.hpp"

namespace velmoran::service::orchestration {
namespace {

constexpr std::string_view kModel = "claude-test-1";
// Shared by a repository here and one on B, so that the caller's project has a counterpart there
// to be matched by origin.
constexpr std::string_view kOrigin = "https://example.com/acme/app.git";

// An ofstream doesn't create directories, so the parents come first. The temporary stream closes
// at the end of its statement, so the text is on disk when the function returns.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Makes an empty repository with a remote and no commits; the remote is only recorded, not
// contacted. The shell command wraps both arguments in single quotes, so neither may contain one.
// A failed ASSERT leaves this helper only, and the caller carries on.
void git_repo(const std::filesystem::path& dir, std::string_view origin) {
  std::filesystem::create_directories(dir);
  std::string command = "git -C '" + dir.string() + "' init -q && git -C '" + dir.string() +
                        "' remote add origin '" + std::string(origin) + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// The models the stand-in proxy lists, for one catalogue fetch.
void queue_models(agent::proxy::testing::ModelProxyPeer& proxy) {
  proxy.queue("GET /v1/models?client_version=velmoran",
              boost::json::parse(R"({"json":{"models":[{"id":"claude-test-1","context_window":200000,
                                  "max_tokens":8192}]}})"));
  proxy.queue("GET /v1/models", boost::json::parse(R"({"json":{"data":[{"id":"claude-test-1",
                                  "owned_by":"anthropic"}]}})"));
}

void write_proxy_settings(const std::filesystem::path& data, const std::string& base) {
  write(data / "proxy.json", R"({"url":")" + base + R"(/v1/","api_key":"k-test"})");
  write(data / "prices.json", R"({"fetched_at":)" + std::to_string(time::wall_ms()) + R"(,"providers":{}})");
}

using testing::free_port;
using testing::ServiceProcess;

// Sets up three hosts for each test: the local one in-process, B as a separate service process and
// C as the scripted fake. Local starts with one project and the thread `caller`, which has a model
// and an effort; B starts with two projects. Tests mostly go through act(), which gives back the
// answer or the error as plain text, and use ask_b() or the store to prepare data.
class Orchestration : public service::testing::DispatchTest {
 protected:
  // The order matters. Model lists are queued and B's settings written before B starts, and
  // hosts.toml can be written only once B's address and C's port are known. Projects come last,
  // since B must be running to take them.
  void SetUp() override {
    DispatchTest::SetUp();
    queue_models(proxy);  // this host's catalogue
    queue_models(proxy);  // and B's
    write_proxy_settings(dir_, proxy.base());
    agent::proxy::ClientOptions options;
    options.dirs = {dir_ / "config", dir_};
    options.blocking = pool.get_executor();
    state->proxy = *agent::proxy::new_proxy_client(std::move(options));
    state->config_dir = dir_ / "config";

    write_proxy_settings(dir_ / "b" / "data", proxy.base());
    b.emplace(dir_ / "b", free_port());
    // The text from index 7 on is C's port. Reading the line here also takes it off the fake's
    // output, so tests that call read_line() later begin with what C logged afterwards.
    fake_line = fake.read_line();
    // Only C gets a key, so tests can tell from C's log that it was sent and from the answers that
    // it wasn't shown.
    write(dir_ / "config" / "hosts.toml",
          "[hosts]\nB = \"" + b->url() + "\"\nC = { url = \"ws://127.0.0.1:" + fake_line.substr(7) +
              "/ws\", key = \"secret-bearer\" }\n");

    git_repo(dir_ / "repo_a", kOrigin);
    git_repo(dir_ / "b" / "repo_b", kOrigin);
    // A second project on B with a different origin, so matching by origin has something to
    // reject.
    git_repo(dir_ / "b" / "other", "https://example.com/acme/other.git");
    auto added = call(R"({"type":"add_project","id":1,"path":")" + (dir_ / "repo_a").string() + R"("})");
    ASSERT_TRUE(added) << added.error().full();
    project_a = std::get<protocol::ServerMessage::ProjectAdded>(*added).project;
    with_db([&](storage::Store& store) {
      auto made = storage::insert_thread(store, "caller", project_a.id, project_a.path, std::nullopt,
                                         std::string("Caller thread"), time::wall_ms());
      ASSERT_TRUE(made) << made.error().full();
      // New threads fall back on these two values when a call names no model or effort.
      ASSERT_TRUE(storage::set_thread_model(store, "caller", std::string(kModel), std::string("high")));
    });
    // repo_b has to be added first, because ask_b keeps the first project it sees as `b_project`.
    ask_b(protocol::request::AddProject{0, (dir_ / "b" / "repo_b").string()});
    ask_b(protocol::request::AddProject{0, (dir_ / "b" / "other").string()});
  }

  void TearDown() override {
    // B goes before the base fixture is torn down, because its files lie below `dir_`.
    b.reset();
    DispatchTest::TearDown();
  }

  // A request to B over the tool's own client, for the test's set-up.
  std::string ask_b(protocol::ClientMessage request) {
    auto reply = run([&]() -> boost::asio::awaitable<Asked> {
      // The row is made by hand from B's current address, so this set-up path doesn't depend on
      // hosts.toml. The two unset fields mean no key and no error.
      protocol::HostInfo row{"B", b->url(), std::nullopt, std::nullopt};
      auto connection = co_await connect_host(row);
      if (!connection) co_return std::unexpected(AskFailure{connection.error()});
      co_return co_await host_request(*connection, std::move(request));
    }());
    EXPECT_TRUE(reply) << reply.error().error.full();
    if (auto* added = std::get_if<protocol::ServerMessage::ProjectAdded>(&*reply)) {
      // Later additions leave `b_project` alone, so it stays the project that shares the caller's
      // origin.
      if (b_project.id.empty()) b_project = added->project;
      return added->project.id;
    }
    if (auto* created = std::get_if<protocol::ServerMessage::ThreadCreated>(&*reply)) return created->thread.id;
    // Only added projects and created threads have an id to return; other replies give an empty
    // string.
    return {};
  }

  // One call of the tool as the caller thread makes it; a failure's text.
  std::string act(const std::string& json, std::chrono::milliseconds reply_limit = kReplyLimit,
                  const std::string& caller = "caller") {
    auto doc = json::Document::parse(json);
    EXPECT_TRUE(doc) << json;
    auto input = input_from_value(*doc);
    // Refused input comes back as text, just like a failed action, so one table of cases can cover
    // both.
    if (!input) return input.error().full();
    CallContext cx(caller, state);
    cx.reply_limit = reply_limit;
    auto text = run(run_action(cx, *input));
    return text ? *text : text.error().full();
  }

  agent::proxy::testing::ModelProxyPeer proxy;
  // Optional so that the process can start in the middle of SetUp, after its settings are written,
  // and end early in TearDown.
  std::optional<ServiceProcess> b;
  test_support::NodePeer fake{"fake_host.mjs"};
  // The fake's first output line, kept because tests rebuild C's address from it.
  std::string fake_line;
  protocol::Project project_a;
  protocol::Project b_project;
};

TEST_F(Orchestration, RefusesBadCallsBeforeAskingAnyHost) {
  // Action and host names are matched by exact case, so "List" and "Local" are unknown. An empty
  // `text` counts as missing and a query of blanks as empty. A thread reference may come as a link
  // with spaces around it: the error names the bare id "nope".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"action":"List"})", "unknown action \"List\""},
      {R"({"action":""})", "unknown action \"\""},
      {R"({"action":"send","thread_id":"t","text":""})", "`text` is required for send"},
      {R"({"action":"new","name":"n"})", "`task` is required for new"},
      {R"({"action":"search","query":" \t "})", "`query` is empty"},
      {R"({"action":"add_project","host":"Local"})", "no host \"Local\"; hosts: local, B, C"},
      {R"({"action":"add_project"})", "`project` is required for add_project"},
      {R"({"action":"read","thread_id":" velmoran://thread/nope "})", "no thread nope"},
      {R"({"action":"new","name":"n","task":"t","project":"/nowhere","model":"claude-test-1"})",
       "local has no project \"/nowhere\"; its projects: " + project_a.path},
  };
  for (const auto& [json, error] : cases) EXPECT_EQ(act(json), error) << json;

  // With an empty second argument the tool has no service to work on. The call must then return an
  // error instead of reaching for the state.
  OrchestrationTool gone("caller", {});
  auto doc = json::Document::parse(R"({"action":"list"})");
  auto out = run(gone.call(std::move(*doc), {}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full(), "the service is shutting down");
}

TEST_F(Orchestration, SpawnsASubAgentWithTheFooter) {
  // The brackets in the name check two things at once: the stored name keeps them, while the link
  // text in the answer drops them.
  auto answer = act(R"({"action":"spawn","name":"[Check] logs","task":"Look at the logs.","report":"done",
                        "notify":"when_idle"})");
  std::smatch m;
  // The id is new on each run, so it is captured here and put into the expected texts below.
  ASSERT_TRUE(std::regex_match(answer, m, std::regex(R"(Spawned sub-agent thread ([0-9a-f-]{36})\. (.*))"))) << answer;
  const std::string id = m[1];
  EXPECT_EQ(m[2].str(),
            "You will get a message with that it finished when it finishes (once your turn has ended); use status / "
            "read to look in on it, send to steer it. Put [Check logs](velmoran://thread/" + id +
                ") in your reply so the user can open it.");
  auto child = summary(id);
  EXPECT_EQ(child.parent_id, "caller");
  EXPECT_EQ(child.name, "[Check] logs");
  // The answer can come before the child has taken its prompt, so this waits for it. Without the
  // wait, front() below could be called on an empty list.
  ASSERT_TRUE(eventually([&] { return session(id) && !taken(*session(id)).empty(); }));
  // The task comes first and unchanged. The footer after the rule gives the child both its own id
  // and its parent's, and tells it what its last reply is for.
  EXPECT_EQ(taken(*session(id)).front(),
            "Look at the logs.\n\n---\nYou are a sub-agent (thread " + id +
                ") spawned by thread caller. When you finish, it is told that you did and may read your final "
                "reply, so make that reply a complete, self-contained summary of what you did, found and left "
                "undone.");
  auto status = act(R"({"action":"status"})");
  // The child is still at work, so its line goes on with an age that varies. That is why only the
  // start is compared.
  EXPECT_TRUE(status.starts_with("You are thread caller.\nSub-agents:\n- [Check logs](velmoran://thread/" + id +
                                 ") [working "))
      << status;

  // Model ids are matched by exact case too, and the refusal lists what the host does serve.
  EXPECT_EQ(act(R"({"action":"spawn","name":"n","task":"t","model":"Claude-Test-1"})"),
            "local doesn't serve Claude-Test-1; it has: claude-test-1");
}

// A caller whose project was removed, and that never picked a model, is told
// what to pass; on its own host a caller's project needs no origin.
TEST_F(Orchestration, ACallerIsToldWhatToPassWhenItsThreadCannotSay) {
  with_db([&](storage::Store& store) {
    // The project id matches no project and no model is set, so nothing can be taken over from
    // this caller.
    ASSERT_TRUE(storage::insert_thread(store, "loose", "removed-project", project_a.path, std::nullopt,
                                       std::string("Loose"), time::wall_ms()));
  });
  // Each case gets one step further: spawn needs the caller's own project, new can't match a
  // project without the caller's origin, and new with a project given stops at the missing model.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"action":"spawn","name":"n","task":"t"})", "no project to spawn in"},
      {R"({"action":"new","name":"n","task":"t"})",
       "pass `project`: no single project on local matches yours; its projects: " + project_a.path},
      {R"({"action":"new","name":"n","task":"t","project":")" + project_a.id + R"("})", "no model: pass `model`"},
  };
  for (const auto& [json, error] : cases) EXPECT_EQ(act(json, kReplyLimit, "loose"), error) << json;

  const auto plain = dir_ / "plain";
  std::filesystem::create_directories(plain);
  auto added = call(R"({"type":"add_project","id":2,"path":")" + plain.string() + R"("})");
  ASSERT_TRUE(added) << added.error().full();
  const auto project = std::get<protocol::ServerMessage::ProjectAdded>(*added).project;
  // Makes sure that the success below can't come from matching origins.
  ASSERT_FALSE(project.origin);
  with_db([&](storage::Store& store) {
    ASSERT_TRUE(storage::insert_thread(store, "unversioned", project.id, project.path, std::nullopt,
                                       std::string("Unversioned"), time::wall_ms()));
  });
  // The model is passed because this caller has none, which leaves the project as the only thing
  // to be worked out.
  auto answer = act(R"({"action":"new","name":"n","task":"t","model":"claude-test-1"})", kReplyLimit, "unversioned");
  EXPECT_TRUE(answer.starts_with("Started [n](velmoran://thread/")) << answer;
  EXPECT_NE(answer.find(" on local in " + project.path + ". "), std::string::npos) << answer;
}

// What the caller does not say, a new thread takes from the caller's own:
// its model, its effort and the tools it has switched on.
TEST_F(Orchestration, ANewThreadTakesTheCallersModelEffortAndTools) {
  // The tools are set before the call, so that they are there for the new thread to take over.
  with_db([&](storage::Store& store) { ASSERT_TRUE(storage::set_thread_tools(store, "caller", {"codemode"})); });
  auto answer = act(R"({"action":"new","name":"Own","task":"Carry on.","project":")" + project_a.id + R"("})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(answer, m, std::regex(R"(Started \[Own\]\(velmoran://thread/([^)]+)\) on local in (.*)\. It is .*)")))
      << answer;
  const std::string id = m[1];
  EXPECT_EQ(m[2].str(), project_a.path);
  // The model may reach the summary after the answer is out. Once it is there, one copy of the
  // summary serves the checks that follow.
  ASSERT_TRUE(eventually([&] { return summary(id).model.has_value(); }));
  const auto started = summary(id);
  EXPECT_EQ(started.model, kModel);
  EXPECT_EQ(started.effort, "high");
  EXPECT_FALSE(started.parent_id) << "the user's thread reports to nobody";
  EXPECT_EQ(with_db([&](storage::Store& store) { return storage::thread_tools(store, id); }),
            (std::vector<std::string>{"codemode"}));
}

TEST_F(Orchestration, StartsAThreadOnAnotherHostInTheProjectOfTheSameOrigin) {
  // No project is named. B has two, but only repo_b shares the caller's origin, so the choice is
  // clear.
  auto answer = act(R"({"action":"new","name":"On B","task":"Do it there.","host":"B","model":"claude-test-1"})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(answer, m, std::regex(R"(Started \[On B\]\(velmoran://thread/([^)]+)\) on B in (.*)\. It is the user's now: you won't hear from it\. Put that link in your reply so the user can open it\.)")))
      << answer;
  EXPECT_EQ(m[2].str(), b_project.path);
  // Starting a thread also notes which host has it, so later calls that give only its id can try B
  // first.
  EXPECT_EQ(thread_home(m[1]), "B");
  // The model is checked against the catalogue of the host that would run the thread, so the error
  // names B rather than local.
  EXPECT_EQ(act(R"({"action":"new","name":"n","task":"t","host":"B","model":"nope"})"),
            "B doesn't serve nope; it has: claude-test-1");
}

// `project` names a project by its id or by its path, trailing slashes aside;
// without it, the caller's origin must pick exactly one project there.
TEST_F(Orchestration, ANewThreadsProjectIsItsIdItsPathOrTheOneOfTheCallersOrigin) {
  // Returns the path the thread was started in. On failure it returns the whole answer with a
  // prefix, so the failed comparison shows what the tool said. The calls name no model and so rely
  // on the caller's, which B serves too.
  const auto started_in = [&](const std::string& project) {
    auto answer = act(R"({"action":"new","name":"n","task":"t","host":"B","project":")" + project + R"("})");
    std::smatch m;
    if (!std::regex_match(answer, m, std::regex(R"(Started \[n\]\(velmoran://thread/[^)]+\) on B in (.*)\. It is .*)"))) {
      return "not started: " + answer;
    }
    return m[1].str();
  };
  const std::string other_path = (dir_ / "b" / "other").string();
  // SetUp dropped the id it got for this path, so the path is added again to get one.
  const std::string other_id = ask_b(protocol::request::AddProject{0, other_path});
  EXPECT_EQ(started_in(other_id), other_path);
  // Two slashes are added to show that more than one is cut off.
  EXPECT_EQ(started_in(b_project.path + "//"), b_project.path);

  // From here two projects on B share the caller's origin. The tool must refuse to pick one and
  // list the candidates, instead of taking the first.
  git_repo(dir_ / "b" / "fork", kOrigin);
  ask_b(protocol::request::AddProject{0, (dir_ / "b" / "fork").string()});
  auto answer = act(R"({"action":"new","name":"n","task":"t","host":"B"})");
  EXPECT_TRUE(answer.starts_with("pass `project`: no single project on B matches yours; its projects: ")) << answer;
  EXPECT_NE(answer.find((dir_ / "b" / "fork").string()), std::string::npos) << answer;
}

TEST_F(Orchestration, ListsAndSearchesEveryHostAndNamesTheOnesNotReached) {
  ask_b(protocol::request::CreateThread{.id = 0, .project_id = b_project.id, .name = "B thread"});
  auto listed = act(R"({"action":"list"})");
  // A listing has no newline after its last line, so four rows contain three newlines.
  auto lines = std::count(listed.begin(), listed.end(), '\n') + 1;
  EXPECT_EQ(lines, 4) << listed;  // caller on local, one on B, two on C
  // No directory is printed, because it is the same as the project path. The match stops before
  // the age, which depends on the clock.
  EXPECT_NE(listed.find("- [Caller thread](velmoran://thread/caller) [done] host=local project=" + project_a.path +
                        " model=claude-test-1 updated "),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("host=B "), std::string::npos) << listed;
  // The key mustn't show up in text meant for the model. The next check proves that it was still
  // sent to C when connecting.
  EXPECT_EQ(listed.find("secret-bearer"), std::string::npos);
  EXPECT_EQ(fake.read_line(), "AUTH Bearer secret-bearer");
  // A client that asks for the hosts never gets their keys.
  auto hosts = call(R"({"type":"list_hosts","id":5})");
  ASSERT_TRUE(hosts);
  // Both hosts show a null bearer. For B there is none to show, while C does have one, so a null
  // there means that it was held back.
  EXPECT_EQ(protocol::serialize_server_message(*hosts),
            R"({"type":"hosts","reply_to":5,"hosts":[{"name":"B","url":")" + b->url() +
                R"(","bearer":null,"error":null},{"name":"C","url":")" + "ws://127.0.0.1:" + fake_line.substr(7) +
                R"(/ws","bearer":null,"error":null}]})");

  // Upper case, a double space and swapped words show that each word is looked for on its own and
  // without regard to case. "Caller thread" contains only one of the two words, so it must not
  // appear.
  auto found = act(R"({"action":"search","query":"THREAD  b","limit":4})");
  EXPECT_NE(found.find("[B thread]"), std::string::npos) << found;
  EXPECT_EQ(found.find("Caller"), std::string::npos) << found;

  b->stop();
  // A limit of 0 leaves no rows to show, yet the hosts are still asked, so B's failure is reported
  // after the text for no threads.
  auto partial = act(R"({"action":"list","limit":0})");
  EXPECT_EQ(partial, "No threads.\nNot reached: B (cannot reach " + b->url() + ": Connection refused)");
  auto projects = act(R"({"action":"projects"})");
  // The expected text below dereferences the origin, so it must be there.
  ASSERT_TRUE(project_a.origin);
  // One host's failure takes only its own section; C after it is still listed. C's project has no
  // origin, so its line has no parentheses.
  EXPECT_EQ(projects, "local:\n  - " + project_a.path + " (" + *project_a.origin + ") id=" + project_a.id +
                          "\nB: not reached (cannot reach " + b->url() + ": Connection refused)\nC:\n  - /srv/app id=p1");
}

// Hosts take turns in the answer, and a thread found both by its name and
// by what was said in it shows once, as a name match.
TEST_F(Orchestration, SearchTakesTheHostsInTurnAndShowsEachThreadOnce) {
  using protocol::Body;
  with_db([&](storage::Store& store) {
    // The five names all match the query. The thread "said" matches only through its entry, and m1
    // matches both ways.
    for (int i = 1; i <= 5; ++i) {
      const std::string id = "m" + std::to_string(i);
      ASSERT_TRUE(storage::insert_thread(store, id, project_a.id, project_a.path, std::nullopt,
                                         "Match " + std::to_string(i), i));
    }
    ASSERT_TRUE(storage::insert_thread(store, "said", project_a.id, project_a.path, std::nullopt,
                                       std::string("Other"), 9));
    // The same entry goes into both threads, so the difference in their result lines comes from
    // the names alone.
    for (const char* thread : {"m1", "said"}) {
      protocol::Entry entry{0, "0000000000000001", std::nullopt, 1,
                            Body::User{std::vector<protocol::Block>{protocol::Block::Text{"we spoke of the match here", {}}}}};
      ASSERT_TRUE(storage::append_entry(store, thread, std::move(entry), 1));
    }
  });
  ask_b(protocol::request::CreateThread{.id = 0, .project_id = b_project.id, .name = "Match b1"});
  ask_b(protocol::request::CreateThread{.id = 0, .project_id = b_project.id, .name = "Match b2"});

  const auto hosts_of = [](const std::string& answer) {
    std::vector<std::string> hosts;
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("- [")) continue;
      // Skips the six characters of " host=" to the start of the name, which runs to the next
      // space. Snippet lines don't start with "- [" and were passed over above.
      const auto at = line.find(" host=") + 6;
      hosts.push_back(line.substr(at, line.find(' ', at) - at));
    }
    return hosts;
  };
  const auto four = act(R"({"action":"search","query":"MATCH","limit":4})");
  // C has no match and takes no turn. Listing one host's matches first would have given local four
  // times.
  EXPECT_EQ(hosts_of(four), (std::vector<std::string>{"local", "B", "local", "B"})) << four;

  const auto all = act(R"({"action":"search","query":"match"})");
  // Five names, one thread found by its text and two on B make eight. Counting m1's second hit
  // would give nine.
  EXPECT_EQ(hosts_of(all).size(), 8u) << all;
  const auto named = all.find("- [Match 1](");
  ASSERT_NE(named, std::string::npos) << all;
  // The search goes on one character after the first hit, so finding anything means a second line
  // for the same thread.
  EXPECT_EQ(all.find("- [Match 1](", named + 1), std::string::npos) << all;
  const auto after_named = all.find('\n', named);
  // A name match has no snippet, even though m1's text matched as well.
  EXPECT_FALSE(all.substr(after_named + 1).starts_with("    \u2026")) << all;
  const auto said = all.find("- [Other](");
  ASSERT_NE(said, std::string::npos) << all;
  // The snippet line is what shows why a thread with an unrelated name was found.
  EXPECT_TRUE(all.substr(all.find('\n', said) + 1).starts_with("    \u2026")) << all;
}

TEST_F(Orchestration, ReadsTheFinalReplyAndSwitchesMarks) {
  with_db([&](storage::Store& store) {
    ASSERT_TRUE(storage::insert_thread(store, "t2", project_a.id, project_a.path, std::nullopt, std::string("Two"), 1));
    using protocol::Body;
    auto text = [](std::string t) { return std::vector<protocol::Block>{protocol::Block::Text{std::move(t), {}}}; };
    // The last entry stopped to call a tool, so it isn't a final reply. `read` has to go back to
    // "the answer", and the full text ends there as well.
    std::vector<protocol::Body> bodies{Body::User{text("hi")}, Body::Assistant{.content = text("the answer")},
                                       Body::Assistant{.content = text("calling"), .stop = protocol::Stop::tool_use}};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      protocol::Entry entry{0, "000000000000000" + std::to_string(i), std::nullopt, 1, bodies[i]};
      // Each entry points to the one before it, making a single chain of three; the first has no
      // parent.
      if (i > 0) entry.parent_id = "000000000000000" + std::to_string(i - 1);
      ASSERT_TRUE(storage::append_entry(store, "t2", std::move(entry), 1));
    }
  });
  auto last = act(R"({"action":"read","thread_id":"velmoran://thread/t2"})");
  EXPECT_TRUE(last.ends_with("\n\nthe answer")) << last;
  auto whole = act(R"({"action":"read","thread_id":"t2","full":true})");
  EXPECT_TRUE(whole.ends_with("\n\nuser: hi\n\nassistant: the answer")) << whole;
  with_db([&](storage::Store& store) {
    ASSERT_TRUE(storage::insert_thread(store, "t3", project_a.id, project_a.path, std::nullopt, std::string("Three"), 1));
  });
  // A thread without entries gives an answer, not an error, and the wording depends on `full`.
  EXPECT_TRUE(act(R"({"action":"read","thread_id":"t3"})").ends_with("\n\n(no final reply yet)"));
  EXPECT_TRUE(act(R"({"action":"read","thread_id":"t3","full":true})").ends_with("\n\n(empty)"));
  EXPECT_EQ(act(R"({"action":"status"})"), "You are thread caller.\nNo sub-agents.");
  // An empty reference is a reference, not a question about the caller.
  EXPECT_EQ(act(R"({"action":"status","thread_id":""})"), "no thread ");

  // The cases run in this order on the same thread, so unpinning follows pinning. A flag that is
  // left out means true. "silent" is a thread on C, which shows that `open` goes to the host that
  // has the thread.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"action":"pin","thread_id":"t2"})", "Pinned [Two](velmoran://thread/t2)."},
      {R"({"action":"pin","thread_id":"t2","pinned":false})", "Unpinned [Two](velmoran://thread/t2)."},
      {R"({"action":"snooze","thread_id":"t2","snoozed":false})", "Woke [Two](velmoran://thread/t2)."},
      {R"({"action":"archive","thread_id":"t2"})", "Archived [Two](velmoran://thread/t2)."},
      {R"({"action":"open","thread_id":"silent"})",
       "Asked the desktops connected to C to open [silent thread](velmoran://thread/silent) (a desktop that doesn't "
       "connect to C won't)."},
  };
  for (const auto& [json, answer] : cases) EXPECT_EQ(act(json), answer) << json;
  // Reads the stored summary, because the answer's wording alone wouldn't prove that the mark was
  // set.
  EXPECT_TRUE(summary("t2").archived);
}

// Sub-agents in the order they were set to work (or made, when never
// prompted), archived ones too; threads of other parents are not the caller's.
TEST_F(Orchestration, StatusListsTheCallersSubAgentsInTheOrderTheyWereSetToWork) {
  struct Child {
    std::string id, parent;
    std::int64_t created;
    std::optional<std::int64_t> prompted;
    bool archived = false;
  };
  // Sorting by prompt time, or by creation time without one, gives 30, 35, 40, 40 and 100. The tie
  // at 40 is settled by id, and zb is inserted before za so that insertion order can't pass for
  // it. "foreign" has the earliest time and would come first if parents were ignored.
  const std::vector<Child> children{
      {"old", "caller", 10, 100},         // prompted after its younger sibling
      {"young", "caller", 20, 30},
      {"zb", "caller", 40, std::nullopt},  // never prompted, made in the same millisecond as za
      {"za", "caller", 40, std::nullopt},
      {"shelved", "caller", 35, std::nullopt, true},
      {"foreign", "someone", 1, std::nullopt},
  };
  with_db([&](storage::Store& store) {
    for (const auto& c : children) {
      ASSERT_TRUE(storage::insert_thread(store, c.id, project_a.id, project_a.path, c.parent, c.id, c.created));
      if (c.prompted) {
        ASSERT_TRUE(storage::mark_prompted(store, c.id, *c.prompted, std::nullopt, std::nullopt));
      }
      if (c.archived) {
        ASSERT_TRUE(storage::set_thread_archived(store, c.id, true, c.created));
      }
    }
  });
  const std::string status = act(R"({"action":"status"})");
  ASSERT_TRUE(status.starts_with("You are thread caller.\nSub-agents:\n")) << status;
  std::vector<std::string> listed;
  // The ids above use only lowercase letters, so this pattern catches each one where its link
  // closes.
  const std::regex link(R"(velmoran://thread/([a-z]+)\))");
  for (std::sregex_iterator it(status.begin(), status.end(), link), end; it != end; ++it) listed.push_back((*it)[1]);
  EXPECT_EQ(listed, (std::vector<std::string>{"young", "shelved", "za", "zb", "old"})) << status;
  // Two heading lines and five rows make seven lines, with six newlines between them.
  EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 6) << "one line for each of the five";
}

// A host that does not answer `error` took the message or did the action:
// calling it lost would have the model ask again.
TEST_F(Orchestration, AMessageCountsAsDeliveredUnlessTheHostRefusesIt) {
  EXPECT_EQ(act(R"({"action":"send","thread_id":"odd","text":"hello"})"),
            "Sent to [odd thread](velmoran://thread/odd).");
  EXPECT_EQ(act(R"({"action":"pin","thread_id":"odd"})"), "Pinned [odd thread](velmoran://thread/odd).");
  // The short limit keeps the test from waiting the usual time, and its length appears in the
  // error. No reply doesn't tell whether the message arrived, so the text asks for a `read` before
  // another try.
  EXPECT_EQ(act(R"({"action":"send","thread_id":"silent","text":"hello"})", std::chrono::seconds(1)),
            "C: no reply in 1s; the thread may have got the message anyway: `read` it before sending again");
  // A caller may send to itself, and the local host goes through the same action.
  EXPECT_EQ(act(R"({"action":"send","thread_id":"caller","text":"hello"})"),
            "Sent to [Caller thread](velmoran://thread/caller).");
}

// A running thread is steered unless the call names a mode; an idle one is
// prompted whatever the call asks.
TEST_F(Orchestration, SendPicksTheModeByWhetherTheThreadRuns) {
  // Reads the host's log up to its next prompt request and returns the last word, the mode. Each
  // call uses up the lines it reads, so calls must follow the sends in order. An empty line ends
  // the search and gives an empty string.
  const auto mode_sent = [](test_support::NodePeer& host) {
    std::string line = host.read_line();
    while (!line.empty() && !line.starts_with("REQUEST prompt ")) line = host.read_line();
    return line.substr(line.rfind(' ') + 1);
  };
  const std::string sent = "Sent to [odd thread](velmoran://thread/odd).";
  // The requested follow_up gives way to a plain prompt because the thread is idle on this host.
  EXPECT_EQ(act(R"({"action":"send","thread_id":"odd","text":"hi","mode":"follow_up"})"), sent);
  EXPECT_EQ(mode_sent(fake), "prompt");

  // A second fake that reports the same thread as running. Rewriting hosts.toml puts it behind the
  // name C, and the next call already uses the new address.
  test_support::NodePeer busy{"fake_host.mjs", {"--running", "odd"}};
  write(dir_ / "config" / "hosts.toml",
        "[hosts]\nC = \"ws://127.0.0.1:" + busy.read_line().substr(7) + "/ws\"\n");
  // Without a mode a running thread is steered; the call after it shows that a named mode is kept.
  EXPECT_EQ(act(R"({"action":"send","thread_id":"odd","text":"hi"})"), sent);
  EXPECT_EQ(mode_sent(busy), "steer");
  EXPECT_EQ(act(R"({"action":"send","thread_id":"odd","text":"hi","mode":"follow_up"})"), sent);
  EXPECT_EQ(mode_sent(busy), "follow_up");
}

// A thread is looked for first on the host that last listed it; one that no
// host has is forgotten, and the hosts not reached are named. Request ids
// count from 1 in each call, `list_hosts` taking none.
TEST_F(Orchestration, AThreadIsLookedForWhereItWasLastSeen) {
  // The next listing of threads C was asked for.
  const auto next_listing_at_c = [&] {
    // Lines of other kinds are dropped on the way, so each call finds the first listing that
    // hasn't been read yet.
    std::string line = fake.read_line();
    while (!line.empty() && !line.starts_with("REQUEST list_threads ")) line = fake.read_line();
    return line;
  };
  // With no known home the hosts are asked in order. Local uses id 1, B id 2 and C id 3, which is
  // the number expected in C's log.
  set_thread_home("odd", std::nullopt);
  EXPECT_EQ(act(R"({"action":"pin","thread_id":"odd"})"), "Pinned [odd thread](velmoran://thread/odd).");
  EXPECT_EQ(next_listing_at_c(), "REQUEST list_threads 3") << "local and B were asked first";
  EXPECT_EQ(thread_home("odd"), "C");
  // The same call again now starts at C, so its listing has id 1.
  EXPECT_EQ(act(R"({"action":"pin","thread_id":"odd"})"), "Pinned [odd thread](velmoran://thread/odd).");
  EXPECT_EQ(next_listing_at_c(), "REQUEST list_threads 1") << "C was asked first";

  b->stop();
  // A wrong home is planted on purpose. C doesn't have the thread, so the others are tried too,
  // and B's refusal is named because the thread might be there.
  set_thread_home("nope", "C");
  EXPECT_EQ(act(R"({"action":"read","thread_id":"nope"})"),
            "no thread nope (not asked: B: cannot reach " + b->url() + ": Connection refused)");
  // The failed search must also clear the planted home, or later calls would go on starting at C.
  EXPECT_EQ(thread_home("nope"), std::nullopt);

  // C answers `list_models` with a reply of another kind.
  EXPECT_EQ(act(R"({"action":"new","host":"C","name":"n","task":"t","project":"p1"})"), "C didn't list its models");
}

// A row whose address has moved since the list was made is tried once more
// with the fresh one; a host the list no longer names keeps its failure.
TEST_F(Orchestration, AHostThatMovedIsReachedAtItsFreshAddress) {
  // Nothing is expected to listen on port 1, so connecting is refused at once instead of timing
  // out.
  const std::string stale = "ws://127.0.0.1:1/ws";
  auto ask = [&](std::string name) {
    CallContext cx("caller", state);
    return run([&]() -> boost::asio::awaitable<std::string> {
      // A new context starts its ids at 1, and the reply to C is expected to carry that id
      // although the first address failed.
      protocol::ClientMessage request = protocol::request::ListProjects{next_request_id(cx)};
      const protocol::HostInfo row{std::move(name), stale, std::nullopt, std::nullopt};
      auto asked = co_await ask_host(cx, row, std::move(request));
      co_return asked ? protocol::serialize_server_message(*asked) : asked.error().error.full();
    }());
  };
  // The old row says C but has the wrong address, so this reply can only come from a second try
  // with the row in hosts.toml.
  EXPECT_EQ(ask("C"), R"({"type":"projects","reply_to":1,"projects":[{"id":"p1","path":"/srv/app","origin":null,)"
                      R"("created_at":1}]})");
  // The row passed in had no key, so the key seen here came with the fresh row, not just the
  // address.
  EXPECT_EQ(fake.read_line(), "AUTH Bearer secret-bearer");
  // hosts.toml has no D to offer a newer address, so the first error is returned and names the old
  // one.
  EXPECT_EQ(ask("D"), "cannot reach " + stale + ": Connection refused");
}

// A hosts.toml that can't be read costs only the hosts it names: the local
// host is still asked, and each answer ends by saying why the rest weren't.
TEST_F(Orchestration, AnUnreadableHostsFileIsNamedAndTheLocalHostStillAnswers) {
  // The table header is never closed, so the file isn't valid TOML and none of its hosts can be
  // known.
  write(dir_ / "config" / "hosts.toml", "[hosts\nB = 1\n");
  // The service's own error text is taken here and reused below, so the test doesn't depend on the
  // parser's wording.
  const std::string problem = failure(R"({"type":"list_hosts","id":5})");
  ASSERT_NE(problem.find("hosts.toml"), std::string::npos) << problem;

  const auto listed = act(R"({"action":"list"})");
  EXPECT_TRUE(listed.starts_with("- [Caller thread](velmoran://thread/caller) ")) << listed;
  // The file stands where a host's name would, because the names inside it couldn't be read.
  EXPECT_TRUE(listed.ends_with("\nNot reached: hosts.toml (" + problem + ")")) << listed;
  const auto found = act(R"({"action":"search","query":"nothing like it"})");
  // Without this ending, "No thread matches." would read as if every host had been searched.
  EXPECT_EQ(found, "No thread matches.\nNot reached: hosts.toml (" + problem + ")");
  const auto projects = act(R"({"action":"projects"})");
  ASSERT_TRUE(project_a.origin);
  // The projects answer has a section for each host, so the file gets one of its own, worded "not
  // read" instead of "not reached".
  EXPECT_EQ(projects, "local:\n  - " + project_a.path + " (" + *project_a.origin + ") id=" + project_a.id +
                          "\nhosts.toml: not read (" + problem + ")");
}

}  // namespace
}  // namespace velmoran::service::orchestration
