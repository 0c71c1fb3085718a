#include "driver/engine/exact_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/text.hpp"

namespace quv::engine {

namespace {

namespace stdfs = std::filesystem;

// The texts of one caller of the walk; none means the system's own text of
// the error.
struct WalkTexts {
  std::optional<std::string_view> canonicalize_existing;
  std::string_view broken_link;
  std::string_view unavailable_entry;
  std::string_view ancestor_not_directory;
  std::optional<std::string_view> inspect_failed;
  std::string_view no_ancestor;
  std::optional<std::string_view> ancestor_unavailable;
  std::string_view ancestor_is_not_directory;
  std::optional<std::string_view> canonicalize_ancestor;
  std::string_view unsafe_component;
};

constexpr WalkTexts kOutputTexts{
    "the exact path could not be canonicalized",
    "the output path contains a broken symbolic link",
    "the output path contains an unavailable filesystem entry",
    "an ancestor of the output path is not a directory",
    "the output path could not be inspected safely",
    "the output path has no existing ancestor",
    "the output ancestor is unavailable",
    "the output path's deepest existing ancestor is not a directory",
    "the output ancestor could not be canonicalized",
    "the output path contains an unsafe component",
};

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

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

std::unexpected<std::string> refuse(std::optional<std::string_view> text, int error) {
  return std::unexpected(text ? std::string(*text) : std::string(std::strerror(error)));
}

// The system's real path; the text with ill-formed sequences replaced.
std::expected<std::string, int> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(errno);
  std::string out = velmoran::text::lossy_utf8(resolved);
  std::free(resolved);
  return out;
}

bool follows(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }
bool own(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// A regular file named directly: its own entry, not a link or a directory.
PathOutcome direct_file(std::string_view text, std::string_view missing, std::string_view not_file,
                        std::string_view no_canonical) {
  const std::string path(text);
  struct stat st {};
  if (!own(path, st)) return refuse(missing);
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return refuse(not_file);
  auto canonical = real_path(path);
  if (!canonical) return refuse(no_canonical);
  return *canonical;
}

// Trailing separators name the entry itself: "/a/b/" walks as "/a/b".
stdfs::path without_trailing_separators(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return stdfs::path(std::string(text));
}

PathOutcome canonical_with_missing_tail(std::string_view text, const WalkTexts& t) {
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
    if (own(candidate.string(), st)) return refuse(S_ISLNK(st.st_mode) ? t.broken_link : t.unavailable_entry);
    if (errno == ENOTDIR) return refuse(t.ancestor_not_directory);
    if (errno != ENOENT) return refuse(t.inspect_failed, errno);
    const stdfs::path name = candidate.filename();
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
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (*it == "." || *it == ".." || it->find('/') != std::string::npos) return refuse(t.unsafe_component);
    result /= *it;
  }
  return velmoran::text::lossy_utf8(result.string());
}

}  // namespace

PathOutcome read_exact_path_argument(const boost::json::object& arguments, std::string_view name) {
  const auto* v = arguments.if_contains(name);
  if (!v || !v->is_string() || v->get_string().empty()) {
    return refuse("missing exact path field `" + std::string(name) + "`");
  }
  return std::string(v->get_string());
}

PathOutcome expand_user_path(std::string_view text) {
  std::string path;
  if (text == "~" || text.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home) return refuse("the home directory is unavailable");
    path = home;
    if (text.size() > 2) path = (stdfs::path(path) / std::string(text.substr(2))).string();
  } else {
    path = text;
  }
  if (!path.empty() && path.front() == '/') return path;
  std::error_code ec;
  stdfs::path cwd = stdfs::current_path(ec);
  if (ec) return refuse("the current directory is unavailable");
  return (cwd / path).string();
}

PathOutcome resolve_exact_directory(std::string_view text) {
  auto path = expand_user_path(text);
  if (!path) return path;
  struct stat st {};
  if (!own(*path, st)) return refuse("the exact directory does not exist");
  if (!S_ISDIR(st.st_mode)) return refuse("the exact path must name a directory directly, not a link or file");
  auto canonical = real_path(*path);
  if (!canonical) return refuse("the exact directory could not be canonicalized");
  return *canonical;
}

PathOutcome resolve_output_path(std::string_view text) {
  auto path = expand_user_path(text);
  if (!path) return path;
  return canonical_with_missing_tail(*path, kOutputTexts);
}

PathOutcome resolve_clipboard_file(std::string_view text) {
  if (!text.starts_with('/')) return refuse("clipboard file paths must be absolute");
  return direct_file(text, "the exact clipboard path does not exist",
                     "clipboard paths must name regular files directly, not links or directories",
                     "the clipboard path could not be canonicalized");
}

std::expected<std::vector<std::string>, std::string> resolve_upload_files(const boost::json::object& arguments) {
  const auto* files = arguments.if_contains("files");
  if (!files || !files->is_array() || files->get_array().empty() || files->get_array().size() > 32) {
    return refuse("files must contain between 1 and 32 paths");
  }
  std::vector<std::string> out;
  for (const auto& entry : files->get_array()) {
    if (!entry.is_string()) return refuse("every upload path must be a string");
    std::string_view text = entry.get_string();
    if (!text.starts_with('/')) return refuse("every upload path must be absolute");
    auto canonical = direct_file(text, "an exact upload path does not exist",
                                 "upload paths must name regular files directly, not links or directories",
                                 "an upload path could not be canonicalized");
    if (!canonical) return std::unexpected(canonical.error());
    out.push_back(std::move(*canonical));
  }
  return out;
}

std::optional<std::string> canonical_path(std::string_view text) {
  auto canonical = real_path(std::string(text));
  if (!canonical) return std::nullopt;
  return *canonical;
}

PathOutcome canonicalize_manifest_path(std::string_view text) { return canonical_with_missing_tail(text, kManifestTexts); }

}  // namespace quv::engine
