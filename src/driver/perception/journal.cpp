/*
 * Keeps a crash record for one worker profile as a small file that is moved between names in the
 * same folder. Writing goes to the pending name, is synced and then renamed to the journal name;
 * retiring renames that to the cleared name and unlinks it. Replay works out from the one name
 * present how far an earlier run got and finishes the job. At most one of the three names may
 * exist, so writing refuses to start beside any of them and replay refuses to choose between two.
 * The caller has to create the profile after the write has succeeded and retire the journal after
 * the profile is gone.
 */
#include "driver/perception/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"

namespace quv::perception {

namespace stdfs = std::filesystem;
using velmoran::proc::Fd;

namespace {

// The suffix is added after any existing extension: "/a/x.lock" with ".profile" becomes
// "/a/x.lock.profile". A path ending in a slash has no file name, so "/a/" takes the fallback and
// stays inside that folder.
stdfs::path with_suffix(const stdfs::path& path, std::string_view fallback, std::string_view suffix) {
  std::string name = path.has_filename() ? path.filename().string() : std::string(fallback);
  name += suffix;
  return (path.has_filename() ? path.parent_path() : path) / name;
}

// UTF-16 code units of valid UTF-8 text.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    // Continuation bytes (10xxxxxx) belong to a character already counted at its lead byte.
    if ((c & 0xC0) == 0x80) continue;
    // A lead byte from F0 up starts a four-byte sequence, which UTF-16 writes as a surrogate pair.
    // So "a" counts 1, a two-byte "é" 1 and an emoji 2.
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Renames without replacing, then makes the rename durable.
int rename_durably(const stdfs::path& from, const stdfs::path& to) {
  // RENAME_NOREPLACE makes the kernel refuse an existing target with EEXIST, which also covers a
  // file that appears after the caller's own existence test.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return errno;
  // A rename changes the folder's entries, so the folder is what gets synced. A bare file name has
  // an empty parent, which stands for the current folder.
  Fd dir(::open(to.parent_path().empty() ? "." : to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return 0;
}

// Opens a journal file for reading as itself: a link is not a regular
// file; a folder does not open.
ParseResult<Fd> open_regular(const stdfs::path& path, std::string_view open_failed, std::string_view not_regular) {
  // O_NOFOLLOW turns a final link into ELOOP. O_NONBLOCK keeps the open of a FIFO without a writer
  // from hanging; the type test below then rejects it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(containment_error(std::string(not_regular)));
    return std::unexpected(containment_os_error(std::string(open_failed), errno));
  }
  struct stat st {};
  // The test is made on the open descriptor, so it describes the very file that will be read, even
  // if the path is changed meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(containment_error(std::string(not_regular)));
  // Linux does open a folder read-only, so the failure is reported here as EISDIR.
  if (S_ISDIR(st.st_mode)) return std::unexpected(containment_os_error(std::string(open_failed), EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(containment_error(std::string(not_regular)));
  return fd;
}

}  // namespace

stdfs::path appcontainer_journal_path(const stdfs::path& lease_path) {
  return with_suffix(lease_path, "runtime-acl.lock", ".profile");
}
stdfs::path pending_journal_path(const stdfs::path& journal) {
  return with_suffix(journal, "runtime-acl.profile", ".pending");
}
stdfs::path cleared_journal_path(const stdfs::path& journal) {
  return with_suffix(journal, "runtime-acl.profile", ".cleared");
}

bool matches_profile_name(std::string_view name, std::string_view prefix) {
  // The 33 is the full stop plus 32 digits. Testing the size first also keeps the index of the
  // full stop in range.
  if (name.size() != prefix.size() + 33 || !name.starts_with(prefix) || name[prefix.size()] != '.') return false;
  for (char c : name.substr(prefix.size() + 1)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_legacy_profile_name(std::string_view name) {
  // The old prefix has 40 characters, so a full name has 40 + 33 = 73 units. That is over the
  // AppContainer limit of 64, so no profile can exist under it.
  return matches_profile_name(name, kLegacyProfilePrefix) && utf16_units(name) > 64;
}

ParseResult<void> validate_profile_name(std::string_view name) {
  // Length is tested before shape, so an overlong name gets the limit message even when its prefix
  // is wrong too.
  if (utf16_units(name) > 64) {
    return std::unexpected(containment_error("the perception AppContainer profile name exceeds the Windows limit"));
  }
  if (!matches_profile_name(name, kProfilePrefix)) {
    return std::unexpected(containment_error("the perception AppContainer recovery journal is malformed"));
  }
  return {};
}

std::string fresh_profile_name() {
  std::string uuid = velmoran::ids::uuid_v4();
  std::erase(uuid, '-');
  // The hyphens have to go because validation accepts hexadecimal digits only. The result is 29 +
  // 1 + 32 = 62 units, within the limit of 64.
  return std::string(kProfilePrefix) + "." + uuid;
}

bool journal_state_exists(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

ParseResult<CommittedJournal> write_appcontainer_journal(stdfs::path journal, std::string_view profile) {
  if (auto valid = validate_profile_name(profile); !valid) return std::unexpected(std::move(valid.error()));
  const stdfs::path pending = pending_journal_path(journal);
  // Any leftover state has to be replayed first; a new name written over it would lose track of
  // the older profile.
  if (journal_state_exists(journal) || journal_state_exists(pending) ||
      journal_state_exists(cleared_journal_path(journal))) {
    return std::unexpected(containment_error("the perception AppContainer recovery journal already exists"));
  }
  // O_EXCL fails if another writer has created the pending file since the test above.
  Fd fd(::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(containment_os_error("failed to create the perception AppContainer recovery journal", errno));
  // The error comes in by value because the unlink may change errno. Removing the pending file
  // lets a later write start again.
  auto persist_failed = [&](int error) {
    ::unlink(pending.c_str());
    return std::unexpected(containment_os_error("failed to persist the perception AppContainer recovery journal", error));
  };
  // The newline marks a complete entry; replay refuses content without it.
  const std::string content = std::string(profile) + "\n";
  // A write that takes no bytes leaves errno 0: no system error to give.
  errno = 0;
  if (auto written = velmoran::fs::write_all(fd.get(), content); !written) return persist_failed(errno);
  // The content must reach the disk before the rename, or a crash could leave a committed journal
  // that is empty or cut short.
  if (::fsync(fd.get()) != 0) return persist_failed(errno);
  if (int error = rename_durably(pending, journal); error != 0) return persist_failed(error);
  return CommittedJournal{std::move(journal), false};
}

ParseResult<void> replay_appcontainer_journal(const stdfs::path& journal, ProfileStore* profiles) {
  const stdfs::path pending = pending_journal_path(journal);
  const stdfs::path cleared = cleared_journal_path(journal);
  const bool has_committed = journal_state_exists(journal);
  const bool has_pending = journal_state_exists(pending);
  const bool has_cleared = journal_state_exists(cleared);
  if (int(has_committed) + int(has_pending) + int(has_cleared) > 1) {
    return std::unexpected(containment_error("multiple perception AppContainer recovery journal states exist"));
  }
  if (has_pending) {
    // A pending name was never committed, so its profile was not yet made and the content need not
    // be read. The file is opened only to make sure that a regular file is being removed.
    auto fd = open_regular(pending, "failed to open the pending perception AppContainer journal",
                           "the pending perception AppContainer journal is not a regular file");
    if (!fd) return std::unexpected(std::move(fd.error()));
    fd->reset();
    if (::unlink(pending.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(containment_os_error("failed to remove the pending perception AppContainer journal", errno));
    }
    return {};
  }
  if (!has_committed && !has_cleared) return {};
  // A cleared journal goes through the same reading and profile removal as a committed one; only
  // the rename to the cleared name is left out.
  const stdfs::path& source = has_committed ? journal : cleared;
  auto fd = open_regular(source, "failed to open the perception AppContainer recovery journal",
                         "the perception AppContainer recovery journal is not a regular file");
  if (!fd) return std::unexpected(std::move(fd.error()));
  // A current entry takes 63 bytes with its newline and a legacy one 74, so 256 is ample and
  // bounds what an oversized file can make us read.
  std::string content(256, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(fd->get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(containment_os_error("failed to read the perception AppContainer recovery journal", errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  // The empty test must come before back(). UTF-8 is tested here because the name checks count
  // units on the assumption of valid text.
  if (content.empty() || content.back() != '\n' || !velmoran::text::is_valid_utf8(content)) {
    return std::unexpected(containment_error("the perception AppContainer recovery journal is malformed"));
  }
  content.pop_back();
  // There is no profile to delete for a legacy name, and validation would refuse it for its
  // length, leaving the journal stuck. It is just retired.
  if (!is_legacy_profile_name(content)) {
    if (auto valid = validate_profile_name(content); !valid) return std::unexpected(std::move(valid.error()));
    if (profiles != nullptr) {
      if (auto removed = profiles->remove(content); !removed) return std::unexpected(std::move(removed.error()));
    }
  }
  // Only now, with the profile gone, may the journal leave the committed state. If removal failed
  // or the process died earlier, the committed file is still there and the next replay tries
  // again.
  if (has_committed) {
    if (auto committed = commit_journal_removal(journal, journal); !committed) return committed;
  }
  return remove_cleared_journal(journal);
}

// `source` is the file that gets renamed; `journal` only gives the cleared name.
ParseResult<void> commit_journal_removal(const stdfs::path& source, const stdfs::path& journal) {
  const stdfs::path cleared = cleared_journal_path(journal);
  if (journal_state_exists(cleared)) {
    return std::unexpected(containment_error("multiple perception AppContainer recovery journal states exist"));
  }
  if (int error = rename_durably(source, cleared); error != 0) {
    return std::unexpected(containment_os_error("failed to commit perception AppContainer journal removal", error));
  }
  return {};
}

ParseResult<void> remove_cleared_journal(const stdfs::path& journal) {
  const stdfs::path cleared = cleared_journal_path(journal);
  // A file already gone counts as removed, so this step can be repeated.
  if (::unlink(cleared.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        containment_os_error("failed to remove the cleared perception AppContainer recovery journal", errno));
  }
  return {};
}

}  // namespace quv::perception
