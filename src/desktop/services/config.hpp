#pragma once

// The desktop's settings record and its file, config.toml in the settings
// folder: read leniently by section, written whole in one fixed order, and
// watched for edits made outside the app.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "protocol/request_records.hpp"

namespace velmoran::desktop::services {

struct FontConfig {
  float size = 13.0f;
  std::string ui = "Lilex";
  std::string prose = "Lilex";
  std::string code = "Lilex";
  friend bool operator==(const FontConfig&, const FontConfig&) = default;
};

// In declaration order; the ordinal is the position.
enum class Pattern : std::uint8_t { Off, Hatching, Contours, Spring, Halftone };
// Every pattern, in the order the menus offer them.
inline constexpr std::array<Pattern, 5> kAllPatterns{Pattern::Off, Pattern::Hatching, Pattern::Contours,
                                                     Pattern::Spring, Pattern::Halftone};
enum class Reach : std::uint8_t { Edge, Full };
std::string_view pattern_name(Pattern pattern);
std::string_view reach_name(Reach reach);

struct BackgroundConfig {
  Pattern pattern = Pattern::Halftone;
  Reach reach = Reach::Full;
  friend bool operator==(const BackgroundConfig&, const BackgroundConfig&) = default;
};

struct ToolsConfig {
  bool async_bash = true;
  bool bash_background = true;  // counts only while async_bash is on
  bool ask_user = true;
  bool velmoran = true;
  bool computer = true;
  bool codemode = true;
  friend bool operator==(const ToolsConfig&, const ToolsConfig&) = default;
};

struct CompactionConfig {
  bool server = true;
  friend bool operator==(const CompactionConfig&, const CompactionConfig&) = default;
};

struct Config {
  std::string theme = "velmoran-dark";
  FontConfig fonts;
  BackgroundConfig background;
  protocol::TitleGen title{std::string(protocol::kDefaultTitleModel), std::string(protocol::kDefaultTitleReasoning),
                           std::string(protocol::kDefaultTitlePrompt)};
  ToolsConfig tools;
  CompactionConfig compaction;
  friend bool operator==(const Config&, const Config&) = default;
};

Config default_config();

inline constexpr std::string_view kConfigHeader =
    "# Velmoran settings. Also edited from Settings in the app; changes apply as you save.";

// A config.toml text: missing keys and sections keep their defaults (a
// `title` table needs all three keys), keys it does not know are skipped.
// Errors name the line and column.
Result<Config> parse_config(std::string_view text);
// The TOML text of the record, every key in the fixed order.
std::string config_to_toml(const Config& config);

std::filesystem::path config_path(const std::filesystem::path& config_dir);
// The header, an empty line and the record, through a temporary renamed
// over config.toml (links followed). Fails as "write <path>".
Result<void> write_config(const std::filesystem::path& config_dir, const Config& config);
// config.toml's record; a first start writes the defaults. Fails as
// "read <path>" or "parse <path>" with the reason beneath.
Result<Config> load_settings(const std::filesystem::path& config_dir);
// Copies a config.toml that did not load to config.toml.bad, before a
// setter writes over it; that path, none without a config.toml.
Result<std::optional<std::filesystem::path>> keep_unreadable_config(const std::filesystem::path& config_dir);

// The tool names prompts carry: the switches that are on, in record order,
// "bash_background" only with "async_bash", then "server_compaction".
std::vector<std::string> enabled_tools(const Config& config);
// Flips the switch of that key; false for a key that names none.
bool flip_tool(ToolsConfig& tools, std::string_view key);

// config.toml and every entry of the theme folder, by path, with their
// modification times (none for a missing file).
using SettingsStamp = std::vector<std::pair<std::filesystem::path, std::optional<std::int64_t>>>;
SettingsStamp settings_stamp(const std::filesystem::path& config_dir);
// Stores a fresh stamp in place of `stored`; whether it differs.
bool settings_changed(const std::filesystem::path& config_dir, SettingsStamp& stored);

}  // namespace velmoran::desktop::services
