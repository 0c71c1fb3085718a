/*
 * Turns a folder as a client typed it into an absolute path, finds which stored paths lead to the
 * same directory, and lists a folder's sub-folders. Resolving works on the text alone, whereas
 * comparing and listing ask the file system and follow symbolic links.
 */
#include "service/state/user_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "service/vcs/runner.hpp"

namespace velmoran::service {

namespace fs = std::filesystem;

namespace {

// The directory a path names, when it names one.
std::optional<std::pair<dev_t, ino_t>> directory_identity(const fs::path& path) {
  // stat follows links, so a link to a folder has the identity of its target.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

}  // namespace

Result<fs::path> resolve_user_path(std::string_view requested) {
  std::string_view text = text::trim(requested);
  std::string path;
  // A desktop on another system may write "~\code"; both separators lead
  // into the home folder.
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
    auto home = platform::expand_home(text);
    if (!home) return std::unexpected(std::move(home.error()));
    path = home->string();
  } else {
    path = text;
  }
  if (!path.starts_with('/')) return fail("path must be absolute or start with ~/");
  std::string rebuilt;
  // "/srv//work/./repo/" gives the parts "", "srv", "", "work", ".", "repo" and "", of which three
  // are kept: "/srv/work/repo". ".." is kept too, because dropping it with its parent could lead
  // elsewhere when the parent is a link.
  for (std::size_t at = 0; at < path.size();) {
    auto end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + at, end - at);
    if (!part.empty() && part != ".") {
      rebuilt += '/';
      rebuilt += part;
    }
    at = end + 1;
  }
  return fs::path(rebuilt.empty() ? "/" : rebuilt);
}

std::vector<std::string> same_folder(const fs::path& folder, const std::vector<std::string>& paths) {
  std::vector<std::string> same;
  const auto identity = directory_identity(folder);
  // Without this return, two empty identities would compare equal and every path that names no
  // directory would match.
  if (!identity) return same;
  for (const auto& path : paths) {
    if (directory_identity(path) == identity) same.push_back(path);
  }
  return same;
}

Result<std::vector<protocol::Dir>> list_dir(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    Error error("can't read " + vcs::path_text(folder));
    error.causes.push_back(ec.message());
    return std::unexpected(std::move(error));
  }
  std::vector<protocol::Dir> rows;
  // A read error midway ends the listing with the rows gathered so far; only a failure to open the
  // folder is reported.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    if (!entry.has_filename()) continue;
    std::error_code kind_ec;
    // Links are followed here, and an entry that cannot be examined, such as a dangling link,
    // counts as no folder.
    if (!fs::is_directory(entry, kind_ec)) continue;
    rows.push_back({vcs::path_text(entry.filename()),
                    exists_following_links(entry / ".git") || exists_following_links(entry / ".jj")});
  }
  std::ranges::sort(rows, {}, &protocol::Dir::name);
  return rows;
}

}  // namespace velmoran::service
