#include <gtest/gtest.h>

#include <fstream>

#include "service/vcs/origin.hpp"
#include "service/vcs/repo.hpp"
#include "service/vcs/runner.hpp"
#include "service/vcs/vcs_test_support.hpp"

namespace velmoran::service::vcs {
namespace {

namespace fs = std::filesystem;
using testing::VcsTest;
using Strings = std::vector<std::string>;
// The last 8 characters, 0f3e9a27, make the workspace name velmoran-0f3e9a27 expected below.
constexpr std::string_view kThread = "0192f5c4-7d1e-7abc-8def-01230f3e9a27";

TEST_F(VcsTest, RunnerReportsFailuresWithTheCommandLineAndKeepsOutputAsIs) {
  auto repo = git_repo("repo");
  auto failed = run_vcs("git", repo, {"rev-parse", "--verify", "no-such-rev"});
  ASSERT_FALSE(failed);
  // The newline git prints after its message is gone, since standard error is trimmed.
  EXPECT_EQ(failed.error().full(), "git rev-parse --verify no-such-rev: fatal: Needed a single revision");

  auto missing = run_vcs("velmoran-no-such-program", repo, {"x"});
  ASSERT_FALSE(missing);
  // The message names only the program; the system's reason is kept in causes, whose wording
  // differs between systems and isn't compared.
  EXPECT_EQ(missing.error().message, "run velmoran-no-such-program");
  EXPECT_FALSE(missing.error().causes.empty());

  // Untrimmed, and bytes that are not UTF-8 become U+FFFD.
  auto out = run_vcs("printf", repo, {"  a\\377b\n"});
  ASSERT_TRUE(out);
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xBD escape.
  EXPECT_EQ(*out,
            "  a\xEF\xBF\xBD"
            "b\n");
}

TEST(Origin, NormalisedAlikeFromEveryForm) {
  struct Case {
    std::string_view address, expected;
  };
  // Only the host is lowered, also beyond ASCII, while the path keeps its case. A port stays, a
  // final slash and newline go, and just one ".git" is dropped, so "X.git.git" becomes "X.git". A
  // local path has no host and keeps its capitals.
  const Case cases[] = {
      {"git@GitHub.COM:Team/Repo.git", "github.com/Team/Repo"},
      {"https://user@GitHub.com/Team/Repo.git/\n", "github.com/Team/Repo"},
      {"ssh://git@Example.ORG:2222/a/B", "example.org:2222/a/B"},
      {"HOST.Example", "host.example"},
      {"/srv/Repos/Thing.git", "/srv/Repos/Thing"},
      {"https://ÉCOLE.example/X.git.git", "école.example/X.git"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_origin(c.address), c.expected) << c.address;
}

TEST_F(VcsTest, ProjectOriginReadsTheRemoteOrGivesNone) {
  auto repo = git_repo("repo");
  EXPECT_EQ(project_origin(repo), std::nullopt);
  git(repo, {"remote", "add", "origin", "git@Forge.Example:Team/Repo.git"});
  EXPECT_EQ(project_origin(repo), "forge.example/Team/Repo");
  // git searches parent folders, so this needs a temporary root that isn't itself inside a
  // repository.
  EXPECT_EQ(project_origin(dir("plain")), std::nullopt);
  EXPECT_EQ(project_origin(root_ / "missing"), std::nullopt);
}

TEST_F(VcsTest, GitStatusKindDirtyBranchAndRefs) {
  auto repo = git_repo("repo");
  git(repo, {"tag", "v1"});
  git(repo, {"branch", "feature"});
  // git sorts by full ref name, so refs/heads/feature and refs/heads/main come before
  // refs/tags/v1.
  EXPECT_EQ(read_status(repo), (Status{Vcs::git, false, "main", {"feature", "main", "v1"}}));

  // An untracked file is enough to make the copy dirty.
  std::ofstream(repo / "new.txt") << "x";
  EXPECT_TRUE(read_status(repo).dirty);

  // A detached HEAD loses only the branch; the kind and refs are still reported.
  git(repo, {"checkout", "-q", "--detach", "HEAD"});
  auto detached = read_status(repo);
  EXPECT_EQ(detached.vcs, Vcs::git);
  EXPECT_EQ(detached.branch, std::nullopt);
  EXPECT_EQ(detached.refs, (Strings{"feature", "main", "v1"}));

  // The third path is a regular file written by the fixture's set-up, which repo_kind turns away
  // because it is not a directory.
  for (const auto& none : {dir("plain"), root_ / "missing", root_ / "gitconfig"}) {
    EXPECT_EQ(read_status(none), Status{}) << none;
  }
}

TEST_F(VcsTest, JjStatusAndColocatedRepositoriesCountAsJj) {
  use_fake_jj();
  auto repo = jj_repo("repo");
  EXPECT_EQ(read_status(repo), (Status{Vcs::jj, false, "kqxmtwyz", {"main", "feature/x"}}));
  mark(repo, "dirty");
  EXPECT_TRUE(read_status(repo).dirty);

  auto colocated = git_repo("colocated");
  // The folder now holds both .git and .jj, and jj has to win.
  fs::create_directories(colocated / ".jj");
  EXPECT_EQ(repo_kind(colocated), Vcs::jj);
  // The log records jj calls only; this shows that the answer came from asking jj for its root.
  EXPECT_EQ(jj_calls().back(), "root\t--ignore-working-copy");
}

TEST_F(VcsTest, StaleJjWorkingCopyIsRepairedOnceThenRetried) {
  use_fake_jj();
  auto repo = jj_repo("repo");
  mark(repo, "stale");
  EXPECT_EQ(read_status(repo).branch, "kqxmtwyz");
  auto calls = jj_calls();
  // read_status goes on to ask for the dirty flag, branch and refs, so the count is only a lower
  // bound that makes the indexing below valid.
  ASSERT_GE(calls.size(), 3U);
  // The first command finds the copy stale, the repair runs, and the same command is repeated with
  // the same arguments.
  EXPECT_EQ(calls[0], "root\t--ignore-working-copy");
  EXPECT_EQ(calls[1], "workspace\tupdate-stale");
  EXPECT_EQ(calls[2], "root\t--ignore-working-copy");

  // When the retry fails too, its own error comes back.
  mark(repo, "stale");
  mark(repo, "after-repair", "Error: the repository is damaged");
  auto out = jj_command(repo, {"log", "-r", "@", "--no-graph", "-T", "''"});
  ASSERT_FALSE(out);
  // The quotes around the empty template appear in the message because no shell removes them.
  EXPECT_EQ(out.error().full(), "jj log -r @ --no-graph -T '': Error: the repository is damaged");
}

TEST_F(VcsTest, GitWorkspaceOnItsOwnBranchKeepsTheBranchWhenRemoved) {
  auto repo = git_repo("repo");
  auto head = git(repo, {"rev-parse", "HEAD"});
  auto folder = root_ / "data" / "workspaces" / workspace_name(kThread);
  EXPECT_EQ(folder.filename(), "velmoran-0f3e9a27");

  // The parents data/workspaces don't exist yet; create_workspace has to make them.
  ASSERT_TRUE(create_workspace(Vcs::git, repo, folder, kThread, std::nullopt));
  EXPECT_TRUE(workspace_healthy(folder));
  EXPECT_EQ(git(folder, {"branch", "--show-current"}), "velmoran-0f3e9a27\n");
  EXPECT_EQ(git(folder, {"rev-parse", "HEAD"}), head);

  auto again = create_workspace(Vcs::git, repo, folder, kThread, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, folder.string() + " already exists (a workspace kept on disk?); remove it first");

  ASSERT_TRUE(remove_workspace_files(Vcs::git, repo, folder, kThread));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(workspace_healthy(folder));
  // Two leading spaces mark a branch that is checked out nowhere; git would print "+ " if a linked
  // worktree still held it.
  EXPECT_EQ(git(repo, {"branch", "--list", "velmoran-0f3e9a27"}), "  velmoran-0f3e9a27\n");

  // The branch outlives the workspace and is checked out again as it is.
  ASSERT_TRUE(create_workspace(Vcs::git, repo, folder, kThread, "no-such-base"));
  // The unknown base does no harm here: the branch exists, so the base is never passed to git.
  EXPECT_EQ(git(folder, {"branch", "--show-current"}), "velmoran-0f3e9a27\n");
}

TEST_F(VcsTest, GitWorkspaceBaseIsTrimmedAndNeverAnOption) {
  auto repo = git_repo("repo");
  // The branch is made before the second commit, so side and main differ and the checks below can
  // tell which base was used.
  git(repo, {"branch", "side"});
  std::ofstream(repo / "more") << "x";
  git(repo, {"add", "more"});
  git(repo, {"commit", "-q", "-m", "second"});

  auto folder = root_ / "ws" / "a";
  ASSERT_TRUE(create_workspace(Vcs::git, repo, folder, "thread-a", "  side \n"));
  EXPECT_EQ(git(folder, {"rev-parse", "HEAD"}), git(repo, {"rev-parse", "side"}));
  auto blank = root_ / "ws" / "b";
  // A blank base means HEAD, which is the second commit on main.
  ASSERT_TRUE(create_workspace(Vcs::git, repo, blank, "thread-b", "   "));
  EXPECT_EQ(git(blank, {"rev-parse", "HEAD"}), git(repo, {"rev-parse", "main"}));

  auto refused_folder = root_ / "refused" / "c";
  auto refused = create_workspace(Vcs::git, repo, refused_folder, "thread-c", " --orphan");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a base can't begin with \"-\"; name a branch, tag or commit: --orphan");
  // Even the parent folder is absent, which proves that the base is refused before any directory
  // is made.
  EXPECT_FALSE(fs::exists(refused_folder.parent_path()));
  EXPECT_EQ(git(repo, {"branch", "--list", "velmoran-thread-c"}), "");

  auto bad = create_workspace(Vcs::git, repo, root_ / "ws" / "d", "thread-d", "no-such-base");
  ASSERT_FALSE(bad);
  // An unknown revision gets past the dash check and fails in git itself. Only the start is
  // compared, as a path and git's own wording follow.
  EXPECT_TRUE(bad.error().message.starts_with("git worktree add -b velmoran-thread-d --end-of-options "))
      << bad.error().message;
}

TEST_F(VcsTest, JjWorkspaceCommandsAndCleanupOfAFailedAdd) {
  use_fake_jj();
  auto repo = jj_repo("repo");
  auto folder = root_ / "ws" / "velmoran-0f3e9a27";
  auto made = create_workspace(Vcs::jj, repo, folder, kThread, std::nullopt);
  ASSERT_TRUE(made) << made.error().full();
  EXPECT_TRUE(workspace_healthy(folder));
  // The old name is forgotten before the add, and an absent base becomes @-. The last call comes
  // from workspace_healthy; the git prune leaves no trace in this log.
  EXPECT_EQ(jj_calls(), (Strings{"workspace\tforget\tvelmoran-0f3e9a27",
                                 "workspace\tadd\t--name\tvelmoran-0f3e9a27\t-r\t@-\t" + folder.string(),
                                 "log\t--ignore-working-copy\t-r\t@\t--no-graph\t-T\t''"}));

  ASSERT_TRUE(remove_workspace_files(Vcs::jj, repo, folder, kThread));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(jj_calls().back(), "workspace\tforget\tvelmoran-0f3e9a27");

  auto failed = create_workspace(Vcs::jj, repo, folder, kThread, "missing-rev");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "jj workspace add --name velmoran-0f3e9a27 -r missing-rev " + folder.string() +
                                       ": Error: Revision \"missing-rev\" doesn't exist");
  // A failed add must leave no folder, or the next attempt would be refused as already existing.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(VcsTest, RealJjWhereOneIsInstalled) {
  // A jj that can't start and one that exits with an error both skip the test.
  if (!run_vcs("jj", root_, {"--version"})) GTEST_SKIP() << "no jj on PATH";
  ::setenv("JJ_USER", "Test", 1);
  ::setenv("JJ_EMAIL", "test@example.invalid", 1);
  auto repo = dir("repo");
  auto made = run_vcs("jj", repo, {"git", "init"});
  ASSERT_TRUE(made) << made.error().full();
  // The working-copy commit of a new jj repository is empty, so it counts as clean.
  auto clean = read_status(repo);
  EXPECT_EQ(clean.vcs, Vcs::jj);
  EXPECT_FALSE(clean.dirty);
  EXPECT_TRUE(clean.branch);
  std::ofstream(repo / "a") << "x";
  // No jj command runs between the write and this check, so the status call itself has to snapshot
  // the new file.
  EXPECT_TRUE(read_status(repo).dirty);

  auto folder = root_ / "ws" / workspace_name(kThread);
  // The default base @- is the root commit here, so the workspace doesn't contain the file written
  // above.
  auto added = create_workspace(Vcs::jj, repo, folder, kThread, std::nullopt);
  ASSERT_TRUE(added) << added.error().full();
  EXPECT_TRUE(workspace_healthy(folder));
  ASSERT_TRUE(remove_workspace_files(Vcs::jj, repo, folder, kThread));
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace velmoran::service::vcs
