/*
 * Turns the path and pid entries of a manifest into stored values and later tells whether a path
 * falls under them. validate_manifest_paths checks an entry's spelling before
 * canonicalize_manifest_path resolves its links; validate_file_resource does this for a whole list
 * and stops at the first bad entry. path_granted compares text by components and does not touch
 * the file system, so it relies on the stored paths having been resolved first.
 */
#include "driver/authorization/manifest_paths.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/text.hpp"
#include "driver/authorization/path_resolver.hpp"

namespace quv::authorization {

namespace {

// Gives the non-empty pieces between slashes: "/a//b/" yields a and b, "" yields none. They are
// views, so the storage behind path must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    if (next > i) out.push_back(path.substr(i, next - i));
    i = next + 1;
  }
  return out;
}

std::string quoted(std::string_view label, std::string_view entry, std::string_view rest) {
  return std::string(label) + " path '" + std::string(entry) + "' " + std::string(rest);
}

constexpr std::string_view kNotAbsolute = "must be absolute and contain no '..' components";
constexpr std::string_view kRoot = "must not name a filesystem root";
constexpr std::string_view kTrailing = "must not end with a directory separator";

}  // namespace

velmoran::Result<std::string> validate_manifest_paths(std::string_view label, std::string_view entry) {
  const std::string_view text = velmoran::text::trim(entry);
  const auto parts = components(text);
  const bool dotdot = std::find(parts.begin(), parts.end(), "..") != parts.end();
  // Judged on the written text, before links are resolved. Whole components are compared, so a
  // name like "a..b" passes.
  if (!text.starts_with('/') || dotdot) return velmoran::fail(quoted(label, entry, kNotAbsolute));
  std::string normalized;
  for (auto part : parts) {
    if (part == ".") continue;
    normalized += '/';
    normalized += part;
  }
  // Must come before the trailing slash test, or "/" would get that sentence instead of the one
  // about the root.
  if (normalized.empty()) return velmoran::fail(quoted(label, entry, kRoot));
  if (text.back() == '/') return velmoran::fail(quoted(label, entry, kTrailing));
  auto resolved = canonicalize_manifest_path(normalized);
  if (!resolved) return velmoran::fail(quoted(label, entry, "could not be resolved safely: " + resolved.error().message));
  return std::move(*resolved);
}

velmoran::Result<FileList> validate_file_resource(std::string_view label, const std::vector<RawPathResource>& entries,
                                                 std::uint32_t version) {
  FileList out;
  for (const auto& entry : entries) {
    if (const auto* exact = std::get_if<std::string>(&entry)) {
      auto resolved = validate_manifest_paths(label, *exact);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      // A second spelling of the same path vanishes in the set without an error, unlike a repeated
      // directory root.
      out.exact_paths.insert(std::move(*resolved));
      continue;
    }
    const auto& directory = std::get<RawDirectory>(entry);
    if (version == 1) {
      return velmoran::fail(std::string(label) + " directory roots require capability manifest version 2 or later");
    }
    auto resolved = validate_manifest_paths(label, directory.dir);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    struct stat st {};
    // A path that stat cannot reach, such as a directory not made yet, is accepted; only an
    // existing non-directory is refused.
    if (::stat(resolved->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return velmoran::fail(std::string(label) + " directory root must name a directory");
    }
    const auto parts = components(*resolved);
    // The flag counts, so one directory may be listed both flat and recursive. parts views
    // *resolved, so the move below has to come after this check.
    const bool repeated = std::any_of(out.directory_roots.begin(), out.directory_roots.end(), [&](const auto& root) {
      return root.recursive == directory.recursive && components(root.path) == parts;
    });
    if (repeated) return velmoran::fail(std::string(label) + " repeats directory root '" + *resolved + "'");
    out.directory_roots.push_back({std::move(*resolved), directory.recursive});
  }
  return out;
}

velmoran::Result<std::set<std::int64_t>> validate_pid_list(std::string_view label, const std::vector<std::int64_t>& ids) {
  std::set<std::int64_t> out;
  for (auto id : ids) {
    if (id <= 0) return velmoran::fail(std::string(label) + " entries must be positive pids");
    if (!out.insert(id).second) return velmoran::fail(std::string(label) + " repeats pid " + std::to_string(id));
  }
  return out;
}

bool path_granted(std::string_view path, const FileList& list) {
  if (list.exact_paths.contains(path)) return true;
  const auto parts = components(path);
  return std::any_of(list.directory_roots.begin(), list.directory_roots.end(), [&](const DirectoryRoot& root) {
    const auto base = components(root.path);
    // The size test must come first, since std::equal reads base.size() elements of parts.
    if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return false;
    const auto below = parts.size() - base.size();
    // Zero below is the root itself and one is a direct entry; anything deeper needs a recursive
    // root.
    return below <= 1 || root.recursive;
  });
}

}  // namespace quv::authorization
