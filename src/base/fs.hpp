#pragma once

// Files that are replaced whole, so that a reader sees the old or the new
// content and never half of it, and the modes that keep secrets private.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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
std::string describe_path(const stdfs::path& path, const stdfs::path& target);

// Flushes the entries of `dir` to disk, so a rename in it lasts; best
// effort.
void sync_directory(const stdfs::path& dir);

// Creates `dir` and its missing parents with `mode` (existing ones are left
// as they are).
Result<void> create_directories(const stdfs::path& dir, mode_t mode);

// A file that takes the place of `path` (after following links) only once
// it is whole: written to a temporary of its own beside it ("<target>.<16
// hex digits>.part"), which `commit` flushes to disk and renames over the
// target. One dropped uncommitted leaves nothing behind. Failures read as
// "write <shown path>" with the system's message as their cause.
class AtomicFile {
 public:
  static Result<AtomicFile> create(const stdfs::path& path, WriteMode mode = {});
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  Result<void> write(std::string_view bytes);
  // What has been written so far, for a check before it is committed.
  [[nodiscard]] const stdfs::path& temporary() const { return temporary_; }
  Result<void> commit();

 private:
  AtomicFile(int fd, stdfs::path target, stdfs::path temporary, std::string context)
      : fd_(fd), target_(std::move(target)), temporary_(std::move(temporary)), context_(std::move(context)) {}
  Result<void> failed(int err);

  int fd_ = -1;
  stdfs::path target_;
  stdfs::path temporary_;
  std::string context_;
};

// Replaces the file at `path` (after following links) with `bytes`: written
// to a temporary of its own beside it ("<target>.<16 hex digits>.part"),
// flushed to disk, renamed over the target. Fails as "write <shown path>"
// with the system's message as its cause, and leaves no temporary behind.
Result<void> write_file_atomically(const stdfs::path& path, std::string_view bytes,
                                   WriteMode mode = {});

// The whole file, or none when it does not exist. Other failures read as
// "read <shown path>" with the system's message as their cause.
Result<std::optional<std::string>> read_file(const stdfs::path& path);

// What tells one state of a file from another: a file replaced, or written
// to since, has another identity.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// None when there is no such file.
std::optional<FileIdentity> identity_of(const stdfs::path& path);

struct ReadWithIdentity {
  std::string bytes;
  FileIdentity identity;  // of the file the bytes came from
};
// The whole file and its identity, or none when it does not exist. A file
// larger than `max_bytes` fails with "<shown path> is larger than <n> MiB".
Result<std::optional<ReadWithIdentity>> read_file_identified(const stdfs::path& path, std::size_t max_bytes);

struct RewriteOptions {
  mode_t new_file_mode = 0644;  // for a file that does not exist yet
  // The identity the file had when the caller read it: when it has another
  // now, nothing is written.
  std::optional<FileIdentity> unchanged_since;
};
enum class Rewritten { done, changed };
// Gives the file at `path` (after following links) the pieces as its whole
// content, as an editor saves: through a temporary that takes the file's
// owner and group (where we may), mode, ACLs and extended attributes
// before it is renamed over it. A file with other hard links is written in
// place instead, so every name of it sees the new content. Fails as
// "write <shown path>".
Result<Rewritten> rewrite_file(const stdfs::path& path, std::span<const std::string_view> pieces,
                               const RewriteOptions& options = {});

// An exclusive lock on a file of its own (flock), which names the pid of its
// holder; the system lets go of it when the holder ends, however it ends.
class FileLock {
 public:
  // The lock at once, or none while another holds it. Fails as
  // "lock <shown path>".
  static Result<std::optional<FileLock>> try_lock(const stdfs::path& path);
  // The same, waiting at most `limit` for the holder to let go.
  static Result<std::optional<FileLock>> lock_within(const stdfs::path& path, std::chrono::milliseconds limit);
  // The pid the lock file names (its holder's while it is held).
  static std::optional<pid_t> holder(const stdfs::path& path);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// An exclusive flock on a file the caller opened (and checked), which
// writes nothing into it and lets go when the descriptor is closed. True
// once taken; false while another holds it after `limit` of retries every
// `step` (a zero limit tries once). Other failures carry the system's
// message.
Result<bool> lock_descriptor(int fd, std::chrono::milliseconds limit = {},
                             std::chrono::milliseconds step = std::chrono::milliseconds(50));

// Takes the group's and others' bits off a file that holds secrets; true
// when it had some (and has none now), so the caller can say so; false when
// it was private already or is missing. Only a regular file of this
// process's effective user is changed, never through a link: a link, a
// folder or another user's file under the name fails and is left as it is.
Result<bool> make_owner_only(const stdfs::path& path);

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

// Who may use an open file or folder beside its owner.
struct OwnerOnly {
  bool owned = false;        // by this process's effective user
  mode_t mode = 0;           // type and permission bits
  bool access_list = false;  // an extended access list (named users or groups)
  [[nodiscard]] bool shared() const { return (mode & 077) != 0 || access_list; }
};
Result<OwnerOnly> inspect_owner_only(int fd);
// Mode 0700 for a folder, 0600 otherwise (0700 for a program its owner may
// run), and no extended access list, set on the descriptor itself.
Result<void> harden_owner_only(int fd);

// ---- names reached one at a time below an open folder ----

// Opens the single component `name` below the folder `dir` without
// following a link, there or anywhere (openat2 with RESOLVE_NO_SYMLINKS and
// RESOLVE_BENEATH, else openat with O_NOFOLLOW). A link fails with ELOOP
// (ENOTDIR where O_DIRECTORY was asked); "", ".", ".." and names with "/"
// fail with EINVAL. O_CLOEXEC is always added.
std::expected<proc::Fd, int> open_beneath(int dir, std::string_view name, int flags, mode_t mode = 0);
// The path the system gives an open descriptor now (/proc/self/fd/N).
Result<stdfs::path> descriptor_path(int fd);
// Removes the folder `name` below `dir` with all it holds, depth first,
// through descriptors and unlinkat: never by path, so a folder on the way
// swapped for a link removes nothing elsewhere; links are removed as
// entries. A missing folder counts as removed.
Result<void> remove_tree_at(int dir, std::string_view name);
// The names in the open folder `dir`, "." and ".." left out; the error is
// the system's number.
std::expected<std::vector<std::string>, int> names_at(int dir);
// Makes the folder `name` below `dir` unless it is there and opens it, never
// through a link.
std::expected<proc::Fd, int> make_folder_beneath(int dir, std::string_view name, mode_t mode);
// The whole content of a regular file that `owner` owns, for files another
// user may have put there: the last component is never followed as a link,
// and the file is opened for reading only once it proved a regular file, so
// a FIFO or a device never blocks or wakes. Fails with the system's number:
// ENOENT when missing, ELOOP for a link, EINVAL for anything but a regular
// file, EPERM for another's, EFBIG above `max_bytes`.
std::expected<std::string, int> read_owned_file(const stdfs::path& path, uid_t owner, std::size_t max_bytes);
// The same for the single component `name` below the open folder `dir`.
std::expected<std::string, int> read_owned_file_beneath(int dir, std::string_view name, uid_t owner,
                                                        std::size_t max_bytes);
// Writes every byte to the descriptor, going on after partial and
// interrupted writes; one that accepts nothing fails as "failed to write
// whole buffer".
Result<void> write_all(int fd, std::string_view bytes);
// `bytes` as the whole content of a private file (PrivateAccess::replace).
Result<void> write_private_file(const stdfs::path& path, std::string_view bytes);

}  // namespace velmoran::fs
