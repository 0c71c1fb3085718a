#pragma once

// Store objects reached only from an open folder, one component at a time,
// never through a link, each folder on the way and each file checked to be
// its owner's alone; files held in memory are at most 1 MiB. The texts keep
// the store's wording ("ACL" for an object's owner-only permissions) and
// name a link as what it is here, a symbolic link.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc.hpp"
#include "base/result.hpp"

namespace quv::extensions {

using velmoran::Error;
using velmoran::Result;
using velmoran::proc::Fd;

inline constexpr std::string_view kAclModifiedAfterHardening = "extension ACL was modified after hardening";
// A link, or anything but a folder, where a store folder should be.
inline constexpr std::string_view kReparseFolder = "extension directory is a symbolic link";
// The refusal of a link where the store file `name` should be.
Error reparse_file_error(std::string_view name);
// Whether the error is (or was caused by) a grant to someone other than the
// owner that appeared after the object was hardened: the one failure the
// convergence loops retry.
bool acl_modified_after_hardening(const Error& error);

// The text in double quotes with JSON's backslash escapes, for messages.
std::string quote_text(std::string_view text);

// Mode 0700 (folder) or 0600 (file) and no extended access list, on the
// descriptor.
Result<void> harden_extension_acl(int fd);
// Owned by the effective user; no group, other or named-user access.
Result<void> check_owner_only_acl(int fd);

// Two descriptors name one object when device and inode agree.
struct ObjectIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const ObjectIdentity&, const ObjectIdentity&) = default;
};
Result<ObjectIdentity> extension_object_identity(int fd);
// The object's path now, for messages and nothing else.
std::string extension_object_path(int fd);

struct OwnedParent {
  Fd dir;
  std::string name;
};
// The checked folder that holds the last component of `relative` below
// `base`; "extension.json" (no parent part) gives a duplicate of `base`.
Result<OwnedParent> open_owned_parent(int base, std::string_view relative);
// The regular file at `relative`, every folder on the way and the file
// itself checked owner-only.
Result<Fd> open_owned_file(int base, std::string_view relative);
Result<std::string> read_owned_regular_file(int base, std::string_view relative);
// Creates `name` in `dir` (an existing one fails), hardened and checked,
// writes it whole and flushes it.
Result<void> write_owned_file(int dir, std::string_view name, std::string_view bytes);
// A file named by a whole path (a catalog the user names), not in the
// store: no link followed anywhere, at most 1 MiB, no ownership check.
Result<std::string> read_bounded_file(const std::filesystem::path& path);
Result<Fd> open_file_no_follow(const std::filesystem::path& path);
// Where a whole path starts ("/" or the current folder, opened) and its
// names below that; "." is passed over, ".." refused.
struct DirectoryAnchor {
  Fd anchor;
  std::vector<std::string> components;
};
Result<DirectoryAnchor> split_directory_anchor(const std::filesystem::path& path);
// A folder by a whole path, every component opened without following a
// link; no ownership check (the anchor may lie outside the store).
Result<Fd> open_directory_no_reparse(const std::filesystem::path& path);

Result<void> check_owned_file_handle(int fd, std::string_view shown);
// The regular file at `relative` owned as `open_owned_file` has it, its
// failures left without the path's context (a file of an installed version).
Result<void> check_owned_file_at(int base, std::string_view relative);
Result<void> check_owned_directory_handle(int fd);
// False when `name` does not exist in `dir`; an owned regular file gives
// true; anything else fails.
Result<bool> owned_file_exists(int dir, std::string_view name);
// Whether anything is at `name` in `dir`, a link itself included; nothing
// about it checked.
Result<bool> entry_exists(int dir, std::string_view name);
// An existing child folder, unchecked.
Result<Fd> open_child_directory(int parent, std::string_view name);
Result<void> create_private_directory(int parent, std::string_view name);
Result<Fd> open_or_create_private_directory(int parent, std::string_view name);
// The folder's entry names in byte order, "." and ".." left out.
Result<std::vector<std::string>> list_directory(int dir);
// Walks the tree before a removal: no links, every object owner-only.
Result<void> verify_tree_before_delete(int dir);
// Removes the child folder after the walk, through the held descriptors;
// a missing one counts as removed.
Result<void> remove_owned_directory(int parent, std::string_view name);

// Renames and removals within held folders; a replace is flushed to disk
// with the folder.
Result<void> rename_owned(int dir, std::string_view from, std::string_view to);
// A missing file counts as removed.
Result<void> remove_owned_file(int dir, std::string_view name);

// "a/b", "a//b/", "a/./b" give a and b; a leading ".", "..", a root or a
// backslash are refused.
Result<std::vector<std::string>> portable_relative_path(std::string_view path);
// Only the canonical form: components joined by single "/".
Result<void> check_canonical_path(std::string_view text);

}  // namespace quv::extensions
