/*
 * Unpacks a gzip-compressed tar into a staging folder and lets it pass only when its contents
 * agree with its own manifest. One descriptor serves the whole read: it is checked for type and
 * size, hashed, rewound and then streamed entry by entry. The path, digest and size gathered for
 * each staged file go to `verify_manifest`, and only then are the executable modes set. Inspection
 * wraps this in a temporary folder and compares the outcome with the signed catalog. A failed read
 * returns at once and leaves the partly filled folder to its caller.
 */
#include "driver/extensions/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/archive/archive.hpp"
#include "base/digest.hpp"
#include "base/fs.hpp"
#include "base/platform.hpp"
#include "driver/extensions/manifest_check.hpp"
#include "driver/extensions/owned.hpp"

namespace quv::extensions {
namespace fs = velmoran::fs;
using velmoran::fail;

namespace {

// The limits are inclusive: a path of 512 bytes passes and one of 513 does not. The expanded limit
// is 8 GiB over all entries together, counted from the sizes their headers declare.
constexpr std::uint64_t kMostEntryPath = 512;
constexpr std::size_t kMostFiles = 4096;
constexpr std::uint64_t kMostExpanded = 8ull << 30;
constexpr std::size_t kChunk = 65536;

Error os_error(std::string what, int err) { return velmoran::system_error(std::move(what), err); }

// Shared by the second size check and the hashing loop, so a file that grows after the first check
// gives the same message in both.
std::string hashing_limit() { return "archive exceeds the " + std::to_string(kLargestArchive) + " byte limit"; }

// Makes the folders above a file, never the file itself: for "models/a/b.bin" it walks `models`
// and `models/a` and stops. Each folder is opened from the descriptor of the one above it, so no
// full path is resolved again on the way.
Result<void> ensure_staging_parents(int staging, const std::vector<std::string>& parts) {
  // A duplicate, because `current` is replaced at every level while the caller's descriptor has to
  // stay open.
  Fd current(::fcntl(staging, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(os_error("open staging directory", errno));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto& name = parts[i];
    // These names would stay in place or climb out of the staging folder, so the walk refuses them
    // whatever the caller has checked.
    if (name.empty() || name == "." || name == "..") return fail("staging destination contains an unsafe parent");
    auto next = open_child_directory(current.get(), name);
    // A missing folder is told from other failures by the text of its error, so
    // `open_child_directory` must keep that message exactly equal to the system's for ENOENT. With
    // other wording no new folder would be made and the first nested entry would fail.
    if (!next && next.error().message == std::generic_category().message(ENOENT)) {
      if (auto made = create_private_directory(current.get(), name); !made) return std::unexpected(std::move(made.error()));
      next = open_child_directory(current.get(), name);
    }
    if (!next) return std::unexpected(std::move(next.error()));
    current = std::move(*next);
  }
  return {};
}

// Copies the body of the entry `tar` stands at into a new file and returns its SHA-256 in hex. The
// parent folders must exist already. On failure the partial file stays behind for whoever removes
// the staging folder.
Result<std::string> stage_archive_entry(int staging, velmoran::archive::TarStream& tar, std::string_view path,
                                        std::uint64_t declared) {
  auto parent = open_owned_parent(staging, path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // O_EXCL makes an existing name an error, so an entry cannot overwrite a file staged before it.
  auto file = fs::open_beneath(parent->dir.get(), parent->name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return std::unexpected(os_error("create " + std::string(path), file.error()));
  if (auto hardened = harden_extension_acl(file->get()); !hardened) return std::unexpected(std::move(hardened.error()));
  if (auto checked = check_owner_only_acl(file->get()); !checked) return std::unexpected(std::move(checked.error()));
  velmoran::digest::Sha256 hash;
  std::string chunk(kChunk, '\0');
  std::uint64_t count = 0;
  for (;;) {
    auto got = tar.read(chunk.data(), chunk.size());
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    // Tested before the addition, since an unsigned sum would wrap round to a small number and
    // pass the next check.
    if (count > UINT64_MAX - *got) return fail("archive entry size overflow");
    count += *got;
    // Comes before the write, so no more than the declared number of bytes reaches the disk.
    if (count > declared) return fail("archive entry exceeded its declared or supported size");
    const std::string_view piece(chunk.data(), *got);
    hash.update(piece);
    if (auto written = fs::write_all(file->get(), piece); !written) return std::unexpected(std::move(written.error()));
  }
  // Catches the short body: 100 bytes declared and 10 read leaves the loop normally and fails
  // here.
  if (count != declared) {
    return fail("archive entry declared " + std::to_string(declared) + " bytes but contained " + std::to_string(count));
  }
  // The digest is handed out only after the file's data has been flushed, so a write error that
  // shows up late still fails the entry.
  if (::fsync(file->get()) != 0) return std::unexpected(os_error("flush " + std::string(path), errno));
  return hash.finish_hex();
}

// `executable` files may be run by their owner, and only by them.
Result<void> lock_down_again(int staging, std::string_view relative, bool executable = false) {
  // The file is looked up afresh from the staging folder, as its descriptor was closed after
  // staging. O_NONBLOCK keeps the open from hanging should the name turn out to be a FIFO.
  auto parent = open_owned_parent(staging, relative);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto file = fs::open_beneath(parent->dir.get(), parent->name, O_RDONLY | O_NONBLOCK);
  if (!file) return std::unexpected(os_error("open " + std::string(relative), file.error()));
  // Files were created 0600, so only executables need a new mode. It is set before the access list
  // is hardened and checked, so that the check sees the final state.
  if (executable && ::fchmod(file->get(), 0700) != 0) return std::unexpected(os_error("set owner-only mode", errno));
  if (auto hardened = harden_extension_acl(file->get()); !hardened) return hardened;
  return check_owner_only_acl(file->get());
}

}  // namespace

// The manifest may stand anywhere among the entries, so everything is staged under the fixed
// limits first and judged against the manifest afterwards.
Result<ArchiveInspection> read_extension_archive(const std::filesystem::path& archive, const KnownExtension& expected,
                                                 int staging) {
  const std::string shown = archive.string();
  auto opened = open_file_no_follow(archive);
  if (!opened) {
    // A link at the end of the path makes the no-follow open fail with ELOOP, which arrives as the
    // innermost cause; it gets a message of its own.
    if (!opened.error().causes.empty() && opened.error().causes.back() == std::generic_category().message(ELOOP)) {
      return fail("archive is a symbolic link: " + shown);
    }
    return std::unexpected(std::move(opened.error()));
  }
  struct stat st {};
  // Looks at the open descriptor and not the path, so the file that is checked is the one that is
  // read.
  if (::fstat(opened->get(), &st) != 0) return std::unexpected(os_error("inspect archive " + shown, errno));
  // A FIFO or device would block the reader: only a regular file is read.
  if (!S_ISREG(st.st_mode)) return fail("archive is not a regular local file: " + shown);
  if (static_cast<std::uint64_t>(st.st_size) > kLargestArchive) {
    return fail("archive exceeds the " + std::to_string(kLargestArchive) + " byte input limit");
  }
  // The descriptor was opened non-blocking for the check; reads block.
  ::fcntl(opened->get(), F_SETFL, ::fcntl(opened->get(), F_GETFL) & ~O_NONBLOCK);
  if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kLargestArchive) {
    return fail(hashing_limit());
  }

  ArchiveInspection out;
  {
    velmoran::digest::Sha256 hash;
    std::string chunk(kChunk, '\0');
    std::uint64_t count = 0;
    for (;;) {
      const ssize_t n = ::read(opened->get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error("inspect archive " + shown, errno));
      if (n == 0) break;
      count += static_cast<std::uint64_t>(n);
      // The size from fstat is not relied on: the file may grow while it is read, so the bytes are
      // counted as they come.
      if (count > kLargestArchive) return fail(hashing_limit());
      hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
    out.archive_sha256 = hash.finish_hex();
    out.archive_size = count;
  }
  // Hashing left the offset at the end. Going back on the same descriptor makes the unpacked file
  // the one just hashed, without opening the path a second time.
  if (::lseek(opened->get(), 0, SEEK_SET) != 0) {
    return std::unexpected(os_error("rewind archive", errno).context("read extension archive"));
  }

  velmoran::archive::GzipReader gzip(opened->get());
  velmoran::archive::TarStream tar([&gzip](char* to, std::size_t size) { return gzip.read(to, size); });
  std::set<std::string> staged;
  std::vector<FoundFile> found;
  for (;;) {
    auto header = tar.next();
    if (!header) return std::unexpected(std::move(header.error()).context("read extension archive entry"));
    // An empty header marks the end of the archive, as opposed to the error handled above.
    if (!*header) break;
    const auto& entry = **header;
    auto parts = portable_relative_path(entry.path);
    if (!parts) return std::unexpected(std::move(parts.error()));
    // Folder entries are skipped, not created: a folder appears only as the parent of a file, and
    // an empty one in the archive leaves no trace.
    if (parts->empty() || entry.type == '5') continue;
    std::string canonical;
    // Joined again from the checked parts, so duplicates are found under one spelling, which is
    // also the name used for staging and for the manifest check.
    for (const auto& part : *parts) canonical += (canonical.empty() ? "" : "/") + part;
    // Tar marks a regular file with '0' or, in old archives, with a zero byte. Links, devices and
    // FIFOs carry other types and end the read.
    if (entry.type != '0' && entry.type != '\0') return fail("archive entry " + canonical + " is not a regular file");
    if (entry.path.size() > kMostEntryPath) {
      return fail("archive path exceeds the " + std::to_string(kMostEntryPath) + " byte limit");
    }
    if (staged.contains(canonical)) return fail("archive contains duplicate entry " + canonical);
    if (staged.size() >= kMostFiles) return fail("archive contains more than " + std::to_string(kMostFiles) + " files");
    if (entry.size > kLargestFile) {
      return fail("archive entry " + canonical + " exceeds the " + std::to_string(kLargestFile) + " byte file limit");
    }
    if (entry.path == kManifestFile && entry.size > kInMemoryLimit) {
      return fail(std::string(kManifestFile) + " exceeds the " + std::to_string(kInMemoryLimit) + " byte in-memory limit");
    }
    // The sum cannot wrap: the total so far is at most 8 GiB and this entry has passed the file
    // limit. Two files of 4294967296 bytes reach the limit exactly and pass; one more byte is
    // refused.
    out.expanded_size += entry.size;
    if (out.expanded_size > kMostExpanded) {
      return fail("archive expands beyond the " + std::to_string(kMostExpanded) + " byte limit");
    }
    // The header checks all come before this point, so a refused entry creates neither a folder
    // nor a file.
    if (auto parents = ensure_staging_parents(staging, *parts); !parents) return std::unexpected(std::move(parents.error()));
    auto digest = stage_archive_entry(staging, tar, canonical, entry.size);
    if (!digest) return std::unexpected(std::move(digest.error()).context("stage archive entry " + canonical));
    staged.insert(canonical);
    found.push_back({canonical, std::move(*digest), entry.size});
  }
  // What follows the end blocks is only the record's zero padding, and the
  // gzip member ends there: nothing hides after the archive.
  {
    std::string rest(kChunk, '\0');
    std::uint64_t trailing = 0;
    for (;;) {
      auto got = gzip.read(rest.data(), rest.size());
      if (!got) return std::unexpected(std::move(got.error()).context("read extension archive"));
      if (*got == 0) break;
      trailing += *got;
      // When all bytes are zero the search gives npos, which is larger than any count, so the
      // comparison is false. Even pure zeros may not run on beyond the in-memory limit.
      if (trailing > kInMemoryLimit || rest.find_first_not_of('\0') < *got) {
        return fail("read extension archive: the archive holds data after its end");
      }
    }
  }
  // The names in `staged` are full relative paths, so a manifest inside a subfolder does not
  // count.
  if (!staged.contains(std::string(kManifestFile))) {
    return fail("archive does not contain " + std::string(kManifestFile) + " at its root");
  }
  // Read back from the staged copy. The raw bytes are kept beside the parsed form because the
  // catalog signs a digest of them.
  auto bytes = read_owned_regular_file(staging, kManifestFile);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto manifest = read_record<ExtensionManifest>(*bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()).context("parse " + std::string(kManifestFile)));
  if (auto verified = verify_manifest(*manifest, expected, found); !verified) return std::unexpected(std::move(verified.error()));
  if (auto locked = lock_down_again(staging, kManifestFile); !locked) return std::unexpected(std::move(locked.error()));
  // Must follow `verify_manifest`: the `executable` flag comes from the manifest, and no file gets
  // its run permission before that has been accepted.
  for (const auto& file : manifest->files) {
    if (auto locked = lock_down_again(staging, file.path, file.executable); !locked) {
      return std::unexpected(std::move(locked.error()));
    }
  }
  out.manifest = std::move(*manifest);
  out.manifest_bytes = std::move(*bytes);
  return out;
}

Result<void> check_catalog_match(const ArchiveInspection& inspection, const InstallDecision& decision) {
  if (!decision.verified) return {};
  const auto& p = decision.verified->catalog.payload;
  // The clock is read again because unpacking takes time and a catalog valid at the start may have
  // run out since. The expiry second itself is already too late.
  auto now = now_unix_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  if (*now >= p.expires_unix) return fail("signed extension catalog has expired");
  const auto& m = inspection.manifest;
  // The manifest is compared by the digest of its exact bytes, so even a change of whitespace
  // fails, besides the statements compared field by field.
  if (inspection.archive_size != p.archive_size || inspection.archive_sha256 != p.archive_sha256 ||
      sha256_hex(inspection.manifest_bytes) != p.manifest_sha256 || m.version != p.version || m.license != p.license ||
      m.source != p.source || m.corresponding_source_uri != p.corresponding_source_uri ||
      m.corresponding_source_revision != p.corresponding_source_revision || m.provenance != p.provenance) {
    return fail("manifest identity or provenance does not exactly match signed catalog");
  }
  // Empty lists fail here at once; otherwise the loops below would find nothing missing and let a
  // manifest without components or models pass.
  bool notices = !m.components.empty() && !m.models.empty() && m.corresponding_source_file.has_value();
  for (const auto& component : m.components) notices = notices && component.notice_file.has_value();
  for (const auto& model : m.models) notices = notices && model.license_file.has_value();
  if (!notices) {
    return fail(
        "verified perception extensions require digest-bound notice, corresponding-source, and model-license files");
  }
  return {};
}

Result<ArchiveInspection> inspect_extension_archive(const InstallDecision& decision) {
  const std::filesystem::path base = velmoran::platform::temp_directory();
  const std::string name = process_scoped_name("quv-extension-inspect");
  auto parent = open_directory_no_reparse(base);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (auto made = create_private_directory(parent->get(), name); !made) return std::unexpected(std::move(made.error()));
  // Starts as a failure because a Result needs a value before the block assigns it; both branches
  // below replace it.
  Result<ArchiveInspection> read = fail("inspection folder could not be opened");
  {
    auto folder = open_child_directory(parent->get(), name);
    if (folder) read = read_extension_archive(decision.archive, kPerception, folder->get());
    else read = std::unexpected(std::move(folder.error()));
  }
  // Runs after success and failure alike, and after the block has closed the folder's descriptor.
  // If reading failed too, that error is the one returned, since it says more than a failed
  // removal.
  auto removed = remove_owned_directory(parent->get(), name);
  if (!read) return read;
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (auto matched = check_catalog_match(*read, decision); !matched) return std::unexpected(std::move(matched.error()));
  return read;
}

}  // namespace quv::extensions
