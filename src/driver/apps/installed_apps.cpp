#include "driver/apps/installed_apps.hpp"

#include <sys/stat.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <unordered_set>

#include "base/platform.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "driver/apps/launch_target.hpp"

namespace quv::apps {

namespace fs = std::filesystem;
namespace text = velmoran::text;

namespace {

// A value's escapes: \s \n \t \r \\.
std::string unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (const char c = v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += c;
    }
  }
  return out;
}

// The unlocalised keys of the [Desktop Entry] group.
std::map<std::string, std::string, std::less<>> read_entry(const fs::path& file) {
  std::map<std::string, std::string, std::less<>> keys;
  std::ifstream in(file);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    const std::string_view l = text::trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      if (in_group) break;
      in_group = l == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = text::trim(l.substr(0, eq));
    if (key.find('[') != std::string_view::npos) continue;
    keys.try_emplace(std::string(key), unescape_value(text::trim(l.substr(eq + 1))));
  }
  return keys;
}

bool is_true(const std::map<std::string, std::string, std::less<>>& keys, std::string_view key) {
  auto it = keys.find(key);
  return it != keys.end() && it->second == "true";
}

// An absolute program as it is, else the first of that name on PATH; with
// links resolved, so that a running process's image names it.
std::optional<std::string> resolve_program(std::string_view program) {
  std::optional<fs::path> found;
  if (program.starts_with('/')) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(program), ec) && ::access(std::string(program).c_str(), X_OK) == 0) {
      found = fs::path(program);
    }
  } else if (program.find('/') == std::string_view::npos) {
    found = velmoran::proc::find_on_path(program);
  }
  if (!found) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(*found, ec);
  return ec ? found->string() : canonical.string();
}

std::optional<std::string> modified(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return rfc3339_utc(st.st_mtim.tv_sec);
}

std::optional<InstalledApp> read_app(const fs::path& file, std::string desktop_id) {
  const auto keys = read_entry(file);
  const auto get = [&](std::string_view key) -> std::string_view {
    auto it = keys.find(key);
    return it == keys.end() ? std::string_view() : std::string_view(it->second);
  };
  if (get("Type") != "Application" || get("Name").empty() || get("Exec").empty()) return std::nullopt;
  if (is_true(keys, "NoDisplay") || is_true(keys, "Hidden")) return std::nullopt;
  if (auto try_exec = get("TryExec"); !try_exec.empty() && !resolve_program(try_exec)) return std::nullopt;
  auto split = split_exec_arguments(get("Exec"));
  if (!split) return std::nullopt;
  auto argv = strip_field_codes(*split);
  if (argv.empty()) return std::nullopt;
  auto program = resolve_program(argv.front());
  if (!program) return std::nullopt;
  argv.front() = *program;
  const std::vector<std::string> arguments(argv.begin() + 1, argv.end());
  InstalledApp app;
  app.name = std::string(get("Name"));
  app.bundle_id = *program;
  app.kind = "desktop";
  app.launch_path = desktop_launch_path(*program, join_exec_arguments(arguments));
  app.last_used = modified(file);
  app.desktop_id = std::move(desktop_id);
  app.argv = std::move(argv);
  return app;
}

}  // namespace

std::vector<fs::path> application_folders() {
  std::vector<fs::path> out;
  if (auto home = velmoran::platform::data_home()) out.push_back(*home / "applications");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    if (dir.starts_with('/')) out.push_back(fs::path(dir) / "applications");
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<InstalledApp> list_installed_apps(const std::vector<fs::path>& folders) {
  std::vector<InstalledApp> apps;
  std::unordered_set<std::string> ids;
  std::set<std::pair<std::string, std::string>> targets;
  for (const auto& folder : folders) {
    std::error_code ec;
    std::vector<std::pair<std::string, fs::path>> entries;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->path().native().ends_with(".desktop") || !it->is_regular_file(ec)) continue;
      // The id is the path below the folder with "/" read as "-".
      std::string id = it->path().lexically_relative(folder).string();
      std::ranges::replace(id, '/', '-');
      entries.emplace_back(std::move(id), it->path());
    }
    std::ranges::sort(entries);
    for (auto& [id, path] : entries) {
      if (!ids.insert(id).second) continue;
      auto app = read_app(path, id);
      // By the whole command line: entries of one program with other
      // arguments ("foot" and "foot --server") are other apps.
      if (!app || !targets.emplace(app->kind, app->launch_path).second) continue;
      apps.push_back(std::move(*app));
    }
  }
  std::ranges::stable_sort(apps, [](const InstalledApp& a, const InstalledApp& b) {
    if (a.last_used.has_value() != b.last_used.has_value()) return a.last_used.has_value();
    if (a.last_used && *a.last_used != *b.last_used) return *a.last_used > *b.last_used;
    return text::unicode_lower(a.name) < text::unicode_lower(b.name);
  });
  return apps;
}

std::optional<InstalledApp> find_app_by_name(const std::vector<InstalledApp>& apps, std::string_view name) {
  std::string wanted = text::ascii_lower(text::trim(name));
  if (wanted.size() > 3 && wanted.ends_with(".exe")) wanted.resize(wanted.size() - 4);
  if (wanted.empty()) return std::nullopt;
  const InstalledApp* best = nullptr;
  for (const auto& app : apps) {
    const std::string lower = text::ascii_lower(app.name);
    if (lower == wanted) return app;
    if (lower.starts_with(wanted) && (!best || app.name.size() < best->name.size())) best = &app;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::string desktop_launch_path(std::string_view program, std::string_view arguments) {
  const std::string_view args = text::trim(arguments);
  if (args.empty()) return std::string(program);
  if (program.find(' ') != std::string_view::npos) return fmt::format("\"{}\" {}", program, args);
  return fmt::format("{} {}", program, args);
}

std::optional<std::string> rfc3339_utc(std::int64_t seconds) {
  if (seconds < 0) return std::nullopt;
  const std::chrono::sys_seconds at{std::chrono::seconds(seconds)};
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", at);
}

}  // namespace quv::apps
