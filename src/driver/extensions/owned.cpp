/*
 * Opens, checks, creates, reads and deletes the store's files and folders relative to directory
 * descriptors, refusing symbolic links on the way. Paths are split into components and each folder
 * is opened from the one before. The owner and mode checks then look at the opened descriptor
 * rather than at the path, so what was checked is what gets used. Store paths have their folders
 * checked as owner-only along the way, while paths the user named are only walked without
 * following links. Several callers recognise a failure by its message text, so the errno texts and
 * the shared constants are part of the contract between these functions.
 */
#include "driver/extensions/owned.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace quv::extensions {
namespace fs = velmoran::fs;
using velmoran::fail;

namespace {

// 1 MiB, 1048576 bytes; a file of exactly this size is still accepted for reading and writing.
constexpr std::size_t kInMemory = 1u << 20;

std::string system_text(int err) { return std::generic_category().message(err); }

Error os_error(std::string what, int err) { return velmoran::system_error(std::move(what), err); }

// Looks at the entry itself, not at what it points to. A failed lookup counts as no link, so the
// caller keeps the errno it already had.
bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One folder below `dir`; a link in its place is refused.
Result<Fd> open_folder(int dir, std::string_view name) {
  auto opened = fs::open_beneath(dir, name, O_RDONLY | O_DIRECTORY);
  if (opened) return std::move(*opened);
  const int err = opened.error();
  // Opening a link as a directory can fail with ENOTDIR as well as ELOOP, and a plain file gives
  // ENOTDIR too. The second look at the entry separates the two.
  if (err == ELOOP || (err == ENOTDIR && is_link_at(dir, std::string(name)))) return fail(std::string(kReparseFolder));
  // The bare errno text is the whole message. Callers compare it with the text for ENOENT to
  // decide whether to create the folder, so context is added by them and not here.
  return std::unexpected(Error(system_text(err)));
}

// Reads to the end, keeping at most `limit` + 1 bytes.
Result<std::string> read_limited(int fd, std::size_t limit, std::size_t hint) {
  std::string out;
  // One byte beyond the hint leaves room for the final read that returns 0. A file of 100 bytes
  // with a correct hint fits a buffer of 101 and never makes it grow.
  out.resize(std::min(hint, limit) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // A full buffer of `limit` + 1 bytes means the file is too long. Reading stops there and the
      // caller sees it from the size of the result.
      if (out.size() > limit) break;
      // Doubles, but by at least 32 bytes, and is capped at `limit` + 1. From a hint of 0 the
      // buffer goes 1, 33, 66, 132 and so on.
      out.resize(std::min(std::max<std::size_t>(out.size() * 2, out.size() + 32), limit + 1));
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

// A path the user named, fit for a message: bytes that are not UTF-8 as U+FFFD.
std::string describe_path(const std::filesystem::path& path) { return velmoran::text::lossy_utf8(path.native()); }

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty path gives one empty part. The
// result is never empty, so callers may use back() without a test. The parts are views into `path`
// and must not outlive it.
std::vector<std::string_view> split_slashes(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    // Without a further slash the length is huge, and substr cuts it at the end of the path.
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

// The JSON writer adds the quotes and escapes, so control characters and quotes in a name cannot
// distort a message.
std::string quote_text(std::string_view text) {
  velmoran::json::Writer w;
  w.string(text);
  return std::move(w).str();
}

// check_owner_only_acl wraps this message in context, which moves it from the message to the
// causes, so both places are searched.
bool acl_modified_after_hardening(const Error& error) {
  if (error.message == kAclModifiedAfterHardening) return true;
  for (const auto& cause : error.causes) {
    if (cause == kAclModifiedAfterHardening) return true;
  }
  return false;
}

// Makes the open object owner-only through its descriptor. It changes the mode but does not
// confirm the result; callers follow it with check_owner_only_acl or a check built on that.
Result<void> harden_extension_acl(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error("read extension object identity", errno));
  if (S_ISLNK(st.st_mode)) return fail("extension object is a symbolic link");
  if (auto hardened = fs::harden_owner_only(fd); !hardened) {
    return fail("set private extension ACL failed: " + hardened.error().message);
  }
  return {};
}

// Passes only when the current user owns the object, nobody else has access and the owner has the
// full rights needed. It reads the state and changes nothing, so an object that was loosened later
// is reported instead of quietly repaired.
Result<void> check_owner_only_acl(int fd) {
  auto state = fs::inspect_owner_only(fd);
  if (!state) return fail("read extension ACL failed: " + state.error().message);
  if (!state->owned) return fail("extension object is not owned by the current user");
  if (state->shared()) {
    // The first grant beside the owner's: the group's bits, then others',
    // then the named entries of an access list.
    const unsigned mode = state->mode & 07777;
    std::string principal;
    int index = 0;
    unsigned mask = 0;
    // An access list is tested first because the group bits then hold the list's mask rather than
    // the rights of the file's group.
    if (state->access_list) {
      principal = "named users or groups of the access list";
      index = 3;
      mask = (mode >> 3) & 7;
    } else if ((mode & 070) != 0) {
      principal = "the file's group";
      index = 1;
      // For mode 0640 the group bits are 4, so the message names the file's group with ACE 1 and
      // mask=0x00000004. For 0604 the last branch reports every other user with ACE 2 and the same
      // mask.
      mask = (mode >> 3) & 7;
    } else {
      principal = "every other user";
      index = 2;
      mask = mode & 7;
    }
    // The constant is the innermost message and the details go on top as context, which lets
    // acl_modified_after_hardening find it whatever the details say.
    Error error{std::string(kAclModifiedAfterHardening)};
    return std::unexpected(std::move(error).context(
        fmt::format("extension ACL for {} grants access to untrusted principal {} in ACE {}: flags=0x00, "
                    "mask=0x{:08x}, inherited=false",
                    extension_object_path(fd), principal, index, mask)));
  }
  // Full control: a folder's owner may list, add and enter, a file's read and
  // write (a program keeps its run bit besides).
  const unsigned full = S_ISDIR(state->mode) ? 0700 : 0600;
  // Extra owner bits are allowed: a file with 0700 passes, while a folder with 0500 fails because
  // its owner cannot add entries.
  if ((state->mode & full) != full) return fail("extension ACL does not grant the owner full control");
  return {};
}

// Device and inode together name the object itself, so two descriptors can be compared even after
// a rename.
Result<ObjectIdentity> extension_object_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error("read extension object identity", errno));
  if (S_ISLNK(st.st_mode)) return fail("extension object is a symbolic link");
  return ObjectIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Meant for messages: when the path cannot be found, a placeholder is returned instead of an
// error.
std::string extension_object_path(int fd) {
  auto path = fs::descriptor_path(fd);
  return path ? path->string() : "<unresolved extension object>";
}

// Opens the folder that holds the last component and returns it with that name. "models/m.onnx"
// opens and checks models and returns "m.onnx". A single name returns a duplicate of `base`, which
// is not checked here. Unlike portable_relative_path, it refuses empty and "." parts instead of
// dropping them.
Result<OwnedParent> open_owned_parent(int base, std::string_view relative) {
  auto parts = split_slashes(relative);
  if (parts.back().empty() || parts.back() == "." || parts.back() == "..") {
    return fail("relative extension path has no final component");
  }
  // The walk replaces and closes `current` as it goes, so it starts from a duplicate and leaves
  // the caller's `base` open.
  Fd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(Error(system_text(errno)));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto name = parts[i];
    if (name.empty() || name == "." || name == "..") return fail("extension path contains an unsafe parent");
    auto next = open_folder(current.get(), name);
    if (!next) return std::unexpected(std::move(next.error()));
    // Each folder is checked before anything below it is opened, so a shared folder stops the walk
    // at once.
    if (auto checked = check_owner_only_acl(next->get()); !checked) return std::unexpected(std::move(checked.error()));
    current = std::move(*next);
  }
  return OwnedParent{std::move(current), std::string(parts.back())};
}

Result<void> check_owned_file_handle(int fd, std::string_view shown) {
  // A descriptor opened without O_PATH is never the link itself: opening
  // refused that already (ELOOP), so the owner check is all that is left.
  const auto context = "verify ACL for " + std::string(shown);
  if (auto checked = check_owner_only_acl(fd); !checked) return std::unexpected(std::move(checked.error()).context(context));
  return {};
}

namespace {

// The regular file at `relative`, the folders on the way checked owner-only;
// a link in the file's place fails with `link_refusal`.
Result<Fd> open_regular_beneath(int base, std::string_view relative, Error link_refusal) {
  auto parent = open_owned_parent(base, relative);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // Without O_NONBLOCK, opening a named pipe for reading would wait for a writer. With it the open
  // returns and the type check below refuses the pipe.
  auto file = fs::open_beneath(parent->dir.get(), parent->name, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error() == ELOOP) return std::unexpected(std::move(link_refusal));
    return std::unexpected(Error(system_text(file.error())));
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(Error(system_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail("extension path is not an owned regular file: " + std::string(relative));
  return std::move(*file);
}

}  // namespace

// The descriptor returned is the one that was checked, so a later change of the name does not
// affect what the caller reads.
Result<Fd> open_owned_file(int base, std::string_view relative) {
  auto file = open_regular_beneath(base, relative,
                                   Error("extension path is not an owned regular file: " + std::string(relative)));
  if (!file) return file;
  if (auto checked = check_owned_file_handle(file->get(), relative); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return file;
}

// Does the same walk as open_owned_file but keeps nothing open. A link is reported as a symbolic
// link, and an ACL failure comes back without the file's name in its context.
Result<void> check_owned_file_at(int base, std::string_view relative) {
  auto file = open_regular_beneath(base, relative, Error("extension file is a symbolic link"));
  if (!file) return std::unexpected(std::move(file.error()));
  return check_owner_only_acl(file->get());
}

Result<std::string> read_owned_regular_file(int base, std::string_view relative) {
  auto file = open_owned_file(base, relative);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat st {};
  // The size is only a hint for the first buffer. If fstat fails, reading starts small and grows.
  const std::size_t hint = ::fstat(file->get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  auto bytes = read_limited(file->get(), kInMemory, hint);
  if (!bytes) return bytes;
  // The length actually read decides, so a file that grew after its size was taken is still
  // caught.
  if (bytes->size() > kInMemory) return fail("file " + std::string(relative) + " exceeds the in-memory limit");
  return bytes;
}

// Creates a new file and never overwrites: an existing name fails with EEXIST. Success means the
// content has been flushed; the folder entry is not flushed here.
Result<void> write_owned_file(int dir, std::string_view name, std::string_view bytes) {
  if (bytes.size() > kInMemory) return fail("refusing to write oversized in-memory file " + std::string(name));
  auto file = fs::open_beneath(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return std::unexpected(os_error("create " + std::string(name), file.error()));
  if (auto hardened = harden_extension_acl(file->get()); !hardened) return hardened;
  if (auto checked = check_owner_only_acl(file->get()); !checked) return checked;
  // The bytes go in only after the mode has been set and checked, so they are never written to a
  // file that others may read.
  if (auto written = fs::write_all(file->get(), bytes); !written) return written;
  if (::fsync(file->get()) != 0) return std::unexpected(os_error("flush " + std::string(name), errno));
  return {};
}

// Splits a path into an open starting directory and the names to walk from it. "/a/./b" gives "/"
// with a and b, while "a/b" starts from the current directory.
Result<DirectoryAnchor> split_directory_anchor(const std::filesystem::path& path) {
  const std::string shown = describe_path(path);
  // Every component is read before anything opens, so a climb out is
  // refused whatever lies on the way.
  DirectoryAnchor out;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail("directory path must not contain parent traversal: " + shown);
    out.components.push_back(name);
  }
  const char* anchor = path.has_root_directory() ? "/" : ".";
  out.anchor = Fd(::open(anchor, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.anchor) return std::unexpected(os_error("open directory anchor " + std::string(anchor), errno));
  return out;
}

// Walks a path component by component without following links and returns its last folder.
// Ownership is not checked, because folders on a user's path may belong to anyone; callers that
// need it check the result themselves. A path with no components returns the anchor.
Result<Fd> open_directory_no_reparse(const std::filesystem::path& path) {
  auto split = split_directory_anchor(path);
  if (!split) return std::unexpected(std::move(split.error()));
  Fd current = std::move(split->anchor);
  for (const auto& name : split->components) {
    auto next = open_folder(current.get(), name);
    if (!next) {
      if (next.error().message == kReparseFolder) return std::unexpected(std::move(next.error()));
      return std::unexpected(
          std::move(next.error()).context("open directory component " + quote_text(name) + " in " + describe_path(path)));
    }
    current = std::move(*next);
  }
  return current;
}

Result<Fd> open_file_no_follow(const std::filesystem::path& path) {
  const std::string shown = describe_path(path);
  // "/" has nothing below the root and is refused here, while "dir/" has no last name and is
  // refused by the next test.
  if (!path.has_relative_path()) return fail("path has no parent: " + shown);
  if (!path.has_filename()) return fail("path has no final component: " + shown);
  // A bare file name has no parent path, so its folder is the current directory.
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto dir = open_directory_no_reparse(parent);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto file = fs::open_beneath(dir->get(), path.filename().string(), O_RDONLY | O_NONBLOCK);
  if (!file) return std::unexpected(os_error("open " + shown + " without following links", file.error()));
  return std::move(*file);
}

Result<std::string> read_bounded_file(const std::filesystem::path& path) {
  const std::string shown = describe_path(path);
  auto file = open_file_no_follow(path);
  if (!file) {
    // os_error puts the errno text last in the causes, so ELOOP there means that the file itself
    // is a link. A link among the folders has its own message and passes through unchanged.
    if (!file.error().causes.empty() && file.error().causes.back() == system_text(ELOOP)) {
      return fail("file is not a bounded regular file: " + shown);
    }
    return std::unexpected(std::move(file.error()));
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(os_error("read " + shown, errno));
  // An oversized or special file is refused before any of it is read. The test after the read is
  // still needed, because the file may grow in between.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kInMemory) {
    return fail("file is not a bounded regular file: " + shown);
  }
  auto bytes = read_limited(file->get(), kInMemory, static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::unexpected(std::move(bytes.error()).context("read " + shown));
  if (bytes->size() > kInMemory) return fail("file exceeds the in-memory limit: " + shown);
  return bytes;
}

Result<void> check_owned_directory_handle(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error(system_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kReparseFolder));
  return check_owner_only_acl(fd);
}

// False means only that nothing has this name. A link, another file type or a file with shared
// access is an error, so a caller cannot mistake a bad entry for a missing one.
Result<bool> owned_file_exists(int dir, std::string_view name) {
  const std::string shown(name);
  const auto not_owned = [&] { return fail("extension path is not an owned regular file: " + shown); };
  auto file = fs::open_beneath(dir, name, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error() == ENOENT) return false;
    if (file.error() == ELOOP) return not_owned();  // a link is no regular file
    return std::unexpected(os_error("open " + shown + " without following links", file.error()));
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(Error(system_text(errno)));
  if (!S_ISREG(st.st_mode)) return not_owned();
  if (auto checked = check_owned_file_handle(file->get(), shown); !checked) return std::unexpected(std::move(checked.error()));
  return true;
}

// Counts an entry of any type, including a link whose target is gone, and checks neither owner nor
// mode.
Result<bool> entry_exists(int dir, std::string_view name) {
  struct stat st {};
  if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os_error("read " + std::string(name) + " without following links", errno));
}

// Gives a link found while opening the same two-level error that a failed check_owned_file_handle
// has, so both read alike to the user.
Error reparse_file_error(std::string_view name) {
  return Error("extension file is a symbolic link").context("verify ACL for " + std::string(name));
}

Result<Fd> open_child_directory(int parent, std::string_view name) { return open_folder(parent, name); }

Result<void> create_private_directory(int parent, std::string_view name) {
  const std::string child(name);
  // mkdirat would resolve a slash as a path and could create the folder elsewhere, so only a
  // single plain name is accepted.
  if (child.empty() || child == "." || child == ".." || child.find('/') != std::string::npos) {
    return fail("refusing private directory name " + quote_text(name));
  }
  // An existing entry gives EEXIST as the only cause. Callers that tolerate a concurrent creation
  // compare against exactly that list, so extra context here would turn the race into a failure.
  if (::mkdirat(parent, child.c_str(), 0700) != 0) return std::unexpected(os_error("create " + child, errno));
  auto opened = open_folder(parent, child);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The umask can take bits away from the 0700 asked for, so the mode is set again on the opened
  // folder before it is checked.
  if (auto hardened = harden_extension_acl(opened->get()); !hardened) return hardened;
  return check_owner_only_acl(opened->get());
}

// Opens the folder, creates it when missing and opens it again. Losing the race to another creator
// is fine, since the second open takes whichever folder is there. An existing folder is checked
// but not hardened, so one with shared access is refused.
Result<Fd> open_or_create_private_directory(int parent, std::string_view name) {
  auto opened = open_folder(parent, name);
  if (!opened && opened.error().message == system_text(ENOENT)) {
    if (auto made = create_private_directory(parent, name); !made && made.error().causes != std::vector{system_text(EEXIST)}) {
      return std::unexpected(std::move(made.error()));
    }
    opened = open_folder(parent, name);
  }
  if (!opened) {
    if (opened.error().message == kReparseFolder) return opened;
    return std::unexpected(std::move(opened.error()).context("open private subdirectory " + std::string(name)));
  }
  if (auto checked = check_owned_directory_handle(opened->get()); !checked) return std::unexpected(std::move(checked.error()));
  return opened;
}

Result<std::vector<std::string>> list_directory(int dir) {
  // closedir closes the descriptor it was given, so a duplicate is used and `dir` stays open. Both
  // share one read position, and the rewind makes a repeated listing start from the top.
  int listing_fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return std::unexpected(Error(system_text(errno)));
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return std::unexpected(Error(system_text(errno)));
  }
  ::rewinddir(listing);
  std::vector<std::string> names;
  while (auto* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  // Directory order is arbitrary; sorting makes callers see the entries, and so the first error
  // among them, in a stable order.
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the whole tree depth first and stops at the first entry that is a link, has shared access
// or belongs to someone else. Nothing is removed here. One folder descriptor stays open for each
// level of depth.
Result<void> verify_tree_before_delete(int dir) {
  auto names = list_directory(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(Error(system_text(errno)));
    if (S_ISLNK(st.st_mode)) return fail("refusing to delete extension directory containing symbolic link " + quote_text(name));
    if (S_ISDIR(st.st_mode)) {
      auto child = open_folder(dir, name);
      if (!child) return std::unexpected(std::move(child.error()));
      if (auto checked = check_owner_only_acl(child->get()); !checked) return checked;
      if (auto walked = verify_tree_before_delete(child->get()); !walked) return walked;
    } else {
      // An entry that cannot be opened for reading, such as a socket, stops the deletion too,
      // since its owner and mode cannot be checked through a descriptor.
      auto file = fs::open_beneath(dir, name, O_RDONLY | O_NONBLOCK);
      if (!file) return std::unexpected(Error(system_text(file.error())));
      if (auto checked = check_owned_file_handle(file->get(), name); !checked) return checked;
    }
  }
  return {};
}

Result<void> remove_owned_directory(int parent, std::string_view name) {
  auto child = open_folder(parent, name);
  if (!child) {
    // A folder that is already gone counts as removed, so the call can be repeated.
    if (child.error().message == system_text(ENOENT)) return {};
    return std::unexpected(std::move(child.error()));
  }
  if (auto checked = check_owned_directory_handle(child->get()); !checked) return checked;
  // The full check finishes before the first removal, so a refusal leaves the tree whole instead
  // of half deleted.
  if (auto walked = verify_tree_before_delete(child->get()); !walked) return walked;
  // Closed first because the removal starts again from the parent and the name and does not use
  // this descriptor.
  child->reset();
  return fs::remove_tree_at(parent, name);
}

// Both names lie in the same folder, so the rename is atomic. An existing file at `to` is replaced
// without a question; callers that must not replace one have to test for it first.
Result<void> rename_owned(int dir, std::string_view from, std::string_view to) {
  if (::renameat(dir, std::string(from).c_str(), dir, std::string(to).c_str()) != 0) {
    return std::unexpected(os_error("rename " + std::string(from) + " to " + std::string(to), errno));
  }
  ::fsync(dir);  // the rename is done; the flush only makes it last
  return {};
}

// A missing file counts as removed. With flags of 0 unlinkat does not remove folders, and a link
// is removed itself, not its target.
Result<void> remove_owned_file(int dir, std::string_view name) {
  if (::unlinkat(dir, std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(os_error("remove " + std::string(name), errno));
  }
  return {};
}

// Splits a path into its plain parts and drops harmless noise: "a//b/./c/" gives a, b and c. "/a",
// "./a" and anything with ".." are refused. An empty path gives an empty list and no error, so
// callers that need a name must test for that.
Result<std::vector<std::string>> portable_relative_path(std::string_view path) {
  const auto shown = [&] { return velmoran::text::lossy_utf8(path); };
  const auto unsafe = [&] { return fail("archive contains unsafe path " + shown()); };
  std::vector<std::string> out;
  const auto parts = split_slashes(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto part = parts[i];
    if (part.empty()) {
      if (i == 0 && parts.size() > 1) return unsafe();  // a root
      continue;
    }
    if (part == ".") {
      if (i == 0) return unsafe();
      continue;
    }
    if (part == "..") return unsafe();
    if (!velmoran::text::is_valid_utf8(part)) return fail("archive path is not valid UTF-8: " + shown());
    // A backslash is an ordinary character here but separates folders on Windows, so the same name
    // would mean different paths.
    if (part.find('\\') != std::string_view::npos) return fail("archive contains non-portable path " + shown());
    out.emplace_back(part);
  }
  return out;
}

// Accepts only the one spelling that survives splitting and joining. "models//m.onnx" splits
// cleanly but joins to "models/m.onnx", so it is refused as non-canonical. "./bin/worker" fails
// earlier, in the splitting, and keeps the archive message from there.
Result<void> check_canonical_path(std::string_view text) {
  const auto refused = [&] { return fail("manifest contains unsafe or non-canonical path " + quote_text(text)); };
  if (text.empty()) return refused();
  auto parts = portable_relative_path(text);
  if (!parts) return std::unexpected(std::move(parts.error()));
  std::string joined;
  for (const auto& part : *parts) joined += (joined.empty() ? "" : "/") + part;
  if (joined != text) return refused();
  return {};
}

}  // namespace quv::extensions
