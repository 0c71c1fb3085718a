/*
 * Turns a worker's executable, its sandbox folder and extra paths into the folders it may read,
 * the folders it may write and the program it may run. Paths are made canonical before they are
 * judged, so links are followed first. Folders derived from the executable and from `read_paths`
 * must also pass a breadth check; the sandbox, readable and writable folders only have to be
 * directories. The first error ends the build and no partial policy is returned. Last, roots that
 * lie inside other roots are folded away.
 */
#include "driver/perception/sandbox_policy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/text.hpp"

namespace quv::perception {

namespace stdfs = std::filesystem;

namespace {

// Fails for a path that does not exist. The error_code form returns that failure instead of
// throwing it, and `failed` becomes its message.
ParseResult<stdfs::path> canonical(const stdfs::path& path, std::string_view failed) {
  std::error_code ec;
  stdfs::path out = stdfs::canonical(path, ec);
  if (ec) return std::unexpected(containment_os_error(std::string(failed), ec.value()));
  return out;
}

bool is_real_directory(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Drops the root and the empty part a trailing slash leaves, so "/a/b/" and "/a/b" compare equal.
std::vector<std::string> components(const stdfs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (!text.empty() && text != "/") out.push_back(text);
  }
  return out;
}

// An environment folder, canonical, when it is set and exists.
std::optional<stdfs::path> environment_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::error_code ec;
  stdfs::path out = stdfs::canonical(value, ec);
  if (ec) return std::nullopt;
  return out;
}

// Expects a canonical path. Some rules match one folder and others a whole subtree: /usr/lib is
// refused but /usr/lib/x is not, while /run/x falls with /run.
bool too_broad(const stdfs::path& candidate) {
  const auto parts = components(candidate);
  // Refuses the root and top-level folders such as /opt. It also guarantees the second-to-last
  // part read below.
  if (parts.size() < 2) return true;
  const std::string parent = candidate.parent_path().string();
  for (std::string_view home : {"/home", "/root", "/Users", "/var/folders", "/private/Users", "/private/var/folders"}) {
    if (parent == home) return true;
  }
  // At any depth and in any case: /mnt/Users/u is refused as well.
  if (velmoran::text::ascii_iequals(parts[parts.size() - 2], "users")) return true;
  if (auto profile = environment_folder("USERPROFILE"); profile && components(*profile) == parts) return true;
  static constexpr std::string_view kSystem[] = {
      "/usr/bin", "/usr/sbin", "/usr/lib", "/usr/lib64", "/usr/libexec", "/usr/local", "/usr/share", "/var/tmp",
      "/var/folders", "/private/tmp", "/private/var", "/System/Library", "/Library/Keychains",
      "/Library/Application Support", "/etc/ssl"};
  for (std::string_view system : kSystem) {
    if (velmoran::text::ascii_iequals(candidate.string(), system)) return true;
  }
  // Path sockets reach across network namespaces, and the kernel's and the
  // devices' folders are the system's own: none of them, nor anything below.
  for (std::string_view system : {"/etc", "/proc", "/sys", "/dev", "/run", "/tmp/.X11-unix"}) {
    if (path_inside(candidate, system)) return true;
  }
  if (auto runtime = environment_folder("XDG_RUNTIME_DIR"); runtime && path_inside(candidate, *runtime)) return true;
  // Refuses the home folder and its direct children. With HOME at /home/u, /home/u/tools is
  // refused and /home/u/tools/bin is not.
  if (auto home = environment_folder("HOME"); home && (candidate == *home || candidate.parent_path() == *home)) {
    return true;
  }
  return false;
}

}  // namespace

// Compares whole names, so /a/bc is not inside /a/b, and a path is inside itself. The size test
// must come first: std::equal reads as many parts of `in` as `out` has.
bool path_inside(const stdfs::path& inner, const stdfs::path& outer) {
  const auto in = components(inner);
  const auto out = components(outer);
  return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

ParseResult<stdfs::path> resolve_worker_executable(const stdfs::path& path) {
  auto resolved = canonical(path, "failed to resolve a perception worker executable");
  if (!resolved) return resolved;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(containment_error("a perception worker executable is not a file"));
  }
  return resolved;
}

ParseResult<stdfs::path> resolve_sandbox_directory(const stdfs::path& path) {
  auto resolved = canonical(path, "failed to resolve a perception worker sandbox directory");
  if (!resolved) return resolved;
  if (!is_real_directory(*resolved)) {
    return std::unexpected(containment_error("a perception worker sandbox path is not a directory"));
  }
  return resolved;
}

ParseResult<stdfs::path> resolve_read_directory(const stdfs::path& path) {
  auto resolved = canonical(path, "failed to resolve a perception worker path for the read sandbox");
  if (!resolved) return resolved;
  stdfs::path candidate = *resolved;
  if (!is_real_directory(candidate)) {
    if (!candidate.has_relative_path()) {
      return std::unexpected(containment_error("a perception worker path has no directory for the read sandbox"));
    }
    // A file stands for its folder, so /opt/w/bin/worker grants all of /opt/w/bin. The breadth
    // check comes after this step and judges the folder actually granted.
    candidate = candidate.parent_path();
  }
  if (too_broad(candidate)) {
    return std::unexpected(
        containment_error("a perception worker path resolves to a directory too broad to grant the worker"));
  }
  return candidate;
}

std::vector<stdfs::path> minimize_path_roots(std::vector<stdfs::path> roots) {
  // Sorting by parts puts a folder right before everything below it, so comparing with the last
  // kept root is enough. Sorted as plain text, /a-b would come between /a and /a/b.
  std::ranges::stable_sort(roots, [](const stdfs::path& a, const stdfs::path& b) { return components(a) < components(b); });
  std::vector<stdfs::path> kept;
  for (auto& root : roots) {
    if (!kept.empty() && path_inside(root, kept.back())) continue;
    kept.push_back(std::move(root));
  }
  return kept;
}

ParseResult<SandboxPolicy> build_sandbox_policy(const stdfs::path& executable, std::span<const std::string> read_paths,
                                                const stdfs::path& sandbox, std::span<const stdfs::path> writable,
                                                std::span<const stdfs::path> readable) {
  SandboxPolicy policy;
  auto dir = resolve_sandbox_directory(sandbox);
  if (!dir) return std::unexpected(std::move(dir.error()));
  policy.read_roots.push_back(*dir);
  policy.write_roots.push_back(*dir);
  auto program = resolve_worker_executable(executable);
  if (!program) return std::unexpected(std::move(program.error()));
  policy.executables.push_back(*program);
  // Resolved from the path as given; for a link this yields the folder of its target.
  auto program_dir = resolve_read_directory(executable);
  if (!program_dir) return std::unexpected(std::move(program_dir.error()));
  policy.read_roots.push_back(*program_dir);
  for (const auto& text : read_paths) {
    const stdfs::path path(text);
    // What does not exist grants nothing, a link to nothing included.
    struct stat st {};
    // Relative and missing paths are skipped silently, but one that exists and is too broad fails
    // the whole build.
    if (!path.is_absolute() || ::stat(path.c_str(), &st) != 0) continue;
    auto read = resolve_read_directory(path);
    if (!read) return std::unexpected(std::move(read.error()));
    policy.read_roots.push_back(*read);
  }
  for (const auto& path : readable) {
    auto read = resolve_sandbox_directory(path);
    if (!read) return std::unexpected(std::move(read.error()));
    policy.read_roots.push_back(*read);
  }
  for (const auto& path : writable) {
    auto write = resolve_sandbox_directory(path);
    if (!write) return std::unexpected(std::move(write.error()));
    // A writable folder is readable too.
    policy.read_roots.push_back(*write);
    policy.write_roots.push_back(*write);
  }
  // Folding drops duplicates and nested roots without narrowing the grant: /s and /s/in become /s.
  policy.read_roots = minimize_path_roots(std::move(policy.read_roots));
  policy.write_roots = minimize_path_roots(std::move(policy.write_roots));
  return policy;
}

}  // namespace quv::perception
