/*
 * Finds out what a folder's repository looks like, and makes or removes a thread's workspace, by
 * running git or jj and reading what they print. The kind found by repo_kind decides which program
 * and arguments the other functions use. Creating and removing a workspace meet only through the
 * name derived from the thread id and through the folder, so both calls need the same id and path.
 * No state is kept in memory between calls; it lives on disk and in the repository.
 */
#include "service/vcs/repo.hpp"

#include <system_error>

#include "base/text.hpp"
#include "service/vcs/runner.hpp"

namespace velmoran::service::vcs {

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps this from throwing; a path that can't be examined reads as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Result<void> system_failure(const std::error_code& ec) { return fail(ec.message()); }

Result<void> remove_tree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return system_failure(ec);
  return {};
}

// Drops git's records of worktrees whose folders are gone; a leftover record would make "git
// worktree add" refuse the same path. It runs for jj repositories too, where git may find nothing,
// so the outcome is ignored.
void prune_worktrees(const fs::path& root) { (void)run_vcs("git", root, {"worktree", "prune"}); }

Result<std::string> chosen_base(Vcs kind, const std::optional<std::string>& base) {
  // Trimming comes before both checks: "   " falls back to the default like an absent base, and "
  // --orphan" is still caught as an option.
  std::string chosen(base ? text::trim(*base) : std::string_view{});
  if (chosen.empty()) chosen = kind == Vcs::git ? "HEAD" : "@-";
  // A revision is never an option: git and jj must not read it as one.
  if (chosen.starts_with('-')) {
    return fail("a base can't begin with \"-\"; name a branch, tag or commit: " + chosen);
  }
  return chosen;
}

std::optional<std::string> vcs_status_command(Vcs kind, const fs::path& folder) {
  auto out = kind == Vcs::jj ? jj_command(folder, {"log", "-r", "@", "--no-graph", "-T", "change_id.short()"})
                             : run_vcs("git", folder, {"branch", "--show-current"});
  if (!out) return std::nullopt;
  std::string text(text::trim(*out));
  // On a detached HEAD git succeeds but prints nothing, which becomes no branch.
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<std::string> list_refs(Vcs kind, const fs::path& folder) {
  auto out = kind == Vcs::jj
                 ? jj_command(folder, {"bookmark", "list", "--ignore-working-copy", "-T", R"(name ++ "\n")"})
                 : run_vcs("git", folder, {"for-each-ref", "--format=%(refname:short)", "refs/heads", "refs/tags"});
  std::vector<std::string> refs;
  if (!out) return refs;
  std::string_view rest = *out;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    // On a last line without a newline, end is npos and substr takes the rest. "main\nv1\n" gives
    // two names and leaves rest empty.
    auto piece = text::trim(rest.substr(0, end));
    if (!piece.empty()) refs.emplace_back(piece);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return refs;
}

}  // namespace

std::optional<Vcs> repo_kind(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  // jj is asked first because git would also answer in a colocated repository. If jj can't be
  // started, that is a failure like any other and git gets its turn.
  if (jj_command(folder, {"root", "--ignore-working-copy"})) return Vcs::jj;
  if (run_vcs("git", folder, {"rev-parse", "--show-toplevel"})) return Vcs::git;
  return std::nullopt;
}

Result<bool> working_copy_dirty(Vcs kind, const fs::path& folder) {
  if (kind == Vcs::jj) {
    auto out = jj_command(folder, {"log", "-r", "@", "--no-graph", "-T", "empty"});
    if (!out) return std::unexpected(std::move(out.error()));
    // Without --ignore-working-copy jj snapshots the folder first, so files just written count.
    // Any answer but "true" means dirty.
    return text::trim(*out) != "true";
  }
  auto out = run_vcs("git", folder, {"status", "--porcelain"});
  if (!out) return std::unexpected(std::move(out.error()));
  return !text::trim(*out).empty();
}

bool workspace_healthy(const fs::path& folder) {
  std::error_code ec;
  // The marker is looked for in the folder itself, since both programs also search parent folders
  // and would answer for an enclosing repository.
  if (fs::is_directory(folder / ".jj", ec)) {
    return run_vcs("jj", folder, {"log", "--ignore-working-copy", "-r", "@", "--no-graph", "-T", "''"}).has_value();
  }
  // In a linked worktree .git is a file, not a directory, so mere existence is tested.
  if (fs::exists(fs::symlink_status(folder / ".git", ec))) {
    return run_vcs("git", folder, {"rev-parse", "--git-dir"}).has_value();
  }
  return false;
}

void refresh_workspace(const fs::path& folder) {
  (void)jj_command(folder, {"log", "-r", "@", "--no-graph", "-T", "''"});
}

std::string workspace_name(std::string_view thread_id) {
  // A tail of 8 or fewer characters is the whole id: "thread-a" gives "velmoran-thread-a".
  auto tail = thread_id.size() > 8 ? thread_id.substr(thread_id.size() - 8) : thread_id;
  return "velmoran-" + std::string(tail);
}

std::string_view kind_label(Vcs kind) { return kind == Vcs::git ? "git worktree" : "jj workspace"; }

Result<void> create_workspace(Vcs kind, const fs::path& root, const fs::path& folder, std::string_view thread_id,
                              const std::optional<std::string>& base) {
  // Besides protecting kept work, this ensures that the cleanup after a failed jj add deletes only
  // a folder that wasn't there before.
  if (present(folder)) {
    return fail(path_text(folder) + " already exists (a workspace kept on disk?); remove it first");
  }
  // The base is checked before anything is written, so a refused one leaves no parent folders
  // behind.
  auto chosen = chosen_base(kind, base);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return system_failure(ec);
  prune_worktrees(root);

  const std::string name = workspace_name(thread_id);
  const std::string target = path_text(folder);
  // A workspace of this name may still be registered from earlier and would block the add, so it
  // is forgotten first; usually there is none, and that failure is ignored.
  if (kind == Vcs::jj) {
    (void)jj_command(root, {"workspace", "forget", name});
    if (auto added = jj_command(root, {"workspace", "add", "--name", name, "-r", *chosen, target}); !added) {
      (void)remove_tree(folder);
      return std::unexpected(std::move(added.error()));
    }
    return {};
  }
  bool branch_exists =
      run_vcs("git", root, {"rev-parse", "--verify", "--quiet", "--end-of-options", "refs/heads/" + name}).has_value();
  // With -b git refuses a branch that exists, so an existing one is checked out by name and the
  // base goes unused.
  auto added = branch_exists
                   ? run_vcs("git", root, {"worktree", "add", "--end-of-options", target, name})
                   : run_vcs("git", root, {"worktree", "add", "-b", name, "--end-of-options", target, *chosen});
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

Result<void> remove_workspace_files(Vcs kind, const fs::path& root, const fs::path& folder,
                                    std::string_view thread_id) {
  if (kind == Vcs::jj) {
    (void)jj_command(root, {"workspace", "forget", workspace_name(thread_id)});
  } else {
    (void)run_vcs("git", root, {"worktree", "remove", "--force", "--end-of-options", path_text(folder)});
  }
  // The commands above may fail or leave files, so their outcome is ignored and the folder's
  // presence decides.
  if (present(folder)) {
    if (auto removed = remove_tree(folder); !removed) {
      return std::unexpected(std::move(removed.error()).context("remove " + path_text(folder)));
    }
  }
  // Pruning has to follow the deletion, as git drops only records whose folder is gone.
  prune_worktrees(root);
  return {};
}

Status read_status(const fs::path& folder) {
  Status out;
  auto kind = repo_kind(folder);
  if (!kind) return out;
  auto dirty = working_copy_dirty(*kind, folder);
  if (!dirty) return out;
  // Nothing is filled in until the dirty check has succeeded, so both early returns give a default
  // Status.
  out.vcs = kind;
  out.dirty = *dirty;
  out.branch = vcs_status_command(*kind, folder);
  out.refs = list_refs(*kind, folder);
  return out;
}

}  // namespace velmoran::service::vcs
