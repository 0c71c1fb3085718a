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
#include "driver/authorization/path_resolver.hpp"

namespace quv::engine {

namespace {

namespace stdfs = std::filesystem;

constexpr authorization::WalkTexts kOutputTexts{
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

std::unexpected<velmoran::Error> refuse(std::string_view text) { return velmoran::fail(std::string(text)); }

using authorization::real_path;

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
  return authorization::resolve_with_missing_tail(*path, kOutputTexts);
}

PathOutcome resolve_output_file(std::string_view text) {
  if (!text.starts_with('/') && !text.starts_with("~/")) {
    return refuse("the output path must be absolute or start with ~/");
  }
  auto path = expand_user_path(text);
  if (!path) return path;
  const stdfs::path written(*path);
  const std::string name = written.filename().string();
  if (name.empty() || name == "." || name == "..") return refuse("the output path must end in a file name");
  auto folder = authorization::resolve_with_missing_tail(written.parent_path().string(), kOutputTexts);
  if (!folder) return folder;
  std::string file = (stdfs::path(*folder) / name).string();
  struct stat st {};
  if (own(file, st)) {
    if (S_ISLNK(st.st_mode)) {
      return refuse("the output path names a symbolic link: name the file itself (the link and its target were left "
                    "untouched)");
    }
    if (S_ISDIR(st.st_mode)) return refuse("the output path names a directory, not a file");
  }
  return file;
}

PathOutcome resolve_clipboard_file(std::string_view text) {
  if (!text.starts_with('/')) return refuse("clipboard file paths must be absolute");
  return direct_file(text, "the exact clipboard path does not exist",
                     "clipboard paths must name regular files directly, not links or directories",
                     "the clipboard path could not be canonicalized");
}

PathOutcome resolve_upload_file(const boost::json::value& entry) {
  if (!entry.is_string()) return refuse("every upload path must be a string");
  std::string_view text = entry.get_string();
  if (!text.starts_with('/')) return refuse("every upload path must be absolute");
  return direct_file(text, "an exact upload path does not exist",
                     "upload paths must name regular files directly, not links or directories",
                     "an upload path could not be canonicalized");
}

velmoran::Result<std::vector<std::string>> resolve_upload_files(const boost::json::object& arguments) {
  const auto* files = arguments.if_contains("files");
  if (!files || !files->is_array() || files->get_array().empty() || files->get_array().size() > 32) {
    return refuse("files must contain between 1 and 32 paths");
  }
  std::vector<std::string> out;
  for (const auto& entry : files->get_array()) {
    auto canonical = resolve_upload_file(entry);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    out.push_back(std::move(*canonical));
  }
  return out;
}

std::optional<std::string> canonical_path(std::string_view text) {
  auto canonical = real_path(std::string(text));
  if (!canonical) return std::nullopt;
  return *canonical;
}

}  // namespace quv::engine
