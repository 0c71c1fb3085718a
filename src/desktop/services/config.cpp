/*
 * Turns config.toml into a Config and back, and notices when the settings on disk change.
 * load_settings reads the file and parse_config hands each known top-level key to its reader; the
 * first error ends the parse and no partial Config comes out. config_to_toml writes the same keys,
 * so a setting added to the readers has to be added there as well, except for tool switches, which
 * both sides take from one table. No state is kept here: the caller owns the Config and the stamp
 * that settings_changed compares with. To keep a file that failed to parse, call
 * keep_unreadable_config before write_config, which replaces it.
 */
#include "desktop/services/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/fs.hpp"
#include "base/toml/toml.hpp"

namespace velmoran::desktop::services {
namespace {

// The order has to follow the Pattern enumerators, since positions are cast both ways: "contours"
// is at 2, is read as Pattern(2), and pattern_name turns Pattern(2) back into "contours". kReaches
// is tied to Reach in the same way.
constexpr std::array<std::string_view, 5> kPatterns{"off", "hatching", "contours", "spring", "halftone"};
constexpr std::array<std::string_view, 2> kReaches{"edge", "full"};

struct Switch {
  std::string_view key;
  bool ToolsConfig::*field;
};
// Parsing, writing, enabled_tools and flip_tool all walk this table, so a new row reaches all
// four. Its order is also the order of the written keys and of the listed names.
constexpr std::array<Switch, 6> kSwitches{{
    {"async_bash", &ToolsConfig::async_bash},
    {"bash_background", &ToolsConfig::bash_background},
    {"ask_user", &ToolsConfig::ask_user},
    {"velmoran", &ToolsConfig::velmoran},
    {"computer", &ToolsConfig::computer},
    {"codemode", &ToolsConfig::codemode},
}};

Result<std::string> read_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return std::unexpected(toml_text::invalid_type(node, "a string"));
}

// No coercion: 1 or the string "true" is an error, not true.
Result<bool> read_bool(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return std::unexpected(toml_text::invalid_type(node, "a boolean"));
}

// Takes whole numbers too, so `size = 14` and `size = 14.0` give the same value.
Result<float> read_size(const toml::node& node) {
  double size = 0;
  if (const auto* i = node.as_integer()) size = double(i->get());
  else if (const auto* f = node.as_floating_point()) size = f->get();
  else return std::unexpected(toml_text::invalid_type(node, "f32"));
  // The check has to come before the cast, because converting a finite double outside float's
  // range is undefined. 1e39 fails here, while inf and nan are not finite and pass through
  // unchanged.
  if (std::isfinite(size) && std::abs(size) > std::numeric_limits<float>::max()) {
    return fail("floating-point number overflowed" + toml_text::place(node.source()));
  }
  return float(size);
}

// One of `names`, matched exactly; its position.
template <std::size_t N>
Result<std::size_t> read_variant(const toml::node& node, const std::array<std::string_view, N>& names,
                                 std::string_view expected) {
  const auto* text = node.as_string();
  if (!text) {
    if (node.is_table()) return std::unexpected(toml_text::invalid_type(node, "a string"));
    return fail("wanted string or table" + toml_text::place(node.source()));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text->get()) return i;
  }
  return fail(fmt::format("unknown variant `{}`, expected {}{}", text->get(), expected, toml_text::place(node.source())));
}

// Stores a successful read in `field`; on failure the field keeps its value and the error moves on
// to the caller.
template <class T>
Result<void> into(Result<T> read, T& field) {
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

// A section table's record: `field` reads each key in document order into
// it, skipping keys it does not know.
template <class T, class Field>
Result<T> read_record(const toml::node& node, std::string_view record, Field field) {
  const auto* table = node.as_table();
  if (!table) return std::unexpected(toml_text::invalid_type(node, fmt::format("struct {}", record)));
  // Starts from T's own defaults, so a key absent from the table keeps its default.
  T out;
  for (const auto& [key, value] : toml_text::in_document_order(*table)) {
    if (Result<void> read = field(out, key->str(), *value); !read) return std::unexpected(std::move(read.error()));
  }
  return out;
}

Result<FontConfig> read_fonts(const toml::node& node) {
  return read_record<FontConfig>(node, "FontConfig", [](FontConfig& f, std::string_view key, const toml::node& value) {
    if (key == "size") return into(read_size(value), f.size);
    if (key == "ui") return into(read_string(value), f.ui);
    if (key == "prose") return into(read_string(value), f.prose);
    if (key == "code") return into(read_string(value), f.code);
    return Result<void>{};
  });
}

Result<BackgroundConfig> read_background(const toml::node& node) {
  return read_record<BackgroundConfig>(
      node, "BackgroundConfig", [](BackgroundConfig& b, std::string_view key, const toml::node& value) -> Result<void> {
        if (key == "pattern") {
          // The names in the message are spelled out by hand and have to be kept in step with
          // kPatterns.
          auto at = read_variant(value, kPatterns, "one of `off`, `hatching`, `contours`, `spring`, `halftone`");
          if (!at) return std::unexpected(std::move(at.error()));
          b.pattern = Pattern(*at);
        } else if (key == "reach") {
          auto at = read_variant(value, kReaches, "`edge` or `full`");
          if (!at) return std::unexpected(std::move(at.error()));
          b.reach = Reach(*at);
        }
        return {};
      });
}

Result<protocol::TitleGen> read_title(const toml::node& node) {
  // Every key is required: none has a default of its own.
  struct Given {
    // Optionals tell a key that was left out from one set to an empty string, which counts as
    // given.
    std::optional<std::string> model, reasoning, prompt;
  };
  auto given = read_record<Given>(node, "TitleGen", [](Given& g, std::string_view key, const toml::node& value) {
    std::optional<std::string>* field = key == "model"       ? &g.model
                                        : key == "reasoning" ? &g.reasoning
                                        : key == "prompt"    ? &g.prompt
                                                             : nullptr;
    if (!field) return Result<void>{};
    // into() can't be used here: it needs one type for the value and the field, and these are a
    // string and an optional string.
    auto text = read_string(value);
    if (!text) return Result<void>(std::unexpected(std::move(text.error())));
    *field = std::move(*text);
    return Result<void>{};
  });
  if (!given) return std::unexpected(std::move(given.error()));
  // Checked in a fixed order, so a table lacking both `model` and `prompt` reports `model`.
  if (!given->model) return fail("missing field `model`");
  if (!given->reasoning) return fail("missing field `reasoning`");
  if (!given->prompt) return fail("missing field `prompt`");
  // Filled by position, so this order has to match that of TitleGen's members.
  return protocol::TitleGen{std::move(*given->model), std::move(*given->reasoning), std::move(*given->prompt)};
}

Result<ToolsConfig> read_tools(const toml::node& node) {
  return read_record<ToolsConfig>(node, "ToolsConfig", [](ToolsConfig& t, std::string_view key, const toml::node& value) {
    for (const auto& s : kSwitches) {
      if (s.key == key) return into(read_bool(value), t.*(s.field));
    }
    return Result<void>{};
  });
}

Result<CompactionConfig> read_compaction(const toml::node& node) {
  return read_record<CompactionConfig>(
      node, "CompactionConfig", [](CompactionConfig& c, std::string_view key, const toml::node& value) {
        if (key == "server") return into(read_bool(value), c.server);
        return Result<void>{};
      });
}

// Keeps the value a TOML float: 14 is formatted as "14" and becomes "14.0", while 1e+20 already
// has an exponent and stays. nan and inf return early, or they would gain a ".0" and no longer
// parse.
std::string float_text(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view pattern_name(Pattern pattern) { return kPatterns[std::size_t(pattern)]; }
std::string_view reach_name(Reach reach) { return kReaches[std::size_t(reach)]; }

Config default_config() { return Config{}; }

Result<Config> parse_config(std::string_view text) {
  auto document = toml_text::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  // A section missing from the file keeps these defaults; one that is present replaces its member
  // whole, with gaps filled from the section type's defaults.
  Config config = default_config();
  for (const auto& [key, value] : toml_text::in_document_order(*document)) {
    const std::string_view name = key->str();
    // Starts out as success, so an unknown top-level key is passed over.
    Result<void> read;
    if (name == "theme") read = into(read_string(*value), config.theme);
    else if (name == "fonts") read = into(read_fonts(*value), config.fonts);
    else if (name == "background") read = into(read_background(*value), config.background);
    else if (name == "title") read = into(read_title(*value), config.title);
    else if (name == "tools") read = into(read_tools(*value), config.tools);
    else if (name == "compaction") read = into(read_compaction(*value), config.compaction);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return config;
}

std::string config_to_toml(const Config& c) {
  const auto quoted = [](std::string_view text) { return toml_text::quoted(text); };
  // `theme` has to come before the first header: in TOML a key after `[fonts]` belongs to that
  // table.
  std::string out = "theme = " + quoted(c.theme) + "\n";
  out += "\n[fonts]\nsize = " + float_text(c.fonts.size) + "\nui = " + quoted(c.fonts.ui) +
         "\nprose = " + quoted(c.fonts.prose) + "\ncode = " + quoted(c.fonts.code) + "\n";
  out += "\n[background]\npattern = " + quoted(pattern_name(c.background.pattern)) +
         "\nreach = " + quoted(reach_name(c.background.reach)) + "\n";
  out += "\n[title]\nmodel = " + quoted(c.title.model) + "\nreasoning = " + quoted(c.title.reasoning) +
         "\nprompt = " + quoted(c.title.prompt) + "\n";
  out += "\n[tools]\n";
  for (const auto& s : kSwitches) out += std::string(s.key) + " = " + bool_text(c.tools.*(s.field)) + "\n";
  out += "\n[compaction]\nserver = " + bool_text(c.compaction.server) + "\n";
  return out;
}

std::filesystem::path config_path(const std::filesystem::path& config_dir) { return config_dir / "config.toml"; }

// The header is parsed again on the next load, so kConfigHeader has to be valid TOML.
Result<void> write_config(const std::filesystem::path& config_dir, const Config& config) {
  // A crash mid-write leaves the old file whole.
  return fs::write_file_atomically(config_path(config_dir),
                                   std::string(kConfigHeader) + "\n\n" + config_to_toml(config));
}

Result<Config> load_settings(const std::filesystem::path& config_dir) {
  const auto path = config_path(config_dir);
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // The read succeeded but holds no text: the defaults are written out and returned, and failing
  // to write them fails the load.
  if (!*text) {
    Config config = default_config();
    if (auto written = write_config(config_dir, config); !written) return std::unexpected(std::move(written.error()));
    return config;
  }
  auto config = parse_config(**text);
  if (!config) return std::unexpected(std::move(config.error()).context("parse " + path.string()));
  return config;
}

// Copies the raw text without parsing it and leaves config.toml in place. An earlier copy is
// overwritten; nullopt means there was nothing to copy.
Result<std::optional<std::filesystem::path>> keep_unreadable_config(const std::filesystem::path& config_dir) {
  const auto path = config_path(config_dir);
  const auto kept = config_dir / "config.toml.bad";
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  if (auto written = fs::write_file_atomically(kept, **text); !written) return std::unexpected(std::move(written.error()));
  return kept;
}

std::vector<std::string> enabled_tools(const Config& config) {
  const ToolsConfig& t = config.tools;
  std::vector<std::string> names;
  for (const auto& s : kSwitches) {
    if (!(t.*(s.field))) continue;
    // Background bash counts only along with async_bash: with bash_background on and async_bash
    // off, neither is listed, though the stored setting stays on.
    if (s.field == &ToolsConfig::bash_background && !t.async_bash) continue;
    names.emplace_back(s.key);
  }
  // Comes from another section and has no row in kSwitches, so flip_tool returns false for this
  // name.
  if (config.compaction.server) names.emplace_back("server_compaction");
  return names;
}

// Changes only the struct in memory; saving is up to the caller. An unknown key changes nothing
// and returns false.
bool flip_tool(ToolsConfig& tools, std::string_view key) {
  for (const auto& s : kSwitches) {
    if (s.key != key) continue;
    tools.*(s.field) = !(tools.*(s.field));
    return true;
  }
  return false;
}

SettingsStamp settings_stamp(const std::filesystem::path& config_dir) {
  const auto stamp_of = [](const std::filesystem::path& path) -> std::optional<std::int64_t> {
    if (auto id = fs::identity_of(path)) return id->modified_ns;
    return std::nullopt;
  };
  // config.toml has an entry even when it has no timestamp, so its appearing or vanishing alters
  // the stamp.
  SettingsStamp stamp{{config_path(config_dir), stamp_of(config_path(config_dir))}};
  std::error_code ec;
  // With the error code, a missing theme directory ends the loop at once instead of throwing.
  // Subdirectories are not entered.
  for (std::filesystem::directory_iterator it(config_dir / "theme", ec), end; !ec && it != end; it.increment(ec)) {
    stamp.emplace_back(it->path(), stamp_of(it->path()));
  }
  // Directory order is unspecified; unsorted, two stamps of the same files could compare unequal.
  std::ranges::sort(stamp, {}, &SettingsStamp::value_type::first);
  return stamp;
}

// Stores the fresh stamp either way, so one change is reported once. An empty `stored` always
// reports a change, and the program's own writes count like anyone else's.
bool settings_changed(const std::filesystem::path& config_dir, SettingsStamp& stored) {
  auto fresh = settings_stamp(config_dir);
  const bool changed = fresh != stored;
  stored = std::move(fresh);
  return changed;
}

}  // namespace velmoran::desktop::services
