/*
 * Takes the two file locks that guard a change to an extension and opens the store they live in.
 * The walk to the root goes one component at a time, each opened from the descriptor of the one
 * before. Then the lock folder is opened under the root, `<id>.lock` is taken first and
 * `<id>.runtime-acl.lock` second, and the journal beside the second lock is replayed before the
 * caller gets all three descriptors. The descriptors own themselves, so an early return closes
 * whatever was opened so far.
 */
#include "driver/extensions/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "driver/extensions/store.hpp"
#include "driver/perception/journal.hpp"

namespace quv::extensions {
namespace fs = velmoran::fs;
using velmoran::fail;

namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

// Walks the root from its anchor, making what is missing owner-only.
Result<Fd> open_store_root(const std::filesystem::path& root) {
  const std::string shown = root.string();
  if (!root.is_absolute()) return fail("directory path has an invalid root: " + shown);
  Fd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(velmoran::system_error("open directory anchor /", errno));
  for (const auto& part : root.relative_path()) {
    const std::string name = part.string();
    // A trailing slash yields an empty last component: "/srv/ext/" walks srv, then ext, and skips
    // the empty name.
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail("directory path must not contain parent traversal: " + shown);
    auto next = open_child_directory(current.get(), name);
    // The errno of open_child_directory arrives only as its generic message text, so a missing
    // folder is recognised by comparing that text. Adding context inside that function would break
    // this test.
    if (!next && next.error().message == system_text(ENOENT)) {
      // Another process making the same store at once is no failure: its
      // folder is opened and checked like any existing one.
      if (auto made = create_private_directory(current.get(), name);
          !made && made.error().causes != std::vector{system_text(EEXIST)}) {
        return std::unexpected(std::move(made.error()).context("open directory component " + name + " in " + shown));
      }
      next = open_child_directory(current.get(), name);
    }
    if (!next) {
      // The link refusal goes back without added context, so its message can still be compared
      // with kReparseFolder further up.
      if (next.error().message == kReparseFolder) return next;
      return std::unexpected(std::move(next.error()).context("open directory component " + name + " in " + shown));
    }
    current = std::move(*next);
  }
  // Only the last directory is hardened and checked; folders above it, such as "/", may belong to
  // other users. Hardening comes first because the check refuses a folder whose mode is still
  // shared.
  if (auto hardened = harden_extension_acl(current.get()); !hardened) return std::unexpected(std::move(hardened.error()));
  if (auto checked = check_owned_directory_handle(current.get()); !checked) return std::unexpected(std::move(checked.error()));
  return current;
}

}  // namespace

// acquire_extension_acl_lease spells the same file name again when it opens the lock, and the
// journal path is derived from this one, so the two spellings must stay equal.
std::filesystem::path extension_acl_lease_path(const std::filesystem::path& root, std::string_view id) {
  return root / kLocksFolder / (std::string(id) + ".runtime-acl.lock");
}

std::filesystem::path perception_acl_journal_path(const std::filesystem::path& root) {
  return perception::appcontainer_journal_path(extension_acl_lease_path(root, kPerception.id));
}

Result<Fd> open_extension_lock_file(int dir, std::string_view name) {
  const std::string shown(name);
  // O_EXCL tells a file made by this call from one that was already there; only a file made here
  // is hardened.
  auto created = fs::open_beneath(dir, name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (created) {
    if (auto hardened = harden_extension_acl(created->get()); !hardened) return std::unexpected(std::move(hardened.error()));
    if (auto checked = check_owned_file_handle(created->get(), shown); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    return std::move(*created);
  }
  if (created.error() == ELOOP) return std::unexpected(reparse_file_error(shown));
  if (created.error() != EEXIST) return std::unexpected(velmoran::system_error("create extension lock " + shown, created.error()));
  auto opened = fs::open_beneath(dir, name, O_RDWR | O_NONBLOCK);
  if (!opened) {
    if (opened.error() == ELOOP) return std::unexpected(reparse_file_error(shown));
    return std::unexpected(velmoran::system_error("open extension lock " + shown, opened.error()));
  }
  // The non-blocking open above keeps a special file in the lock's place from stalling the caller,
  // and this check then refuses anything but a regular file.
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(Error("extension path is not an owned regular file: " + shown).context("open extension lock " + shown));
  }
  if (auto checked = check_owned_file_handle(opened->get(), shown); !checked) return std::unexpected(std::move(checked.error()));
  return std::move(*opened);
}

Result<ExtensionLease> acquire_extension_acl_lease(const std::filesystem::path& root, std::string_view id,
                                                   LeaseWaits waits) {
  auto store = open_store_root(root);
  if (!store) return std::unexpected(std::move(store.error()));
  auto locks = open_or_create_private_directory(store->get(), kLocksFolder);
  if (!locks) return std::unexpected(std::move(locks.error()));

  const std::string modified = "extension " + std::string(id) + " is already being modified";
  auto modification = open_extension_lock_file(locks->get(), std::string(id) + ".lock");
  if (!modification) return std::unexpected(std::move(modification.error()));
  // The result has three outcomes: an error when locking failed, false when the wait ran out, and
  // true when the lock is held.
  auto taken = fs::lock_descriptor(modification->get(), waits.modification);
  if (!taken) return std::unexpected(std::move(taken.error()).context(modified));
  // The busy case keeps the would-block error in its chain: the runtime
  // loader tells "busy" from "unavailable" by it.
  if (!*taken) return std::unexpected(Error(system_text(EWOULDBLOCK)).context(modified));

  const std::string waiting = "wait for extension " + std::string(id) + " ACL lease";
  auto acl = open_extension_lock_file(locks->get(), std::string(id) + ".runtime-acl.lock");
  if (!acl) return std::unexpected(std::move(acl.error()));
  // The modification lock stays held during this wait. With the default waits, a second caller for
  // the same id therefore gives up after 1 second as busy instead of queueing here for up to 90.
  auto leased = fs::lock_descriptor(acl->get(), waits.acl);
  if (!leased) return std::unexpected(std::move(leased.error()).context("acquire ACL lease").context(waiting));
  if (!*leased) return std::unexpected(Error("timed out waiting for the ACL lease").context(waiting));
  // Whatever a worker of an earlier life left in the journal is retired
  // before the store changes; nothing else may hold the lease meanwhile.
  const auto lease = extension_acl_lease_path(root, id);
  if (auto replayed = perception::replay_appcontainer_journal(perception::appcontainer_journal_path(lease), nullptr);
      !replayed) {
    return std::unexpected(Error(perception::error_text(replayed.error()))
                               .context("recover extension " + std::string(id) + " ACL authority"));
  }
  return ExtensionLease{std::move(*modification), std::move(*acl), std::move(*store)};
}

}  // namespace quv::extensions
