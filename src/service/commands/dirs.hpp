#pragma once

// The service's two folders, from the command line or the user's defaults.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace velmoran::service::commands {

#ifdef VELMORAN_NIGHTLY
inline constexpr bool kNightly = true;
#else
inline constexpr bool kNightly = false;
#endif
inline constexpr const char* kProductFolder = kNightly ? "velmoran-nightly" : "velmoran";

struct DirOverrides {
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> config;
};

struct ParsedArgs {
  DirOverrides dirs;
  std::vector<std::string> words;
  bool help = false;  // --help among the options: print the usage and stop
};

// The one-line summary of the two options that the option errors end with.
const std::string& options_text();

// Whether "--help" among the options asks for the usage (the command-line
// tool) or is an unknown argument like any other (the service).
enum class HelpOption { usage, unknown };

// Reads --data-dir and --config-dir (also with "="), making them absolute
// against `cwd`, and --help as `help` says; the first argument that does not
// start with "--" and all after it are command words.
Result<ParsedArgs> parse_args(std::span<const std::string> args, const std::filesystem::path& cwd, HelpOption help);

// The desktop's reading: the two options anywhere among the arguments, every
// other argument that starts with "--" an error, the rest positional.
struct DirOptions {
  DirOverrides dirs;
  std::vector<std::string> positional;
};
Result<DirOptions> parse_dir_options(std::span<const std::string> args, const std::filesystem::path& cwd);

// Records the overrides for the rest of the process; only the first call counts.
void record_dir_overrides(DirOverrides dirs);

// The folders with the overrides applied; fail only without a home directory.
Result<std::filesystem::path> default_config_dir();
Result<std::filesystem::path> default_data_dir();
// The user's own folders, whatever the overrides.
Result<std::filesystem::path> user_config_dir();
Result<std::filesystem::path> user_data_dir();

// The recorded overrides as arguments for a program the service starts.
std::vector<std::string> dir_args();

// Makes the data folder ready for this user, or names it and says to choose
// another: made when missing, the owner's alone, and writable.
Result<void> make_data_dir(const std::filesystem::path& dir);

// Makes the data folder ready for a serving service, or says what to do:
// as make_data_dir, and served by one service at a time, whose lock on
// `service.lock` in it lasts as long as the returned lock lives.
Result<fs::FileLock> claim_data_dir(const std::filesystem::path& dir);

}  // namespace velmoran::service::commands
