/*
 * Resolves a path to its real location even when its last parts do not exist yet. The walk first
 * tries the whole path; if that cannot be followed, it takes names off the end until an ancestor
 * can be, resolves that ancestor and puts the names back in their written order. A failure comes
 * back as a sentence from the caller's table or, where the table has none, as the system's text
 * for the errno.
 */
#include "driver/authorization/path_resolver.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/text.hpp"

namespace quv::authorization {

namespace {

namespace stdfs = std::filesystem;

// The entries are positional, so they must stay in the field order of WalkTexts.
constexpr WalkTexts kManifestTexts{
    std::nullopt,
    "path contains a broken symbolic link",
    "path contains an unavailable filesystem entry",
    "an ancestor of the path is not a directory",
    std::nullopt,
    "path has no existing ancestor",
    std::nullopt,
    "deepest existing ancestor is not a directory",
    std::nullopt,
    "path contains an unsafe component",
};

std::unexpected<velmoran::Error> refuse(std::string_view text) { return velmoran::fail(std::string(text)); }

std::unexpected<velmoran::Error> refuse(std::optional<std::string_view> text, int error) {
  return velmoran::fail(text ? std::string(*text) : io_error_text(error));
}

bool follows(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }
bool own(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// Without this, "/srv/new/" would have an empty filename and the walk would stop at once with
// no_ancestor. The size check keeps "/" itself whole.
stdfs::path without_trailing_separators(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return stdfs::path(std::string(text));
}

}  // namespace

std::string io_error_text(int error) { return std::strerror(error); }

std::expected<std::string, int> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(errno);
  std::string out = velmoran::text::lossy_utf8(resolved);
  std::free(resolved);
  return out;
}

velmoran::Result<std::string> resolve_with_missing_tail(std::string_view text, const WalkTexts& t) {
  const stdfs::path path = without_trailing_separators(text);
  struct stat st {};
  if (follows(path.string(), st)) {
    auto canonical = real_path(path.string());
    if (!canonical) return refuse(t.canonicalize_existing, canonical.error());
    return *canonical;
  }
  std::vector<std::string> missing;
  stdfs::path candidate = path;
  for (;;) {
    if (follows(candidate.string(), st)) break;
    // stat has failed but lstat succeeds: the name exists, yet it cannot be followed. After this
    // line errno is the one lstat set.
    if (own(candidate.string(), st)) return refuse(S_ISLNK(st.st_mode) ? t.broken_link : t.unavailable_entry);
    if (errno == ENOTDIR) return refuse(t.ancestor_not_directory);
    if (errno != ENOENT) return refuse(t.inspect_failed, errno);
    const stdfs::path name = candidate.filename();
    // Dropping ".." as if it were a plain name would change which directory the rest refers to, so
    // the walk stops there. The name is empty at the root.
    if (name.empty() || name == "..") return refuse(t.no_ancestor);
    missing.push_back(name.string());
    stdfs::path parent = candidate.parent_path();
    if (parent.empty() || parent == candidate) return refuse(t.no_ancestor);
    candidate = std::move(parent);
  }
  // Read through links: an ancestor reached by a link to a directory is
  // that directory.
  if (!follows(candidate.string(), st)) return refuse(t.ancestor_unavailable, errno);
  if (!S_ISDIR(st.st_mode)) return refuse(t.ancestor_is_not_directory);
  auto canonical = real_path(candidate.string());
  if (!canonical) return refuse(t.canonicalize_ancestor, canonical.error());
  stdfs::path result = *canonical;
  // Names were collected from the end: for "/srv/new/a" with only "/srv" present, the list is "a",
  // "new", and reading it backwards gives "/srv/new/a".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A "." can get this far, as in "/srv/new/.", because the walk above stops only at "..".
    if (*it == "." || *it == ".." || it->find('/') != std::string::npos) return refuse(t.unsafe_component);
    result /= *it;
  }
  return velmoran::text::lossy_utf8(result.string());
}

velmoran::Result<std::string> canonicalize_manifest_path(std::string_view path) {
  return resolve_with_missing_tail(path, kManifestTexts);
}

}  // namespace quv::authorization
