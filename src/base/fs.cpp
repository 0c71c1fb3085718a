/*
 * Reads, writes, locks and removes files on Linux, with care for links, owners and crashes in
 * mid-write. Whole-file writes go through AtomicFile, which fills a temporary beside the target
 * and renames it into place on commit(); rewrite_file() adds a check that the file is still the
 * one its caller read, and writes in place when the file has several names. Private files are
 * opened in place, tightened, checked and then written. Another group looks up single names from
 * an open folder descriptor. Failures come back as values, either as a Result with a text or as a
 * bare errno number.
 */
#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/ids.hpp"

namespace velmoran::fs {

namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

// The mask drops the file type bits: a regular file with st_mode 0100644 shows as "(mode 0644)".
std::string fmt_mode(std::string_view what, mode_t mode) {
  return fmt::format("{} (mode {:04o})", what, static_cast<unsigned>(mode & 07777));
}

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// An empty path is the parent of a bare file name and stands for the current folder. Syncing the
// folder is what makes a rename in it last through a power loss.
void sync_directory(const stdfs::path& dir) {
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);  // best effort: the rename itself is done
}

// Follows the last component until it is no longer a link; links among the parent folders are left
// to the kernel. The result need not exist: a dangling link gives the name it points to, so a
// write can create the file there. The bound of 40 steps ends a loop of links.
stdfs::path resolve_links(const stdfs::path& path) {
  stdfs::path current = path;
  for (int i = 0; i < 40; ++i) {
    std::error_code ec;
    stdfs::path target = stdfs::read_symlink(current, ec);
    if (ec) break;
    // A relative target counts from the link's own folder: /etc/app/conf pointing to
    // ../shared/conf gives /etc/app/../shared/conf.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current;
}

namespace {

// Repeated separators and "." name no folder of their own, so a link that
// leads back to its own spelling is no link worth naming.
std::vector<stdfs::path> named_parts(const stdfs::path& path) {
  std::vector<stdfs::path> parts;
  for (const auto& part : path) {
    // Both "a//./b" and "a/b" come out as a, b. A ".." is kept, since behind a linked folder it
    // can lead somewhere other than the text suggests.
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::string describe_path(const stdfs::path& path, const stdfs::path& target) {
  if (named_parts(path) == named_parts(target)) return path.string();
  return path.string() + " (a link to " + target.string() + ")";
}

// Recurses towards the root until it meets an existing folder, then makes the missing ones on the
// way back. stat() follows links, so a link to a folder counts as one. Folders that already exist
// keep their mode.
Result<void> create_directories(const stdfs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(system_error("create " + dir.string(), ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = create_directories(dir.parent_path(), mode); !up) return up;
  }
  // EEXIST is let through because another process may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(system_error("create " + dir.string(), errno));
  }
  return {};
}

// Links are resolved first, so that the later rename replaces the file a link points to and not
// the link. The temporary lies in the target's own folder because rename() cannot cross file
// systems.
Result<AtomicFile> AtomicFile::create(const stdfs::path& path, WriteMode mode) {
  stdfs::path target = resolve_links(path);
  std::string context = "write " + describe_path(path, target);
  // A name of its own, so two writers of one file never share a temporary.
  std::string suffix = ids::uuid_v4();
  std::erase(suffix, '-');
  stdfs::path temporary = target.string() + "." + suffix.substr(0, 16) + ".part";
  if (auto made = create_directories(target.parent_path(), mode.dirs); !made) {
    return std::unexpected(std::move(made.error()).context(context));
  }
  Fd f{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode.file)};
  if (f.fd < 0) return std::unexpected(Error(system_text(errno)).context(context));
  // The exchange hands the descriptor over and leaves -1 in the guard, which then closes nothing.
  // From here on the AtomicFile owns both the descriptor and the temporary's name.
  AtomicFile file(std::exchange(f.fd, -1), std::move(target), std::move(temporary), std::move(context));
  // The umask may have taken bits that the mode asks for.
  if (::fchmod(file.fd_, mode.file) != 0) {
    auto failed = file.failed(errno);
    return std::unexpected(std::move(failed.error()));
  }
  return file;
}

// Taking the descriptor leaves -1 behind, which is what keeps the destructor of the moved-from
// object from removing the temporary.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      context_(std::move(other.context_)) {}

// A descriptor still open means that the file was neither committed nor given up: the temporary
// goes and the target stays as it was.
AtomicFile::~AtomicFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temporary_.c_str());
}

// The common end of a failed step. The caller passes errno by value, so close() and unlink()
// cannot overwrite it. Afterwards fd_ is -1: the destructor has nothing left to do, and a further
// write() or commit() reports EBADF.
Result<void> AtomicFile::failed(int err) {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  ::unlink(temporary_.c_str());
  return std::unexpected(Error(system_text(err)).context(context_));
}

Result<void> AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) return failed(EBADF);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The order matters. The bytes are synced before the rename, or a crash could leave the target's
// name on a file without its content; the folder is synced last, once it holds the new entry.
Result<void> AtomicFile::commit() {
  if (fd_ < 0) return failed(EBADF);
  if (::fsync(fd_) != 0) return failed(errno);
  // Some file systems report a late write error on close, so its result counts. fd_ is given up
  // before the call, so failed() does not close the same number again.
  if (::close(std::exchange(fd_, -1)) != 0) return failed(errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return failed(errno);
  sync_directory(target_.parent_path());
  return {};
}

Result<void> write_file_atomically(const stdfs::path& path, std::string_view bytes, WriteMode mode) {
  auto file = AtomicFile::create(path, mode);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

// A missing file is not an error but a success that holds no text; callers have to test both
// layers. An empty file gives an empty string.
Result<std::optional<std::string>> read_file(const stdfs::path& path) {
  auto failed = [&](int err) -> Result<std::optional<std::string>> {
    return std::unexpected(system_error("read " + describe_path(path, resolve_links(path)), err));
  };
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return failed(errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

namespace {

FileIdentity identity_from(const struct stat& st) {
  // Device and inode tell a replaced file, size and time one written in place. The time is in
  // whole nanoseconds: 5 s and 7 ns give 5,000,000,007.
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// write() may take fewer bytes than offered, so each piece is cut by what was taken until nothing
// is left. Empty pieces cause no call.
Result<void> write_pieces(int fd, std::span<const std::string_view> pieces) {
  for (std::string_view bytes : pieces) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error(system_text(errno)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return {};
}

// Best effort, attribute by attribute: what the system will not let us set
// (another owner, a security label) stays as the new file has it.
void copy_extended_attributes(int from, int to) {
  std::string names(4096, '\0');
  ssize_t listed = ::flistxattr(from, names.data(), names.size());
  // The list did not fit into 4096 bytes: ask for its length, then read again. If it grows in
  // between, the second read fails and nothing is copied.
  if (listed < 0 && errno == ERANGE) {
    listed = ::flistxattr(from, nullptr, 0);
    if (listed <= 0) return;
    names.resize(static_cast<std::size_t>(listed));
    listed = ::flistxattr(from, names.data(), names.size());
  }
  if (listed <= 0) return;
  std::string value;
  for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
    // The names stand back to back, each ended by a zero byte: after "user.a" at 0 the next one
    // starts at 7.
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
    if (size < 0) continue;
    value.resize(static_cast<std::size_t>(size));
    // A value whose length changed between the two calls is skipped, not copied in part.
    if (::fgetxattr(from, name, value.data(), value.size()) != size) continue;
    ::fsetxattr(to, name, value.data(), value.size(), 0);
  }
}

}  // namespace

std::optional<FileIdentity> identity_of(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_from(st);
}

// The identity comes from the open descriptor and so belongs to the bytes read, even if the name
// is given to another file meanwhile. It is taken before the first read, so a write that lands
// during reading shows up as a difference later.
Result<std::optional<ReadWithIdentity>> read_file_identified(const stdfs::path& path, std::size_t max_bytes) {
  const std::string shown = describe_path(path, resolve_links(path));
  auto failed = [&](int err) -> Result<std::optional<ReadWithIdentity>> {
    return std::unexpected(system_error("read " + shown, err));
  };
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<ReadWithIdentity>{};
    return failed(errno);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failed(errno);
  const auto too_large = [&]() -> Result<std::optional<ReadWithIdentity>> {
    return fail(fmt::format("{} is larger than {} MiB", shown, max_bytes >> 20));
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  ReadWithIdentity out{{}, identity_from(st)};
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    // The size from fstat() is only a first look: the file may grow while it is read, and files
    // under /proc report 0. The limit is therefore held against the bytes that really arrive.
    if (out.bytes.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<ReadWithIdentity>(std::move(out));
}

// Returns Rewritten::changed, with the file left alone, when it is no longer the one the caller
// read. A file with one name is replaced by rename; one with several hard links is written in
// place.
Result<Rewritten> rewrite_file(const stdfs::path& path, std::span<const std::string_view> pieces,
                               const RewriteOptions& options) {
  const stdfs::path target = resolve_links(path);
  const std::string context = "write " + describe_path(path, target);
  const auto failed = [&](Error e) -> Result<Rewritten> { return std::unexpected(std::move(e).context(context)); };
  const auto unchanged = [&](const std::optional<FileIdentity>& now) {
    // Without a wanted identity the check passes. With one, a file that has since vanished gives
    // no identity and so counts as changed.
    return !options.unchanged_since || now == options.unchanged_since;
  };
  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  if (existed && old.st_nlink > 1) {
    // Renaming would split the names: the others would keep the old text.
    Fd f{::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (f.fd < 0) return failed(Error(system_text(errno)));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return failed(Error(system_text(errno)));
    // Has to come before the truncation, which itself alters size and time. The check is on the
    // open descriptor, so it covers the very file about to be cut.
    if (!unchanged(identity_from(st))) return Rewritten::changed;
    if (::ftruncate(f.fd, 0) != 0) return failed(Error(system_text(errno)));
    if (auto written = write_pieces(f.fd, pieces); !written) return failed(std::move(written.error()));
    if (::fsync(f.fd) != 0) return failed(Error(system_text(errno)));
    return Rewritten::done;
  }

  auto file = AtomicFile::create(target, {existed ? static_cast<mode_t>(old.st_mode & 07777) : options.new_file_mode,
                                          0777});
  if (!file) return std::unexpected(std::move(file.error()));
  if (existed) {
    // Opened a second time by name, since the AtomicFile shows its temporary's path here and not
    // its descriptor. If either file cannot be opened, owner and attributes are not carried over,
    // but the write still goes on.
    Fd temporary{::open(file->temporary().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW)};
    Fd original{::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (temporary.fd >= 0 && original.fd >= 0) {
      // Only root, or an owner who is in the group, may give them back; a
      // change of owner clears set-id bits, so the mode comes after it.
      if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
        [[maybe_unused]] const int kept = ::fchown(temporary.fd, old.st_uid, old.st_gid);
      }
      ::fchmod(temporary.fd, old.st_mode & 07777);
      // ACLs among them, after the mode, whose group bits they set.
      copy_extended_attributes(original.fd, temporary.fd);
    }
  }
  for (std::string_view piece : pieces) {
    if (auto written = file->write(piece); !written) return std::unexpected(std::move(written.error()));
  }
  // The last look before the rename: a file replaced or written to since
  // the caller read it keeps what it has.
  if (!unchanged(identity_of(target))) return Rewritten::changed;
  if (auto placed = file->commit(); !placed) return std::unexpected(std::move(placed.error()));
  return Rewritten::done;
}

// Three outcomes: a lock, an empty optional when somebody else holds it, or an error.
Result<std::optional<FileLock>> FileLock::try_lock(const stdfs::path& path) {
  const auto failed = [&](int err) -> Result<std::optional<FileLock>> {
    return std::unexpected(system_error("lock " + describe_path(path, resolve_links(path)), err));
  };
  // Opened without O_TRUNC: before the lock is ours, the pid in the file belongs to its holder and
  // must stay readable.
  Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (f.fd < 0) return failed(errno);
  if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>{};
    return failed(errno);
  }
  // The holder's pid, for whoever finds the lock taken.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(f.fd, 0) != 0 || ::pwrite(f.fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return failed(errno);
  }
  // The lock lives as long as the descriptor, so it moves into the FileLock; left in the guard it
  // would be closed, and the lock lost, on return.
  return std::optional<FileLock>(FileLock(std::exchange(f.fd, -1)));
}

// Tries at least once, even with a limit of zero, and then about every 20 ms. An error ends the
// wait at once; when time runs out, the result is the empty optional of the last try.
Result<std::optional<FileLock>> FileLock::lock_within(const stdfs::path& path, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto taken = try_lock(path);
    if (!taken || *taken || std::chrono::steady_clock::now() >= until) return taken;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The number ends at the line break: "4242\n" gives 4242. Releasing the lock does not clear the
// file, so the pid may be that of a past holder.
std::optional<pid_t> FileLock::holder(const stdfs::path& path) {
  auto text = read_file(path);
  if (!text || !*text) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars((*text)->data(), (*text)->data() + (*text)->size(), pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

// Closing releases the lock. The file itself stays, so later callers lock the same inode.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

// True means that permissions were taken away, false that nothing had to be done: the file is
// missing or already closed to group and others.
Result<bool> make_owner_only(const stdfs::path& path) {
  const std::string shown = path.string();
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(system_error("check " + shown, errno));
  }
  // A link or a folder under the secret's name is never changed: the mode
  // would land on whatever it points to or holds.
  if (S_ISLNK(named.st_mode)) {
    return fail(shown + " is a symbolic link; replace it with the file itself");
  }
  if (!S_ISREG(named.st_mode)) return fail(shown + " is not a regular file; remove it or put the file there");
  if (named.st_uid != ::geteuid()) {
    return fail(shown + " belongs to another user; make it yours (chown) or remove it");
  }
  if ((named.st_mode & 077) == 0) return false;
  // O_NONBLOCK: a name swapped for a FIFO since the check must not hang us.
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ELOOP) return fail(shown + " is a symbolic link; replace it with the file itself");
    return std::unexpected(system_error("open " + shown, errno));
  }
  struct stat opened {};
  if (::fstat(f.fd, &opened) != 0) return std::unexpected(system_error("check " + shown, errno));
  // lstat() and open() look the name up separately. Equal device and inode numbers show that both
  // met the same file, so the checks made on the first hold for the second.
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return fail(shown + " was replaced while it was checked; try again");
  }
  // Keeps the owner's bits and drops the rest: 0640 becomes 0600, 0755 becomes 0700.
  if (::fchmod(f.fd, opened.st_mode & 0700) != 0) return std::unexpected(system_error("make " + shown + " private", errno));
  return true;
}

// Removes the file at the end of the links and leaves the links themselves, the same target that
// write_file_atomically() would replace. A file already gone counts as removed.
Result<void> remove_file(const stdfs::path& path) {
  const stdfs::path target = resolve_links(path);
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(system_error("remove " + describe_path(path, target), errno));
  }
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    // Without this a write that takes nothing would repeat for ever.
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// Linux shows a file's POSIX access list under this attribute. It can let in named users, which
// the mode bits alone do not spell out.
constexpr const char* kAccessAcl = "system.posix_acl_access";

// Mode 0600 and no access list beyond it. Only the owner (or root) may do
// either; for anyone else the check that follows names the real fault.
void make_private(int fd) {
  ::fchmod(fd, 0600);
  ::fremovexattr(fd, kAccessAcl);  // absent, or a file system without them
}

}  // namespace

Result<OwnerOnly> inspect_owner_only(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_text(errno));
  OwnerOnly out{.owned = st.st_uid == ::geteuid(), .mode = st.st_mode};
  // A size of 0 asks for the length alone, which is enough to know that a list exists. ENODATA
  // means no list and ENOTSUP a file system without them; both leave access_list as it was.
  if (::fgetxattr(fd, kAccessAcl, nullptr, 0) >= 0) {
    out.access_list = true;
  } else if (errno != ENODATA && errno != ENOTSUP) {
    return fail(system_text(errno));
  }
  return out;
}

// A folder gets 0700 and a file 0600 plus the owner's execute bit if it had one: 0644 becomes
// 0600, 0755 becomes 0700. Unlike make_private(), it reports a change that failed.
Result<void> harden_owner_only(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_text(errno));
  // A program keeps its owner's right to run it.
  if (::fchmod(fd, S_ISDIR(st.st_mode) ? 0700 : 0600 | (st.st_mode & S_IXUSR)) != 0) return fail(system_text(errno));
  if (::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) return fail(system_text(errno));
  return {};
}

// Changes nothing. The first rule broken, in the order type, owner, mode, access list, gives the
// message.
Result<void> check_private_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  auto state = inspect_owner_only(fd);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!state->owned) return fail("owned by another user");
  if ((state->mode & 077) != 0) return fail(fmt_mode("open to other users", state->mode));
  if (state->access_list) return fail("has an extended access list");
  return {};
}

// The steps build on each other: open without emptying, tighten the mode, check the result,
// restore blocking mode, and empty the file last. A file that fails the check thus keeps its
// content. Parent folders that are missing are made with 0700.
Result<proc::Fd> open_private_file(const stdfs::path& path, PrivateAccess access) {
  if (auto made = create_directories(path.parent_path(), 0700); !made) return std::unexpected(made.error());
  int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  switch (access) {
    case PrivateAccess::append: flags |= O_WRONLY | O_APPEND; break;
    case PrivateAccess::replace: flags |= O_WRONLY; break;
    case PrivateAccess::read_write: flags |= O_RDWR; break;
  }
  // O_NONBLOCK keeps a FIFO put in its place from holding the open; the
  // check refuses it, and a regular file ignores the flag.
  proc::Fd fd(::open(path.c_str(), flags | O_NONBLOCK, 0600));
  if (!fd) return fail(system_text(errno));
  struct stat st {};
  // Tightened only when it is a regular file of our own, so a device or a file of another user is
  // not altered before the check refuses it.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) make_private(fd.get());
  if (auto checked = check_private_file(fd.get()); !checked) return std::unexpected(checked.error());
  // F_SETFL replaces the status flags as a whole: O_NONBLOCK goes, and O_APPEND has to be named
  // again to survive.
  if (::fcntl(fd.get(), F_SETFL, flags & O_APPEND) != 0) return fail(system_text(errno));
  if (access == PrivateAccess::replace && ::ftruncate(fd.get(), 0) != 0) return fail(system_text(errno));
  return fd;
}

Result<void> write_private_file(const stdfs::path& path, std::string_view bytes) {
  auto fd = open_private_file(path, PrivateAccess::replace);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = write_all(fd->get(), bytes); !written) return written;
  // release() comes first, so the handle does not close the same number a second time; the result
  // of close() may carry a late write error.
  if (::close(fd->release()) != 0) return fail(system_text(errno));
  return {};
}

// True once the lock is held, false when time ran out. It tries at least once and sleeps `step`
// between tries. The caller keeps the descriptor and with it the lock.
Result<bool> lock_descriptor(int fd, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(system_text(errno));
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

// Opens one plain name inside the folder `dir`. A slash, "." or ".." is refused with EINVAL, so
// the lookup cannot leave that folder, and a zero byte because it would cut the name short at the
// system call.
std::expected<proc::Fd, int> open_beneath(int dir, std::string_view name, int flags, mode_t mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(EINVAL);
  }
  const std::string component(name);
  // openat2 takes nothing beside O_PATH but O_CLOEXEC, O_DIRECTORY and O_NOFOLLOW.
  flags |= (flags & O_PATH) ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;
  // Shared by all threads. Two of them may meet ENOSYS at the same time; both then clear the flag
  // and take the fallback.
  static std::atomic<bool> have_openat2{true};
  if (have_openat2) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dir, component.c_str(), &how, sizeof how);
    if (fd >= 0) return proc::Fd(static_cast<int>(fd));
    // Only a kernel without the call leads to the fallback. Other errors are the answer itself,
    // such as ELOOP for a link.
    if (errno != ENOSYS) return std::unexpected(errno);
    // Kernels before 5.6: one component with O_NOFOLLOW is the same walk.
    have_openat2 = false;
  }
  int fd = ::openat(dir, component.c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(errno);
  return proc::Fd(fd);
}

// The kernel's present name for the open file, which follows renames. For a deleted file the text
// ends in " (deleted)".
Result<stdfs::path> descriptor_path(int fd) {
  std::error_code ec;
  auto path = stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return fail(ec.message());
  return path;
}

std::expected<std::vector<std::string>, int> names_at(int dir) {
  // closedir() closes the descriptor it was given, so the listing works on a copy and `dir` stays
  // open for the caller.
  int listing_fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    const int error = errno;
    ::close(listing_fd);
    return std::unexpected(error);
  }
  // The copy shares its offset with `dir`: a folder listed before starts over.
  ::rewinddir(listing);
  std::vector<std::string> names;
  // readdir() returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before the loop and saved before closedir() can change it.
  errno = 0;
  while (auto* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int listed = errno;
  ::closedir(listing);
  if (listed != 0) return std::unexpected(listed);
  return names;
}

std::expected<proc::Fd, int> make_folder_beneath(int dir, std::string_view name, mode_t mode) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::unexpected(EINVAL);
  }
  // An existing entry is accepted here and judged by the open below, which fails unless it is a
  // real folder. "." and ".." also get this far and are refused there.
  if (::mkdirat(dir, std::string(name).c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
  return open_beneath(dir, name, O_RDONLY | O_DIRECTORY);
}

namespace {

// Reads the file that the O_PATH descriptor `file` holds.
std::expected<std::string, int> read_owned_path_fd(const proc::Fd& file, uid_t owner, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno);
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so links have to be told apart
  // here.
  if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  if (st.st_uid != owner) return std::unexpected(EPERM);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(EFBIG);
  // Reopened through the descriptor: the very file checked, whatever its name holds now.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  Fd f{::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return std::unexpected(errno);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    // The size checked above may be out of date by now, so the limit is applied again to what
    // arrives.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(EFBIG);
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

std::expected<std::string, int> read_owned_file(const stdfs::path& path, uid_t owner, std::size_t max_bytes) {
  // O_PATH takes hold of the file without opening it for reading: a FIFO does not block and a
  // device is not started before type and owner are known.
  proc::Fd file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::unexpected(errno);
  return read_owned_path_fd(file, owner, max_bytes);
}

// The same checks as read_owned_file(), but the name is looked up in the open folder `dir`,
// whatever path leads to it now.
std::expected<std::string, int> read_owned_file_beneath(int dir, std::string_view name, uid_t owner,
                                                        std::size_t max_bytes) {
  auto file = open_beneath(dir, name, O_PATH);
  if (!file) return std::unexpected(file.error());
  return read_owned_path_fd(*file, owner, max_bytes);
}

namespace {

// Empties the open folder `dir`, depth first; links are removed as
// entries, never followed.
Result<void> empty_directory(int dir, int depth) {
  // Each level keeps a folder descriptor open and a stack frame in use, so the depth needs a
  // bound.
  if (depth > 256) return fail("folder tree is too deep to remove");
  // The names are collected before the first removal, so that deleting entries cannot disturb the
  // listing.
  auto names = names_at(dir);
  if (!names) return fail(system_text(names.error()));
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(system_text(errno));
    if (S_ISDIR(st.st_mode)) {
      // open_beneath() refuses links: a folder swapped for one since the fstatat() gives an error
      // here and is not walked into.
      auto child = open_beneath(dir, name, O_RDONLY | O_DIRECTORY);
      if (!child) return fail(system_text(child.error()));
      if (auto emptied = empty_directory(child->get(), depth + 1); !emptied) return emptied;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return fail(system_text(errno));
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
      return fail(system_text(errno));
    }
  }
  return {};
}

}  // namespace

// A missing name counts as success; a file or a link under it is an error and stays. The first
// failure stops the walk, and what was removed until then is gone. The folder itself goes last,
// since AT_REMOVEDIR takes only an empty one.
Result<void> remove_tree_at(int dir, std::string_view name) {
  auto child = open_beneath(dir, name, O_RDONLY | O_DIRECTORY);
  if (!child) {
    if (child.error() == ENOENT) return {};
    return fail(system_text(child.error()));
  }
  if (auto emptied = empty_directory(child->get(), 0); !emptied) return emptied;
  if (::unlinkat(dir, std::string(name).c_str(), AT_REMOVEDIR) != 0) return fail(system_text(errno));
  return {};
}

}  // namespace velmoran::fs
