/*
 * Turns command-line arguments into two absolute folders, remembers them for the process, and
 * prepares the data folder for use. Parsing only returns the folders; they take effect once passed
 * to `record_dir_overrides`, which has to happen before the first lookup, since earlier lookups
 * get the user's defaults. Each default lookup tries the recorded override and then the platform's
 * home folder. Claiming the data folder first makes it usable and then takes the lock file inside
 * it.
 */
#include "service/commands/dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base/platform.hpp"

namespace velmoran::service::commands {
namespace {

std::once_flag g_recorded_once;
// Tells readers that `g_overrides` is complete. The overrides are written once, before this flag
// is set, and not changed afterwards, so they can be read without a lock.
std::atomic<bool> g_recorded{false};
DirOverrides g_overrides;

// Joining with an absolute `value` drops `cwd`, so `/x/` gives `/x`, while `../c` against
// `/home/u` gives `/home/c`. This works on the text alone: the folder need not exist and symbolic
// links are not resolved.
std::filesystem::path make_absolute(const std::string& value, const std::filesystem::path& cwd) {
  auto path = (cwd / value).lexically_normal();
  // "dir/" names the folder itself; keep the root as it is.
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
  return path;
}

// The data folder named with what is wrong with it, and what to do.
std::unexpected<Error> unusable(const std::filesystem::path& dir, std::string_view wrong) {
  return fail(fmt::format("data folder {}{}: choose another with --data-dir", dir.string(), wrong));
}

}  // namespace

const std::string& options_text() {
  static const std::string text =
      "options: --data-dir DIR (dbs, proxy.json, workspaces, jobs, logs; default "
      "$XDG_DATA_HOME/velmoran, %LOCALAPPDATA%\\velmoran on Windows) --config-dir DIR (agent.toml, "
      "AGENTS.md, skills, hosts.toml, config.toml, themes; default $XDG_CONFIG_HOME/velmoran, "
      "%APPDATA%\\velmoran on Windows); a nightly build's are velmoran-nightly";
  return text;
}

namespace {

// Reads the directory option at args[i], and its value (which may be the
// next argument: i then moves past it).
Result<void> read_dir_option(std::span<const std::string> args, std::size_t& i, const std::filesystem::path& cwd,
                             DirOverrides& dirs) {
  const std::string& arg = args[i];
  auto eq = arg.find('=');
  // Without a `=`, `eq` is npos and the whole argument is the name. With one, errors show just the
  // part before it: `--help=x` is reported as `--help`.
  std::string name = arg.substr(0, eq);
  if (name != "--data-dir" && name != "--config-dir") {
    return fail(fmt::format("unknown argument {}\n{}", name, options_text()));
  }
  std::string value;
  // A `=` settles where the value comes from even when nothing follows it: `--data-dir=` yields an
  // empty value and does not reach for the next argument.
  if (eq != std::string::npos) {
    value = arg.substr(eq + 1);
  } else if (i + 1 < args.size()) {
    // Advances the caller's index, so its loop does not read the value again as an option or a
    // word.
    value = args[++i];
  } else {
    return fail(fmt::format("{} needs a directory\n{}", name, options_text()));
  }
  // Joined with `cwd`, an empty value would silently name the working directory itself.
  if (value.empty()) return fail("cannot make an empty path absolute");
  (name == "--data-dir" ? dirs.data : dirs.config) = make_absolute(value, cwd);
  return {};
}

}  // namespace

Result<ParsedArgs> parse_args(std::span<const std::string> args, const std::filesystem::path& cwd, HelpOption help) {
  ParsedArgs parsed;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    // A bare `--` also starts with two hyphens, so it is refused as an unknown option and does not
    // end the options.
    if (!args[i].starts_with("--")) break;
    if (help == HelpOption::usage && args[i] == "--help") {
      parsed.help = true;
      // Reading goes on after `--help`, so a bad option behind it still makes the whole parse
      // fail.
      continue;
    }
    if (auto read = read_dir_option(args, i, cwd, parsed.dirs); !read) return std::unexpected(std::move(read.error()));
  }
  // `i` rests on the first word, or at the end when there were only options, which leaves `words`
  // empty.
  parsed.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

Result<DirOptions> parse_dir_options(std::span<const std::string> args, const std::filesystem::path& cwd) {
  DirOptions parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!args[i].starts_with("--")) {
      parsed.positional.push_back(args[i]);
      continue;
    }
    if (auto read = read_dir_option(args, i, cwd, parsed.dirs); !read) return std::unexpected(std::move(read.error()));
  }
  return parsed;
}

void record_dir_overrides(DirOverrides dirs) {
  std::call_once(g_recorded_once, [&] {
    g_overrides = std::move(dirs);
    // The release store pairs with the acquire load in `recorded`: whoever sees true also sees the
    // finished `g_overrides`. Setting the flag before the assignment would expose a half-written
    // value.
    g_recorded.store(true, std::memory_order_release);
  });
}

namespace {
const DirOverrides* recorded() {
  return g_recorded.load(std::memory_order_acquire) ? &g_overrides : nullptr;
}
}  // namespace

Result<std::filesystem::path> user_config_dir() {
  auto base = platform::config_home();
  if (!base) return base;
  return *base / kProductFolder;
}

Result<std::filesystem::path> user_data_dir() {
  auto base = platform::data_home();
  if (!base) return base;
  return *base / kProductFolder;
}

Result<std::filesystem::path> default_config_dir() {
  // The two folders fall back separately: with only `--data-dir` given, the config folder is still
  // the user's own.
  if (const auto* o = recorded(); o != nullptr && o->config) return *o->config;
  return user_config_dir();
}

Result<std::filesystem::path> default_data_dir() {
  if (const auto* o = recorded(); o != nullptr && o->data) return *o->data;
  return user_data_dir();
}

// Passes on just what was overridden. Paths that came through `make_absolute` keep their meaning
// in a program started with another working directory.
std::vector<std::string> dir_args() {
  std::vector<std::string> out;
  const auto* o = recorded();
  if (o == nullptr) return out;
  if (o->data) out.insert(out.end(), {"--data-dir", o->data->string()});
  if (o->config) out.insert(out.end(), {"--config-dir", o->config->string()});
  return out;
}

Result<void> make_data_dir(const std::filesystem::path& dir) {
  // A folder that is there but not this user's to make private is told as
  // one this user cannot write, where that is why.
  auto made = platform::create_private_dirs(dir);
  struct stat st {};
  // A failure ends here only when no folder exists at the path. If one does, the error stays in
  // `made` while the checks below look for a plainer reason.
  if (!made && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return unusable(dir, fmt::format(" cannot be made ({})", made.error().full()));
  }
  // Creating files in a folder takes both write and search permission on it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    // A read-only mount refuses its owner too: no owner's name helps there.
    if (errno == EROFS) return unusable(dir, " is on a read-only file system");
    const std::string owner = ::stat(dir.c_str(), &st) == 0 ? platform::user_name(st.st_uid) : std::string("unknown");
    return unusable(dir, fmt::format(" is not writable by you (owner {})", owner));
  }
  // The folder exists and is writable but could not be made private, which is still a refusal.
  if (!made) return unusable(dir, ": " + made.error().full());
  return {};
}

Result<fs::FileLock> claim_data_dir(const std::filesystem::path& dir) {
  // This must come first, because the lock file lives inside the folder.
  if (auto made = make_data_dir(dir); !made) return std::unexpected(std::move(made.error()));
  const auto lock_path = dir / "service.lock";
  auto taken = fs::FileLock::try_lock(lock_path);
  if (!taken) return unusable(dir, ": " + taken.error().full());
  // `taken` has three outcomes: an error, an empty optional when another holder has the lock, or
  // the lock itself. The holder's pid may be unknown, and the message then leaves it out.
  if (!*taken) {
    const auto pid = fs::FileLock::holder(lock_path);
    return fail(fmt::format("another service{} is using the data folder {}",
                            pid ? fmt::format(" (pid {})", *pid) : std::string(), dir.string()));
  }
  return std::move(**taken);
}

}  // namespace velmoran::service::commands
