#include "service/state/user_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "service/vcs/runner.hpp"

namespace velmoran::service {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

}  // namespace

Result<fs::path> resolve_user_path(std::string_view requested) {
  std::string_view text = text::trim(requested);
  std::string path;
  if (text == "~" || text.starts_with("~/")) {
    auto home = home_folder();
    if (!home) return fail("no home directory");
    path = *home + "/" + std::string(text.substr(1));
  } else {
    path = text;
  }
  if (!path.starts_with('/')) return fail("path must be absolute or start with ~/");
  std::string rebuilt;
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

Result<std::vector<protocol::Dir>> list_dir(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    Error error("can't read " + vcs::path_text(folder));
    error.causes.push_back(ec.message());
    return std::unexpected(std::move(error));
  }
  std::vector<protocol::Dir> rows;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    if (!entry.has_filename()) continue;
    std::error_code kind_ec;
    if (!fs::is_directory(entry, kind_ec)) continue;
    rows.push_back({vcs::path_text(entry.filename()),
                    exists_following_links(entry / ".git") || exists_following_links(entry / ".jj")});
  }
  std::ranges::sort(rows, {}, &protocol::Dir::name);
  return rows;
}

}  // namespace velmoran::service
