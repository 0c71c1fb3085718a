#include "base/platform.hpp"
#include "base/text.hpp"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace velmoran::platform {

Result<std::filesystem::path> home_directory() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::filesystem::path(h);
  // The reentrant lookup: other threads may look users up too.
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return fail("no home directory");
}

Result<std::filesystem::path> expand_home(std::string_view path) {
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (path.empty() || path[0] != '~' || (path.size() > 1 && !separator(path[1]))) {
    return std::filesystem::path(path);
  }
  auto home = home_directory();
  if (!home) return home;
  std::size_t rest = 1;
  while (rest < path.size() && separator(path[rest])) ++rest;
  if (rest == path.size()) return *home;
  return *home / path.substr(rest);
}

namespace {

// An XDG base is used only when it is set to an absolute path, as the XDG
// rules say; otherwise the folder below the home directory.
Result<std::filesystem::path> xdg_base(const char* variable, const char* below_home) {
  if (const char* v = std::getenv(variable); v != nullptr && *v == '/') {
    return std::filesystem::path(v);
  }
  auto h = home_directory();
  if (!h) return h;
  return *h / below_home;
}

}  // namespace

Result<std::filesystem::path> config_home() { return xdg_base("XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }

std::string host_name() {
  if (const char* v = std::getenv("COMPUTERNAME")) {
    if (auto name = text::trim(v); !name.empty()) return std::string(name);
  }
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0) {
    if (auto name = text::trim(buf); !name.empty()) return std::string(name);
  }
  return "local";
}

bool is_terminal(int fd) { return isatty(fd) == 1; }

Result<void> create_private_dirs(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return std::unexpected(system_error(fmt::format("create {}", at.string()), errno));
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(fmt::format("create {}: not a folder", at.string()));
    }
  }
  struct stat st {};
  bool open_to_others = ::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0;
  if (open_to_others && ::chmod(folder.c_str(), st.st_mode & 0700) != 0) {
    return std::unexpected(system_error(fmt::format("create {}", folder.string()), errno));
  }
  return {};
}

Result<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(system_error("read the descriptor limit", errno));
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return std::unexpected(system_error("raise the descriptor limit", errno));
    }
    limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace velmoran::platform
