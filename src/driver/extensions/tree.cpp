/*
 * Walks an installed extension folder through directory descriptors, either reading it back or
 * making it owner-only. Verification reads the manifest, compares the scanned file set with the
 * declared one, hashes the declared files, then checks ownership and the install record.
 * Convergence alternates hardening with such a verification until it passes, fails for another
 * reason or runs out of attempts or time. That loop depends on errors coming up with their cause
 * intact, because the cause decides whether another attempt is made.
 */
#include "driver/extensions/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/digest.hpp"
#include "base/fs.hpp"
#include "base/retry.hpp"
#include "base/time.hpp"
#include "driver/extensions/installed.hpp"

namespace quv::extensions {
namespace fs = velmoran::fs;
using velmoran::fail;

namespace {

// The tree limits are inclusive. The file count takes in the manifest and the install record, so
// at most 4096 declared files fit beside them.
constexpr std::uint64_t kLargestTree = 8ull << 30;
constexpr std::size_t kMostInstalledFiles = 4098;

std::string system_text(int err) { return std::generic_category().message(err); }

// A snapshot taken at listing time: the object behind the name may be another one by the time it
// is opened, so whoever opens it has to cope with a changed kind.
struct Entry {
  std::string name;
  struct stat st {};
};

// The folder's entries with their own (unfollowed) attributes.
Result<std::vector<Entry>> list_entries(int dir) {
  auto names = list_directory(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<Entry> out;
  for (auto& name : *names) {
    Entry e{std::move(name)};
    // Not following links is what lets the callers see S_ISLNK at all. An entry that vanishes
    // after the names were read fails the whole listing.
    if (::fstatat(dir, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(Error(system_text(errno)));
    out.push_back(std::move(e));
  }
  return out;
}

// `files` and `total` are shared by the whole recursion, so the limits bound the tree and not a
// single folder. On failure both are left partly filled. Permissions are checked here for folders;
// those of the files are left to check_installed_files_owned.
Result<void> scan_installed_tree(int dir, const std::string& prefix, std::set<std::string>& files,
                                 std::uint64_t& total) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return std::unexpected(Error(system_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kReparseFolder));
  if (auto checked = check_owner_only_acl(dir); !checked) return checked;
  auto entries = list_entries(dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    // Inside "model/deep" the entry "w.bin" becomes "model/deep/w.bin", the form in which the
    // manifest's paths are compared; at the root there is no leading slash.
    const std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (S_ISLNK(entry.st.st_mode)) return fail("installed extension contains a symbolic link: " + relative);
    if (S_ISDIR(entry.st.st_mode)) {
      auto child = open_child_directory(dir, entry.name);
      if (!child) return std::unexpected(std::move(child.error()));
      if (auto walked = scan_installed_tree(child->get(), relative, files, total); !walked) return walked;
      continue;
    }
    const auto size = static_cast<std::uint64_t>(entry.st.st_size);
    if (size > kLargestFile) return fail("installed file exceeds the supported file limit: " + relative);
    // Tested before the addition, since an unsigned sum would wrap to a small number and slip
    // under the tree limit.
    if (total > UINT64_MAX - size) return fail("installed extension size overflow");
    total += size;
    // Two files of 4 GiB reach exactly 8 GiB and pass; one more byte in a third file is refused.
    if (total > kLargestTree) return fail("installed extension exceeds the supported expanded size");
    files.insert(relative);
    if (files.size() > kMostInstalledFiles) return fail("installed extension contains too many files");
  }
  return {};
}

// The file's own attributes below `dir`, unfollowed.
Result<struct stat> installed_attributes(int dir, const std::string& relative) {
  auto parent = open_owned_parent(dir, relative);
  if (!parent) return std::unexpected(std::move(parent.error()).context("inspect installed file " + relative));
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(velmoran::system_error("inspect installed file " + relative, errno));
  }
  // Because the link was not followed, this turns away links as well as folders.
  if (!S_ISREG(st.st_mode)) return fail("installed path is not a regular file: " + relative);
  return st;
}

// Hardened, then checked at once: a grant that slips in between is caught
// here, not later by whoever trusts the object.
Result<void> harden_and_check(int fd) {
  if (auto hardened = harden_extension_acl(fd); !hardened) return hardened;
  return check_owner_only_acl(fd);
}

Result<void> refuse_link(std::string_view name) {
  return fail("refusing to harden extension directory containing symbolic link " + std::string(name));
}

}  // namespace

Result<std::string> sha256_owned_file(int dir, std::string_view relative) {
  auto file = open_owned_file(dir, relative);
  if (!file) return std::unexpected(std::move(file.error()));
  // A file still growing while it is hashed stops here, not at the disk's end.
  constexpr std::uint64_t kLargestHashed = 4294967296ull;
  velmoran::digest::Sha256 hash;
  std::string chunk(65536, '\0');
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file->get(), chunk.data(), chunk.size());
    // A signal interrupted the read before it delivered anything, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(velmoran::system_error("read " + std::string(relative), errno));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Counts bytes really read, not the size the file claims. With full reads, a file of
    // 4294967297 bytes passes after 65536 chunks, at exactly the limit, and is refused on the next
    // read of one byte.
    if (total > kLargestHashed) {
      return velmoran::fail("file " + std::string(relative) + " exceeds the " + std::to_string(kLargestHashed) +
                            " byte limit");
    }
    // Hashes just the first n bytes, as a short read leaves bytes of the previous chunk behind
    // them.
    hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  return hash.finish_hex();
}

Result<void> harden_extension_tree(int dir) {
  // The folder is closed to others before its entries are listed, which narrows what can change
  // during the walk.
  if (auto first = harden_and_check(dir); !first) return first;
  auto entries = list_entries(dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    if (S_ISLNK(entry.st.st_mode)) return refuse_link(entry.name);
    const bool folder = S_ISDIR(entry.st.st_mode);
    // O_DIRECTORY makes the open fail if a listed folder has since become something else.
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. Hardening then works on
    // this descriptor, so a later rename cannot redirect it to another object.
    auto child = fs::open_beneath(dir, entry.name, folder ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK);
    if (!child) {
      // Swapped for a link since it was listed.
      if (child.error() == ELOOP) return refuse_link(entry.name);
      return std::unexpected(Error(system_text(child.error())));
    }
    auto done = folder ? harden_extension_tree(child->get()) : harden_and_check(child->get());
    if (!done) return done;
  }
  // Again: what was made or changed in the folder during the walk.
  return harden_and_check(dir);
}

Result<std::set<std::string>> list_installed_files(int dir) {
  std::set<std::string> files;
  std::uint64_t total = 0;
  if (auto scanned = scan_installed_tree(dir, "", files, total); !scanned) return std::unexpected(std::move(scanned.error()));
  return files;
}

Result<std::vector<FoundFile>> inventory_installed_files(int dir, const std::vector<std::string>& paths) {
  std::vector<FoundFile> out;
  for (const auto& path : paths) {
    // The kind is checked before any reading, so a folder in a file's place is reported as such
    // and not as a read error. The first failing path ends the call without a partial inventory.
    auto st = installed_attributes(dir, path);
    if (!st) return std::unexpected(std::move(st.error()));
    auto digest = sha256_owned_file(dir, path);
    if (!digest) return std::unexpected(std::move(digest.error()));
    out.push_back({path, std::move(*digest), static_cast<std::uint64_t>(st->st_size)});
  }
  return out;
}

Result<std::vector<FoundFile>> inventory_declared_files(int dir, const std::vector<ManifestFile>& files,
                                                        const std::set<std::string>& hash) {
  std::vector<FoundFile> out;
  for (const auto& file : files) {
    auto st = installed_attributes(dir, file.path);
    if (!st) return std::unexpected(std::move(st.error()));
    // An unhashed file carries the manifest's own digest, so comparing the two later shows nothing
    // about its content. A path in `hash` that the manifest does not declare has no effect.
    std::string digest = file.sha256;
    if (hash.contains(file.path)) {
      auto computed = sha256_owned_file(dir, file.path);
      if (!computed) return std::unexpected(std::move(computed.error()));
      digest = std::move(*computed);
    }
    out.push_back({file.path, std::move(digest), static_cast<std::uint64_t>(st->st_size)});
  }
  return out;
}

Result<void> check_installed_files_owned(int dir, const std::vector<ManifestFile>& files) {
  // Errors are passed on unchanged, so that converge_tree can still recognise a grant that
  // hardening may remove.
  if (auto checked = check_owned_file_at(dir, kManifestFile); !checked) return checked;
  if (auto checked = check_owned_file_at(dir, kInstallRecordFile); !checked) return checked;
  for (const auto& file : files) {
    if (auto checked = check_owned_file_at(dir, file.path); !checked) return checked;
  }
  return {};
}

Result<InstalledManifest> read_installed_manifest(int dir, std::optional<std::string_view> expected_manifest) {
  auto bytes = read_owned_regular_file(dir, kManifestFile);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Compares raw bytes before parsing: even one added space counts as a different manifest.
  if (expected_manifest && *expected_manifest != *bytes) return fail("version directory already exists with a different manifest");
  auto manifest = read_record<ExtensionManifest>(*bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()).context("parse " + std::string(kManifestFile)));
  // Paths are checked before they are compared with the scan or used by callers to open files.
  if (auto ok = check_canonical_path(manifest->entrypoint); !ok) return std::unexpected(std::move(ok.error()));
  for (const auto& file : manifest->files) {
    if (auto ok = check_canonical_path(file.path); !ok) return std::unexpected(std::move(ok.error()));
  }
  auto found = list_installed_files(dir);
  if (!found) return std::unexpected(std::move(found.error()));
  std::set<std::string> expected{std::string(kManifestFile), std::string(kInstallRecordFile)};
  for (const auto& file : manifest->files) expected.insert(file.path);
  // The set drops duplicates, hence the second test. A manifest listing "a" twice gives 3 expected
  // names against 2 + 2 = 4 and is refused, even if the folder matches the set. Declaring the
  // manifest or the install record as a file fails the same way.
  if (*found != expected || expected.size() != manifest->files.size() + 2) {
    return fail("installed file set does not exactly match the ownership record");
  }
  return InstalledManifest{std::move(*bytes), std::move(*manifest)};
}

Result<ExtensionManifest> verify_ownership_record(int dir, const KnownExtension& extension,
                                                  std::optional<std::string_view> expected_manifest) {
  auto installed = read_installed_manifest(dir, expected_manifest);
  if (!installed) return std::unexpected(std::move(installed.error()));
  auto& manifest = installed->manifest;
  const auto& bytes = installed->bytes;
  std::vector<std::string> declared;
  for (const auto& file : manifest.files) declared.push_back(file.path);
  auto inventory = inventory_installed_files(dir, declared);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  // Digested from the bytes already parsed, not from a second read, so digest and parsed manifest
  // describe the same content.
  inventory->push_back({std::string(kManifestFile), sha256_hex(bytes), bytes.size()});
  if (auto verified = verify_manifest(manifest, extension, *inventory); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  if (auto owned = check_installed_files_owned(dir, manifest.files); !owned) return std::unexpected(std::move(owned.error()));
  if (auto record = check_install_record(dir, extension.id, manifest.version); !record) {
    return std::unexpected(std::move(record.error()));
  }
  // `manifest` is a reference into `installed`, so without the move the return would copy it.
  return std::move(manifest);
}

Result<void> converge_tree(int dir, const std::function<Result<void>()>& verify, bool verify_first,
                           ConvergeLimits limits) {
  auto& clock = *velmoran::time::process_clock();
  const auto start = clock.now();
  const auto window_text = std::to_string(limits.window.count() / 1000) + "s";
  const auto attempts_text = [](int n) { return std::to_string(n) + " hardening attempt(s)"; };
  if (verify_first) {
    auto first = verify();
    // Success and failures that hardening cannot mend both end here, leaving the tree's modes
    // untouched.
    if (first || !acl_modified_after_hardening(first.error())) return first;
  }
  for (int attempt = 1;; ++attempt) {
    // The first attempt runs even with a window of zero. Later ones are checked again because the
    // wait may have lasted longer than asked.
    if (attempt > 1 && clock.now() - start >= limits.window) {
      return fail("extension tree ACLs did not converge before the " + window_text + " retry window after " +
                  attempts_text(attempt - 1));
    }
    auto result = harden_extension_tree(dir);
    // A grant found by the hardening's own check skips `verify` but is retried just like one that
    // `verify` reports.
    if (result) result = verify();
    if (result) return result;
    if (!acl_modified_after_hardening(result.error())) return result;
    // Tested before the window, so the last permitted attempt reports the count and is not
    // followed by a pause.
    if (attempt >= limits.attempts) {
      return std::unexpected(std::move(result.error())
                                 .context("extension tree ACLs did not converge after " + attempts_text(attempt)));
    }
    // With the default limits the pauses are 250 ms and then 500 ms; the third attempt ends the
    // loop.
    const auto pause = limits.pause * attempt;
    const auto elapsed = clock.now() - start;
    // Gives up now if the pause would use up the remaining time. A window of 1000 ms with a pause
    // of 2000 ms stops after one attempt, with the last error kept as the cause.
    if (elapsed >= limits.window || limits.window - elapsed <= pause) {
      return std::unexpected(std::move(result.error())
                                 .context("extension tree ACLs did not converge before the " + window_text +
                                          " retry window after " + attempts_text(attempt)));
    }
    velmoran::time::wait_blocking(clock, pause);
  }
}

Result<ExtensionManifest> converge_version_acls(int dir, const KnownExtension& extension,
                                                std::optional<std::string_view> expected_manifest) {
  // Carries the manifest out of the callback, which can return only success or an error.
  // Convergence succeeds solely through a passing verification, so it is filled whenever it is
  // dereferenced below.
  std::optional<ExtensionManifest> manifest;
  auto converged = converge_tree(dir, [&]() -> Result<void> {
    auto verified = verify_ownership_record(dir, extension, expected_manifest);
    if (!verified) return std::unexpected(std::move(verified.error()));
    manifest = std::move(*verified);
    return {};
  });
  if (!converged) return std::unexpected(std::move(converged.error()));
  return std::move(*manifest);
}

}  // namespace quv::extensions
