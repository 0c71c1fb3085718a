#pragma once

// Files that are replaced whole, so that a reader sees the old or the new
// content and never half of it, and the modes that keep secrets private.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/proc.hpp"
#include "base/result.hpp"

namespace velmoran::fs {

namespace stdfs = std::filesystem;

struct WriteMode {
  mode_t file = 0644;  // the new file and its temporary sibling
  mode_t dirs = 0755;  // directories created on the way
};
// Secrets: only the owner may read the file or list its directory.
inline constexpr WriteMode kPrivate{0600, 0700};

// Follows symbolic links from `path`, at most 40 of them; a relative target
// is taken from the link's directory. Never fails: what follows reports it.
stdfs::path resolve_links(const stdfs::path& path);

// "<path>" when it is its own target, else "<path> (a link to <target>)".
std::string shown_path(const stdfs::path& path, const stdfs::path& target);

// Creates `dir` and its missing parents with `mode` (existing ones are left
// as they are).
Result<void> create_directories(const stdfs::path& dir, mode_t mode);

// Replaces the file at `path` (after following links) with `bytes`: written
// to a temporary of its own beside it ("<target>.<16 hex digits>.part"),
// flushed to disk, renamed over the target. Fails as "write <shown path>"
// with the system's message as its cause, and leaves no temporary behind.
Result<void> write_file_atomically(const stdfs::path& path, std::string_view bytes,
                                   WriteMode mode = {});

// The whole file, or none when it does not exist. Other failures read as
// "read <shown path>" with the system's message as their cause.
Result<std::optional<std::string>> read_file(const stdfs::path& path);

// Removes the file (after following links); a missing one counts as removed.
// Fails as "remove <shown path>".
Result<void> remove_file(const stdfs::path& path);

// Files only their owner may use (approval logs, screenshots, pid files).
// The last component is never followed as a link; missing parents are made
// 0700 and a new file 0600. Every opening makes the file private again (mode
// 0600, no extended access list) and then checks it on the descriptor: a
// regular file of this process's effective user that no group or other user
// may use. Nothing is changed in a file that fails the check.
enum class PrivateAccess {
  append,      // written at its end
  replace,     // emptied once it passes the check
  read_write,  // read and written, contents kept
};
// Fails with the system's message ("Too many levels of symbolic links" for a
// link), or with what the check found ("owned by another user").
Result<proc::Fd> open_private_file(const stdfs::path& path, PrivateAccess access);
// The check alone, on an open descriptor.
Result<void> check_private_file(int fd);
// Writes every byte to the descriptor, going on after partial and
// interrupted writes; one that accepts nothing fails as "failed to write
// whole buffer".
Result<void> write_all(int fd, std::string_view bytes);
// `bytes` as the whole content of a private file (PrivateAccess::replace).
Result<void> write_private_file(const stdfs::path& path, std::string_view bytes);

}  // namespace velmoran::fs
