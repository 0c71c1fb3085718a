#include "desktop/services/config.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>

#include <cmath>
#include <limits>

#include "base/fs.hpp"

namespace velmoran::desktop::services {
namespace {

std::string at(const toml::source_region& where) {
  return fmt::format(" at line {} column {}", where.begin.line, where.begin.column);
}

std::string found(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "a date or time";
  }
}

Error invalid_type(const toml::node& node, std::string_view wanted) {
  return Error(fmt::format("invalid type: {}, expected {}{}", found(node), wanted, at(node.source())));
}

Result<std::string> string_of(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return std::unexpected(invalid_type(node, "a string"));
}

Result<FontConfig> read_fonts(const toml::node& node) {
  const auto* table = node.as_table();
  if (!table) return std::unexpected(invalid_type(node, "struct FontConfig"));
  FontConfig fonts;
  for (const auto& [key, value] : *table) {
    if (key.str() == "size") {
      double size = 0;
      if (const auto* i = value.as_integer()) size = double(i->get());
      else if (const auto* f = value.as_floating_point()) size = f->get();
      else return std::unexpected(invalid_type(value, "f32"));
      if (std::isfinite(size) && std::abs(size) > std::numeric_limits<float>::max()) {
        return fail("floating-point number overflowed" + at(value.source()));
      }
      fonts.size = double(float(size));
      continue;
    }
    std::string* family = key.str() == "ui" ? &fonts.ui : key.str() == "prose" ? &fonts.prose
                        : key.str() == "code"                                  ? &fonts.code
                                                                               : nullptr;
    if (!family) continue;
    auto text = string_of(value);
    if (!text) return std::unexpected(std::move(text.error()));
    *family = std::move(*text);
  }
  return fonts;
}

}  // namespace

Config default_config() { return Config{}; }

Result<Config> parse_config(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(std::string(e.description()) + at(e.source()));
  }
  Config config = default_config();
  for (const auto& [key, value] : document) {
    if (key.str() == "theme") {
      auto theme = string_of(value);
      if (!theme) return std::unexpected(std::move(theme.error()));
      config.theme = std::move(*theme);
    } else if (key.str() == "fonts") {
      auto fonts = read_fonts(value);
      if (!fonts) return std::unexpected(std::move(fonts.error()));
      config.fonts = std::move(*fonts);
    }
  }
  return config;
}

Result<Config> load_config(const std::filesystem::path& config_dir) {
  const auto path = config_dir / "config.toml";
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return default_config();
  auto config = parse_config(**text);
  if (!config) return std::unexpected(std::move(config.error()).context("parse " + path.string()));
  return config;
}

}  // namespace velmoran::desktop::services
