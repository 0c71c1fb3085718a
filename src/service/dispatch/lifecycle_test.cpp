/*
 * Sends lifecycle requests as JSON through the dispatcher and compares the reply with what else
 * the request changed: the messages pushed to clients, the stored log, the folders on disk and the
 * live registry. The fixture joins a service state with a sandbox of version control repositories
 * under the same temporary folder. Reading the pushes also empties them, so a test drains them
 * just before the step whose broadcasts it counts. Tests that look at folders or branches create
 * the thread under a fixed id, since both names derive from it.
 */
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "service/dispatch/dispatch_test_support.hpp"
#include "service/state/workspaces.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/storage_test_support.hpp"
#include "service/storage/thread_fields.hpp"
#include "service/vcs/vcs_test_support.hpp"

namespace velmoran::service::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using protocol::ServerMessage;
using storage::testing::entry;
using storage::testing::user_text;

// The last eight characters, 0f3e9a27, name the workspace folder and its branch, so tests can
// spell out velmoran-0f3e9a27.
constexpr std::string_view kThread = "0192f5c4-7d1e-7abc-8def-01230f3e9a27";

class Lifecycle : public DispatchTest, public vcs::testing::VcsSandbox {
 protected:
  // The sandbox lies inside dir_, which belongs to DispatchTest, so that base is set up first and
  // torn down last.
  void SetUp() override {
    DispatchTest::SetUp();
    set_up_vcs(dir_ / "sandbox");
  }
  void TearDown() override {
    tear_down_vcs();
    DispatchTest::TearDown();
  }

  // A failure or a reply of another type is recorded as a test failure and gives an empty M, so
  // the test goes on and later checks on its fields may fail as well.
  template <class M>
  M reply_as(const std::string& json) {
    auto reply = call(json);
    EXPECT_TRUE(reply) << json << ": " << (reply ? "" : reply.error().full());
    if (!reply || !std::holds_alternative<M>(*reply)) {
      ADD_FAILURE() << json << ": another reply";
      return M{};
    }
    return std::get<M>(*reply);
  }

  std::string add_project(const fs::path& folder) {
    const bj::object request{{"type", "add_project"}, {"id", 1}, {"path", folder.string()}};
    return reply_as<ServerMessage::ProjectAdded>(bj::serialize(request)).project.id;
  }
  // A thread of the project made through the request; `extra` adds fields.
  protocol::ThreadSummary create(const std::string& project, const std::string& extra = "") {
    // The extra text is pasted in after the quote that closes the project id, so it must start
    // with a comma and leave out the request's closing brace, as in ,"workspace":true.
    return reply_as<ServerMessage::ThreadCreated>(R"({"type":"create_thread","id":2,"project_id":")" + project + "\"" +
                                                  extra + "}")
        .thread;
  }
  // Skips the first 28 characters of a 36-character uuid: 0192f5c4-7d1e-7abc-8def-0123 is dropped
  // and 0f3e9a27 stays. The id must be at least 28 characters long, or substr throws.
  fs::path workspace_of(std::string_view thread) {
    return dir_ / "workspaces" / ("velmoran-" + std::string(thread.substr(28)));
  }

  // An absent log counts as an empty one, while a read that failed throws from value().
  std::vector<protocol::Entry> entries(const std::string& thread) {
    return with_db([&](storage::Store& s) { return storage::load_entries(s, thread); })
        .value()
        .value_or(std::vector<protocol::Entry>{});
  }
  // Goes through list_threads rather than the store, so a test sees what a client would, archived
  // threads included.
  std::optional<protocol::ThreadSummary> listed(const std::string& id) {
    auto rows = only<ServerMessage::Threads>({*call(R"({"type":"list_threads","id":1})")});
    for (auto& row : rows.at(0).threads) {
      if (row.id == id) return row;
    }
    return std::nullopt;
  }
  // Gives an empty text for an entry of any other kind, so a comparison with the expected notice
  // fails instead of crashing.
  static std::string info_text(const protocol::Entry& e) {
    const auto* notice = std::get_if<protocol::Body::Notice>(&e.body);
    const auto* info = notice ? std::get_if<protocol::Notice::Info>(notice) : nullptr;
    return info ? info->text : "";
  }
};

TEST_F(Lifecycle, AddProjectStoresTheNormalisedOriginAndBroadcastsOnlyANewProject) {
  struct Case {
    std::string remote;
    std::optional<std::string> origin;
  };
  // Both ways of writing a remote end up as host/path: the user, the scheme, .git and a trailing
  // slash go. The host is lowercased but the path keeps its case, so GitHub.COM:Team/Repo.git
  // gives github.com/Team/Repo. A repository without a remote has no origin.
  const Case cases[] = {
      {"git@GitHub.COM:Team/Repo.git", "github.com/Team/Repo"},
      {"https://someone@Forge.Example/Team/Other.git/", "forge.example/Team/Other"},
      {"", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto repo = git_repo("repo" + std::to_string(i));
    if (!cases[i].remote.empty()) git(repo, {"remote", "add", "origin", cases[i].remote});
    // Drops what the previous round pushed, so that the single list counted below belongs to this
    // add.
    take_pushes();
    // The path is sent with a space on either side and a trailing slash, and must come back
    // without them.
    auto added =
        reply_as<ServerMessage::ProjectAdded>(R"({"type":"add_project","id":4,"path":" )" + repo.string() + R"(/ "})");
    EXPECT_EQ(added.project.path, repo.string());
    EXPECT_EQ(added.project.origin, cases[i].origin) << cases[i].remote;
    EXPECT_TRUE(ids::is_lowercase_uuid(added.project.id));
    auto pushed = only<ServerMessage::Projects>(take_pushes());
    ASSERT_EQ(pushed.size(), 1U);
    // The list is ordered by path and the repositories are numbered upwards, so the newest one is
    // the last.
    EXPECT_EQ(pushed[0].projects.back(), added.project);

    auto again =
        reply_as<ServerMessage::ProjectAdded>(R"({"type":"add_project","id":5,"path":")" + repo.string() + R"(/./"})");
    EXPECT_EQ(again.project, added.project);
    const auto link = root_ / ("link" + std::to_string(i));
    std::filesystem::create_directory_symlink(repo, link);
    auto linked =
        reply_as<ServerMessage::ProjectAdded>(R"({"type":"add_project","id":5,"path":")" + link.string() + R"("})");
    EXPECT_EQ(linked.project, added.project) << "a link to the folder is the same project";
    // Covers both repeats above, the path written with /./ and the link: neither made a project,
    // so neither sent a list.
    EXPECT_TRUE(only<ServerMessage::Projects>(take_pushes()).empty());
  }
  auto listed = reply_as<ServerMessage::Projects>(R"({"type":"list_projects","id":6})");
  EXPECT_EQ(listed.projects.size(), std::size(cases));
  EXPECT_TRUE(std::ranges::is_sorted(listed.projects, {}, &protocol::Project::path)) << "listed by path";

  auto file = root_ / "gitconfig";
  EXPECT_EQ(failure(R"({"type":"add_project","id":7,"path":")" + file.string() + R"("})"),
            "not a directory on this host: " + file.string());
  EXPECT_EQ(failure(R"({"type":"add_project","id":8,"path":"relative/path"})"),
            "path must be absolute or start with ~/");

  // Removing a project also changes which threads are listed, so two lists follow, the projects
  // before the threads.
  expect_ok(R"({"type":"remove_project","id":9,"project_id":")" + listed.projects[0].id + R"("})");
  auto pushes = take_pushes();
  ASSERT_EQ(pushes.size(), 2U);
  EXPECT_EQ(std::get<ServerMessage::Projects>(pushes[0]).projects.size(), std::size(cases) - 1);
  EXPECT_TRUE(std::holds_alternative<ServerMessage::Threads>(pushes[1]));
  // The folder of a removed project makes a new project when added again.
  const auto removed = listed.projects[0];
  auto readded = reply_as<ServerMessage::ProjectAdded>(R"({"type":"add_project","id":11,"path":")" + removed.path +
                                                       R"("})");
  EXPECT_EQ(readded.project.path, removed.path);
  EXPECT_NE(readded.project.id, removed.id);
  auto relisted = only<ServerMessage::Projects>(take_pushes());
  ASSERT_EQ(relisted.size(), 1U);
  // The project removed was the first by path. Its new id doesn't affect the order, so it is back
  // in front.
  EXPECT_EQ(relisted[0].projects.front(), readded.project);
  // An id no project has is no failure: both lists go out all the same.
  expect_ok(R"({"type":"remove_project","id":10,"project_id":"unknown"})");
  EXPECT_EQ(take_pushes().size(), 2U);
}

// Once read, the list is answered from memory; every change empties it, so
// no answer made at once is older than the last change.
TEST_F(Lifecycle, TheProjectListAnsweredAtOnceFollowsEveryChange) {
  // Asks the memory directly, without the dispatcher, and gives nullopt when nothing is
  // remembered. The answer is put together around a list serialized earlier, so it must carry the
  // id of this request and match, byte for byte, what the serializer writes for the same message.
  auto at_once = [&](std::uint64_t id) -> std::optional<std::vector<protocol::Project>> {
    auto request = protocol::parse_client_message(fmt::format(R"({{"type":"list_projects","id":{}}})", id));
    auto pieces = answer_from_memory(*state, *request);
    if (!pieces) return std::nullopt;
    const std::string text = pieces->joined();
    auto reply = protocol::parse_server_message(text);
    EXPECT_TRUE(reply) << text;
    EXPECT_EQ(reply->reply_to(), id);
    EXPECT_EQ(text, protocol::serialize_server_message(*reply)) << "the text the serializer writes";
    return std::get<ServerMessage::Projects>(*reply).projects;
  };
  auto listed = [&] { return reply_as<ServerMessage::Projects>(R"({"type":"list_projects","id":1})").projects; };
  EXPECT_FALSE(at_once(1)) << "nothing is known before the first read";
  EXPECT_TRUE(listed().empty());
  // An empty list that has been read is an answer, unlike the nullopt before the first read.
  EXPECT_EQ(at_once(2), std::vector<protocol::Project>{});

  const std::string first = add_project(dir("first"));
  // The add emptied the memory and didn't refill it. Only the next list_projects does that, so
  // listed() comes before each later at_once that expects a list.
  EXPECT_FALSE(at_once(3));
  const auto one = listed();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, first);
  EXPECT_EQ(at_once(4), one);

  // No listed() in between: the answer still comes from the memory that the last read filled.
  add_project(dir("first"));
  EXPECT_EQ(at_once(5), one) << "adding a known folder changes nothing";

  add_project(dir("second \"ü\"\\"));  // a name the JSON must escape
  EXPECT_EQ(listed().size(), 2u);
  expect_ok(R"({"type":"remove_project","id":6,"project_id":")" + first + R"("})");
  EXPECT_FALSE(at_once(7));
  const auto left = listed();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].id, first);
  // The project left is the one with quotes, a backslash and a non-ASCII letter in its path, so
  // this also checks the escaping in the remembered text.
  EXPECT_EQ(at_once(8), left);
}

TEST_F(Lifecycle, ListDirsAnswersFoldersOnly) {
  git_repo("b-repo");
  dir("A");
  std::ofstream(root_ / "a-file") << "x";
  auto listed = reply_as<ServerMessage::Dirs>(R"({"type":"list_dirs","id":3,"path":")" + root_.string() + R"("})");
  // The plain file is left out and only the git repository carries true. The test doesn't make
  // bin; the sandbox root already holds it.
  EXPECT_EQ(listed.dirs, (std::vector<protocol::Dir>{{"A", false}, {"b-repo", true}, {"bin", false}}));
}

TEST_F(Lifecycle, CreateThreadInAWorkspaceWithAFirstMessage) {
  auto repo = git_repo("repo");
  auto project = add_project(repo);
  take_pushes();
  // The \n stands in a raw string, so it reaches the service as a JSON escape and the prompt has
  // two lines.
  auto made = create(project, R"(,"thread_id":")" + std::string(kThread) +
                                  R"(","workspace":true,"prompt":{"text":"Fix the build\nplease","model":"m1"})");
  const auto folder = workspace_of(kThread);
  EXPECT_EQ(made.id, kThread);
  EXPECT_EQ(made.cwd, folder.string());
  EXPECT_EQ(made.workspace, folder.string());
  // The name is the first line of the prompt, while the session further down takes both lines.
  EXPECT_EQ(made.name, "Fix the build");
  EXPECT_EQ(made.setup, std::nullopt);
  EXPECT_TRUE(made.running_since);
  // By the time the reply is out the starting mark is gone, so other requests on the thread are no
  // longer put off.
  EXPECT_FALSE(is_starting(*state, made.id));

  // While the workspace was being made the thread was listed as running,
  // in its project folder, with its set-up step.
  auto lists = only<ServerMessage::Threads>(take_pushes());
  // Only the first and the last list are fixed, the one sent during the set-up and the one after
  // it. How many come between is left open.
  ASSERT_GE(lists.size(), 2U);
  const auto& during = lists.front().threads.at(0);
  EXPECT_EQ(during.setup, protocol::SetupStep::workspace);
  EXPECT_EQ(during.cwd, repo.string());
  EXPECT_TRUE(during.running_since && during.prompted_at);
  EXPECT_EQ(lists.back().threads.at(0).setup, std::nullopt);

  EXPECT_EQ(git(folder, {"branch", "--show-current"}), "velmoran-0f3e9a27\n");
  auto s = session(made.id);
  ASSERT_TRUE(s);
  // The session must open in the workspace, not in the project folder the thread was listed with
  // at first.
  EXPECT_EQ(s->working_directory(), folder);
  EXPECT_EQ(taken(*s), std::vector<std::string>{"Fix the build\nplease"});
  // The log was empty when the thread moved, so it holds no notice.
  EXPECT_TRUE(entries(made.id).empty());
}

TEST_F(Lifecycle, CreationChecksIdsProjectsParentsAndNesting) {
  auto project = add_project(dir("plain"));
  auto top = create(project);
  EXPECT_TRUE(ids::is_lowercase_uuid(top.id));
  // Index 14 of a uuid is its version digit. Version 7 ids begin with the time, so a thread made
  // later sorts after an earlier one, as the next check expects.
  EXPECT_EQ(top.id[14], '7');
  EXPECT_GT(create(project).id, top.id);

  // The tools are set on the parent before the sub-agent exists, because the child gets its copy
  // of the list when it is created.
  with_db([&](storage::Store& s) {
    return storage::set_thread_tools(s, top.id, std::vector<std::string>{"bash", "read"});
  });
  auto sub = create(project, R"(,"parent":")" + top.id + R"(","report":"done","notify":"when_idle")");
  EXPECT_EQ(sub.parent_id, top.id);
  EXPECT_EQ(sub.cwd, top.cwd);
  EXPECT_EQ(with_db([&](storage::Store& s) { return storage::thread_tools(s, sub.id); }).value(),
            (std::vector<std::string>{"bash", "read"}));
  // The chain top, sub, subsub now has three levels, the most allowed, so a child of subsub is
  // refused below.
  auto subsub = create(project, R"(,"parent":")" + sub.id + "\"");

  const std::string create_in = R"({"type":"create_thread","id":3,"project_id":")" + project + "\"";
  EXPECT_EQ(failure(create_in + R"(,"parent":")" + subsub.id + "\"}"), "sub-agents can't nest deeper than 3 levels");
  EXPECT_EQ(failure(create_in + R"(,"parent":"0192f5c4-0000-7000-8000-000000000000"})"), "no such parent thread");
  // An id in capitals or without its dashes is refused, not rewritten into the accepted form.
  EXPECT_EQ(failure(create_in + R"(,"thread_id":"0192F5C4-7D1E-7ABC-8DEF-01230F3E9A27"})"),
            "not a lowercase uuid: 0192F5C4-7D1E-7ABC-8DEF-01230F3E9A27");
  EXPECT_EQ(failure(create_in + R"(,"thread_id":"0192f5c47d1e7abc8def01230f3e9a27"})"),
            "not a lowercase uuid: 0192f5c47d1e7abc8def01230f3e9a27");
  EXPECT_EQ(failure(R"({"type":"create_thread","id":3,"project_id":"nope"})"), "no such project");
}

// The folder is a valid project but no repository, so the request passes the early checks and
// fails only when the workspace is made, after the thread has been listed.
TEST_F(Lifecycle, AFailingWorkspacePurgesTheHalfMadeThread) {
  auto plain = dir("plain");
  auto project = add_project(plain);
  take_pushes();
  EXPECT_EQ(failure(R"({"type":"create_thread","id":3,"project_id":")" + project + R"(","thread_id":")" +
                    std::string(kThread) + R"(","workspace":true,"prompt":{"text":"go","model":"m1"}})"),
            plain.string() + " is not a git or jj repository");
  // The failed creation has to be undone in three places: the stored thread, the starting mark and
  // the running mark.
  EXPECT_FALSE(listed(std::string(kThread)));
  EXPECT_FALSE(is_starting(*state, std::string(kThread)));
  EXPECT_FALSE(state->live.running_since(std::string(kThread)));
  auto lists = only<ServerMessage::Threads>(take_pushes());
  ASSERT_GE(lists.size(), 2U);
  // Clients saw the thread in the first list, so a last list without it has to follow.
  EXPECT_EQ(lists.front().threads.size(), 1U);
  EXPECT_TRUE(lists.back().threads.empty());
}

// A sub-agent works where its parent works, unless it gets a workspace of
// its own: that one is made from the project, not from the parent's folder.
TEST_F(Lifecycle, ASubAgentWorksInItsParentsFolderOrInAWorkspaceOfItsOwn) {
  auto repo = git_repo("repo");
  auto project = add_project(repo);
  auto parent = create(project, R"(,"thread_id":")" + std::string(kThread) + R"(","workspace":true)");
  ASSERT_EQ(parent.cwd, workspace_of(kThread).string());

  auto beside = create(project, R"(,"parent":")" + parent.id + "\"");
  EXPECT_EQ(beside.cwd, parent.cwd);
  // The sub-agent works inside its parent's workspace but isn't recorded as having one. The
  // workspace field is set just on the thread the workspace was made for.
  EXPECT_EQ(beside.workspace, std::nullopt);

  // Shares all but the last eight characters with kThread, so folder and branch differ only by
  // that suffix, aabbccdd.
  constexpr std::string_view kOwn = "0192f5c4-7d1e-7abc-8def-0123aabbccdd";
  auto own = create(project, R"(,"parent":")" + parent.id + R"(","thread_id":")" + std::string(kOwn) +
                                 R"(","workspace":true)");
  EXPECT_EQ(own.parent_id, parent.id);
  EXPECT_EQ(own.cwd, workspace_of(kOwn).string());
  EXPECT_EQ(own.workspace, workspace_of(kOwn).string());
  EXPECT_EQ(git(workspace_of(kOwn), {"branch", "--show-current"}), "velmoran-aabbccdd\n");
}

// A first message the session refuses undoes the creation: the thread was
// listed as running, and nothing of it may stay behind.
TEST_F(Lifecycle, AFirstMessageThatIsRefusedPurgesTheNewThread) {
  auto project = add_project(dir("plain"));
  take_pushes();
  // The prompt names no model. No workspace is asked for either, so the refusal comes from handing
  // over the message and not from an earlier step.
  EXPECT_EQ(failure(R"({"type":"create_thread","id":3,"project_id":")" + project + R"(","thread_id":")" +
                    std::string(kThread) + R"(","prompt":{"text":"go"}})"),
            "no model picked");
  EXPECT_FALSE(listed(std::string(kThread)));
  EXPECT_FALSE(is_starting(*state, std::string(kThread)));
  EXPECT_FALSE(state->live.running_since(std::string(kThread)));
  // The session was opened to take the message, so it has to go along with the thread.
  EXPECT_FALSE(session(std::string(kThread)));
  auto lists = only<ServerMessage::Threads>(take_pushes());
  ASSERT_GE(lists.size(), 2U);
  EXPECT_TRUE(lists.front().threads.at(0).running_since) << "listed as running before the message was handed over";
  EXPECT_TRUE(lists.back().threads.empty());
}

TEST_F(Lifecycle, MovingInAndOutLeavesNoticesAndDetachKeepsFolderAndBranch) {
  auto repo = git_repo("repo");
  auto project = add_project(repo);
  auto thread = create(project, R"(,"thread_id":")" + std::string(kThread) + "\"").id;
  // A move writes its notice only into a log that has entries, so one is stored first.
  with_db([&](storage::Store& s) {
    return storage::append_entry(s, thread, entry("e1", std::nullopt, user_text("hi")), 10);
  });
  take_pushes();
  const auto folder = workspace_of(kThread);

  expect_ok(R"({"type":"move_to_workspace","id":3,"thread_id":")" + thread + "\"}");
  EXPECT_EQ(listed(thread)->workspace, folder.string());
  auto log = entries(thread);
  ASSERT_EQ(log.size(), 2U);
  EXPECT_EQ(info_text(log[1]), "Working directory is now " + folder.string() + ", an isolated git worktree of " +
                                   repo.string() + "; use paths under it from now on.");
  // The notice continues the log: its parent is the entry that was last before the move.
  EXPECT_EQ(log[1].parent_id, "e1");
  EXPECT_EQ(log[1].id.size(), 16U);
  auto pushed = only<ServerMessage::Entry>(take_pushes());
  ASSERT_EQ(pushed.size(), 1U);
  // Clients get the same entry that was stored, with its id and parent, so they can append it
  // without reading the log again.
  EXPECT_EQ(pushed[0].entry, log[1]);

  // The file makes the project's working copy dirty, which stops a thread without a workspace from
  // getting one.
  std::ofstream(repo / "uncommitted") << "x";
  auto other = create(project).id;
  EXPECT_EQ(failure(R"({"type":"move_to_workspace","id":4,"thread_id":")" + other + "\"}"),
            "the working copy has uncommitted changes; commit them first");
  // The copy is still dirty, yet the answer is now about the running thread, so that check comes
  // first. It also comes before the check for a workspace, which this thread doesn't have when its
  // removal is refused below.
  state->live.mark_running(other);
  EXPECT_EQ(failure(R"({"type":"move_to_workspace","id":4,"thread_id":")" + other + "\"}"), "the thread is running");
  EXPECT_EQ(failure(R"({"type":"remove_workspace","id":4,"detach":false,"thread_id":")" + other + "\"}"),
            "the thread is running");

  // Detaching works although the project folder is dirty. It changes only where the thread works
  // and leaves the folder and the branch for the checks below.
  expect_ok(R"({"type":"remove_workspace","id":5,"thread_id":")" + thread + R"(","detach":true})");
  auto back = listed(thread);
  EXPECT_EQ(back->cwd, repo.string());
  EXPECT_EQ(back->workspace, std::nullopt);
  EXPECT_EQ(info_text(entries(thread).back()),
            "Working directory is now " + repo.string() + " again; use paths under it from now on.");
  EXPECT_TRUE(fs::exists(folder / "README"));
  EXPECT_TRUE(vcs::run_vcs("git", repo, {"rev-parse", "--verify", "--quiet", "refs/heads/velmoran-0f3e9a27"}));
  // Without this the next move would be refused for the uncommitted file and never get to the
  // folder left on disk.
  fs::remove(repo / "uncommitted");
  EXPECT_EQ(failure(R"({"type":"move_to_workspace","id":6,"thread_id":")" + thread + "\"}"),
            folder.string() + " already exists (a workspace kept on disk?); remove it first");
  EXPECT_EQ(failure(R"({"type":"remove_workspace","id":7,"detach":false,"thread_id":")" + thread + "\"}"),
            "the thread has no workspace");
}

TEST_F(Lifecycle, AJjProjectGetsAJjWorkspace) {
  use_fake_jj();
  auto repo = jj_repo("repo");
  auto thread = create(add_project(repo), R"(,"thread_id":")" + std::string(kThread) + "\"").id;
  with_db([&](storage::Store& s) {
    return storage::append_entry(s, thread, entry("e1", std::nullopt, user_text("hi")), 10);
  });
  const auto folder = workspace_of(kThread);

  // The base comes with spaces around it, and the recorded call below must show plain main after
  // -r.
  expect_ok(R"({"type":"move_to_workspace","id":3,"thread_id":")" + thread + R"(","base":" main "})");
  EXPECT_EQ(info_text(entries(thread).back()), "Working directory is now " + folder.string() +
                                                   ", an isolated jj workspace of " + repo.string() +
                                                   "; use paths under it from now on.");
  expect_ok(R"({"type":"remove_workspace","id":4,"thread_id":")" + thread + R"(","detach":false})");
  EXPECT_FALSE(fs::exists(folder));
  auto calls = jj_calls();
  // A recorded call is its arguments joined by tabs, so this line fixes their order as well as
  // their values.
  EXPECT_NE(std::ranges::find(calls, "workspace\tadd\t--name\tvelmoran-0f3e9a27\t-r\tmain\t" + folder.string()),
            calls.end());
  // With detach false the folder is removed and jj also forgets the workspace. Forgetting is the
  // last jj call made.
  EXPECT_EQ(calls.back(), "workspace\tforget\tvelmoran-0f3e9a27");
}

TEST_F(Lifecycle, AWorkspaceDeletedByHandIsMissingAfterOneSweepAndCanBeMadeAgain) {
  auto repo = git_repo("repo");
  auto thread = create(add_project(repo), R"(,"thread_id":")" + std::string(kThread) + R"(","workspace":true)").id;
  const auto folder = workspace_of(kThread);
  // A sweep that finds the folder in place must not set the mark.
  ASSERT_TRUE(sweep_workspaces(*state));
  EXPECT_FALSE(listed(thread)->workspace_missing);

  fs::remove_all(folder);
  {
    // The capture spans both sweeps, so the count of 1 shows that the second one logged nothing
    // new.
    log::Capture capture;
    ASSERT_TRUE(sweep_workspaces(*state));
    EXPECT_TRUE(listed(thread)->workspace_missing);
    ASSERT_TRUE(sweep_workspaces(*state));
    EXPECT_TRUE(listed(thread)->workspace_missing);
    EXPECT_EQ(std::ranges::count(capture.messages(), std::string("workspace missing")), 1)
        << "a workspace that stays missing is told of once";
  }

  // A recorded workspace is made again without the dirty check.
  std::ofstream(repo / "uncommitted") << "x";
  expect_ok(R"({"type":"move_to_workspace","id":3,"thread_id":")" + thread + "\"}");
  // The move itself clears the mark; no sweep runs in between.
  EXPECT_FALSE(listed(thread)->workspace_missing);
  EXPECT_EQ(git(folder, {"branch", "--show-current"}), "velmoran-0f3e9a27\n");
  EXPECT_TRUE(entries(thread).empty()) << "a thread with no entries is moved without a notice";
}

// The sweep checks the workspace while the thread leaves it: what it found
// is stale and must not mark the thread.
TEST_F(Lifecycle, ASweepThatRacedAMoveDropsItsResult) {
  use_fake_jj();
  auto repo = jj_repo("repo");
  auto thread = create(add_project(repo), R"(,"thread_id":")" + std::string(kThread) + R"(","workspace":true)").id;
  const auto folder = workspace_of(kThread);
  // The first mark makes the check of this workspace fail, the second holds that check until its
  // file is removed. Together they keep the sweep waiting with a bad result on its way.
  mark(folder, "broken", "Error: the working copy is gone\n");
  mark(folder, "hold");

  std::optional<Result<void>> swept;
  // The sweep runs on its own thread because it blocks while held, and the main thread has to move
  // the workspace in the meantime. It writes to swept, which is read only after the join.
  auto sweeper = velmoran::threads::start_joinable("sweeper", [&] { swept = sweep_workspaces(*state); });
  ASSERT_TRUE(sweeper) << sweeper.error().full();
  // The held file appears once the check has begun. Detaching before that would let the sweep read
  // the thread as already moved, and there would be no race to test.
  const bool held = velmoran::time::poll_until([&] { return fs::exists(folder / ".jj" / "held"); },
                                               std::chrono::minutes(2), std::chrono::milliseconds(20));
  if (held) expect_ok(R"({"type":"remove_workspace","id":3,"thread_id":")" + thread + R"(","detach":true})");
  // Must come before the join, or the sweep would wait for the file forever. The check of held
  // comes after the join because a failed ASSERT leaves the test at once, with the sweep still
  // using its locals.
  fs::remove(folder / ".jj" / "hold");
  sweeper->join();
  ASSERT_TRUE(held) << "the sweep never checked the workspace";
  ASSERT_TRUE(swept && *swept);
  EXPECT_FALSE(listed(thread)->workspace_missing);
  EXPECT_FALSE(listed(thread)->workspace);

  // Left on disk and broken, the folder is no longer the thread's concern.
  ASSERT_TRUE(sweep_workspaces(*state));
  EXPECT_FALSE(listed(thread)->workspace_missing);
}

TEST_F(Lifecycle, DeleteThreadRemovesItsWorktreeAndJobsFolder) {
  auto repo = git_repo("repo");
  auto thread = create(add_project(repo), R"(,"thread_id":")" + std::string(kThread) + R"(","workspace":true)").id;
  const auto folder = workspace_of(kThread);
  // Made by hand, since no job runs here. The folder is named after the thread, which is how the
  // deletion finds it.
  fs::create_directories(dir_ / "jobs" / thread);
  std::ofstream(dir_ / "jobs" / thread / "job-1.log") << "output";
  ASSERT_TRUE(fs::exists(folder));

  expect_ok(R"({"type":"delete_thread","id":3,"thread_id":")" + thread + "\"}");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(dir_ / "jobs" / thread));
  EXPECT_FALSE(listed(thread));
  // Git keeps its own record of worktrees, so removing the folder alone would leave the path in
  // this list.
  EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find(folder.string()), std::string::npos);
  EXPECT_EQ(failure(R"({"type":"delete_thread","id":4,"thread_id":")" + thread + "\"}"), "no such thread");

  {
    // Sets the mark by hand, under the lock that guards it. No such thread is stored, yet the
    // answer is that it is still starting, so this check comes before the lookup.
    std::lock_guard lock(state->starting.mutex);
    state->starting.value["t-starting"] = true;
  }
  EXPECT_EQ(failure(R"({"type":"delete_thread","id":5,"thread_id":"t-starting"})"),
            "the thread is still starting; try again in a moment");
}

TEST_F(Lifecycle, DeletingAParentKeepsItsSubThreadsAndAnUnknownIdChangesNothing) {
  add_thread("parent");
  add_thread("child", "parent");
  take_pushes();
  expect_ok(R"({"type":"delete_thread","id":3,"thread_id":"parent"})");
  EXPECT_FALSE(listed("parent"));
  ASSERT_TRUE(listed("child"));
  // The child keeps the id of its deleted parent, so a parent_id may name a thread that no longer
  // exists.
  EXPECT_EQ(listed("child")->parent_id, "parent");
  EXPECT_EQ(only<ServerMessage::Threads>(take_pushes()).size(), 1u);

  // An unknown id must leave no trace: nothing is logged and no list is sent.
  log::Capture capture;
  EXPECT_EQ(failure(R"({"type":"delete_thread","id":4,"thread_id":"nope"})"), "no such thread");
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(take_pushes().empty());
}

TEST_F(Lifecycle, ASweepThatCannotReadTheThreadsSaysSo) {
  add_thread("t1");
  // Takes away a table that reading the threads needs, so the sweep fails before it looks at any
  // folder. The failure has to reach the caller and name the sweep.
  with_db([](storage::Store& s) { return s.db.execute("ALTER TABLE asks RENAME TO asks_gone").has_value(); });
  auto swept = sweep_workspaces(*state);
  ASSERT_FALSE(swept);
  EXPECT_TRUE(swept.error().message.starts_with("sweep workspaces")) << swept.error().full();
}

TEST_F(Lifecycle, ArchivingRefusesATreeThatStillWorks) {
  add_thread("parent");
  add_thread("child", "parent");
  // The first count of Jobs blocks archiving and the second doesn't: {1, 0} on the child refuses
  // the parent, {0, 2} further down lets it through.
  state->live.set_jobs("child", {1, 0});
  EXPECT_EQ(failure(R"({"type":"archive_thread","id":3,"thread_id":"parent","archived":true})"),
            "the thread or one of its sub-agents is still working; archive it once they are done");
  EXPECT_FALSE(listed("parent")->archived);

  state->live.set_jobs("child", {0, 2});
  state->live.set_nix_shell("parent", true);
  expect_ok(R"({"type":"archive_thread","id":4,"thread_id":"parent","archived":true})");
  EXPECT_TRUE(listed("parent")->archived);
  // Only the thread named in the request gets the flag, although the whole tree is checked and
  // unloaded.
  EXPECT_FALSE(listed("child")->archived);
  // Every thread of the tree loses its session and its live marks, the idle
  // parent as much as the child that left jobs running.
  EXPECT_EQ(state->live.jobs("child"), (LiveRegistry::Jobs{}));
  EXPECT_FALSE(state->live.nix_shell("parent"));

  // The check for work applies to archiving alone, so a running thread can be brought back.
  state->live.mark_running("parent");
  expect_ok(R"({"type":"archive_thread","id":5,"thread_id":"parent","archived":false})");
  EXPECT_FALSE(listed("parent")->archived);
  EXPECT_EQ(failure(R"({"type":"archive_thread","id":6,"thread_id":"nope","archived":false})"), "no such thread");
}

TEST_F(Lifecycle, ForkAnswersThreadCreatedAndBroadcasts) {
  add_thread("source");
  with_db([&](storage::Store& s) {
    EXPECT_TRUE(storage::append_entry(s, "source", entry("e1", std::nullopt, user_text("one")), 10));
    return storage::append_entry(s, "source", entry("e2", "e1", user_text("two")), 11);
  });
  take_pushes();
  auto forked = reply_as<ServerMessage::ThreadCreated>(
      R"({"type":"fork_thread","id":3,"thread_id":"source","entry_id":"e1","fork_id":")" + std::string(kThread) +
      R"("})");
  EXPECT_EQ(forked.thread.id, kThread);
  // The fork ends with the entry named, so from e1 and e2 it takes just e1.
  EXPECT_EQ(forked.thread.entry_count, 1U);
  auto lists = only<ServerMessage::Threads>(take_pushes());
  ASSERT_EQ(lists.size(), 1U);
  EXPECT_EQ(lists[0].threads.size(), 2U);
  EXPECT_EQ(failure(R"({"type":"fork_thread","id":4,"thread_id":"source","entry_id":"nope"})"),
            "no such entry in the thread");
}

TEST_F(Lifecycle, VcsStatusAnswersForThePathAsGiven) {
  auto repo = git_repo("repo");
  git(repo, {"tag", "v1"});
  // With a detached head no current branch is reported, while the names still list the branch main
  // and the tag v1.
  git(repo, {"checkout", "-q", "--detach"});
  auto status = reply_as<ServerMessage::VcsStatus>(R"({"type":"vcs_status","id":3,"path":")" + repo.string() + R"("})");
  EXPECT_EQ(status,
            (ServerMessage::VcsStatus{3, repo.string(), protocol::Vcs::git, false, std::nullopt, {"main", "v1"}}));
  // A folder that doesn't exist is answered like one without version control, not with a failure.
  auto none = reply_as<ServerMessage::VcsStatus>(R"({"type":"vcs_status","id":4,"path":"/no/such/folder"})");
  EXPECT_EQ(none, (ServerMessage::VcsStatus{4, "/no/such/folder", std::nullopt, false, std::nullopt, {}}));
}

}  // namespace
}  // namespace velmoran::service::testing
