/*
 * Turns TOML text into complete Theme records and holds the one active theme of the process. Text
 * passes through the TOML reader into read_theme, which hands each string to parse_color and
 * refuses unknown or absent keys, so a Theme that comes out has every field set from its text.
 * load_theme tries a file first and the built-in texts second. The active slot changes under an
 * exclusive lock together with a version number; current_theme compares that number with its
 * thread's copy and locks only when they differ.
 */
#include "desktop/widgets/theme.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/toml/toml.hpp"

namespace velmoran::desktop::widgets {
namespace {

constexpr std::string_view kTransparentAlias = "velmoran-dark-transparent";
constexpr std::string_view kReferenceLine =
    "# Reference copy of the built-in default theme, rewritten on every start: edit a copy.\n";

std::string expected_keys() {
  std::string out;
  for (const auto& key : kThemeKeys) out += (out.empty() ? "`" : ", `") + std::string(key.name) + "`";
  return out;
}

Result<Theme> read_theme(const toml::table& document) {
  Theme theme;
  // Marks keys by their position in kThemeKeys, so the loop below names the first absent key in
  // table order: with `canvas` and `warn` both left out, the error is about `canvas`.
  std::bitset<kThemeKeys.size()> seen;
  for (const auto& [key, node] : toml_text::in_document_order(document)) {
    const auto known = std::ranges::find(kThemeKeys, key->str(), &ThemeKey::name);
    if (known == kThemeKeys.end()) {
      return fail(fmt::format("unknown field `{}`, expected one of {}{}", key->str(), expected_keys(), toml_text::place(key->source())));
    }
    const auto* text = node->as_string();
    if (!text) return std::unexpected(toml_text::invalid_type(*node, "a string"));
    auto colour = parse_color(text->get());
    if (!colour) return fail(colour.error().message + toml_text::place(node->source()));
    theme.*(known->field) = *colour;
    seen.set(std::size_t(known - kThemeKeys.begin()));
  }
  for (std::size_t i = 0; i < kThemeKeys.size(); ++i) {
    if (!seen.test(i)) return fail(fmt::format("missing field `{}`", kThemeKeys[i].name));
  }
  return theme;
}

// Parsed once, on first use. There is no further theme to fall back on, so a default text that
// does not parse ends the process.
const Theme& default_theme() {
  static const Theme theme = [] {
    auto parsed = parse_theme(builtin_themes().front().text);
    if (!parsed) {
      std::fputs("default theme parses\n", stderr);
      std::abort();
    }
    return *parsed;
  }();
  return theme;
}

struct ActiveTheme {
  std::shared_mutex lock;
  std::optional<Theme> theme;
  // Raised under the lock by every set: a reader whose copy is of the
  // current version needs no lock.
  std::atomic<std::uint64_t> version{0};
};

ActiveTheme& active() {
  static ActiveTheme slot;
  return slot;
}

}  // namespace

Result<ui::Rgba> parse_color(std::string_view text) {
  std::string_view body = text.starts_with('#') ? text.substr(1) : text;
  const auto not_hex = [&] { return fail("`" + std::string(text) + "`: not a hex colour"); };
  if (body.empty()) return not_hex();
  std::uint64_t value = 0;
  for (const char c : body) {
    int digit = 0;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return not_hex();
    value = value * 16 + std::uint64_t(digit);
    // Checked after every digit, so `value` is at most 32 bits wide before the next multiplication
    // and cannot overflow. Leading zeros pass: "000000000" is turned down by its length below.
    if (value > 0xffffffffu) return not_hex();
  }
  if (body.size() == 6) return ui::Rgba::hex(std::uint32_t(value));
  if (body.size() == 8) return ui::Rgba::hexa(std::uint32_t(value));
  return fail("`" + std::string(text) + "`: expected #rrggbb or #rrggbbaa");
}

Result<Theme> parse_theme(std::string_view text) {
  auto document = toml_text::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_theme(*document);
}

Result<Theme> load_theme(std::string_view name, const std::filesystem::path& config_dir) {
  const auto dir = config_dir / "theme";
  const auto path = dir / (std::string(name) + ".toml");
  auto read = fs::read_file(path);
  if (!read) return std::unexpected(std::move(read.error()));
  // An empty result leads on to the built-in themes. A file that was read but is faulty returns
  // its error instead, even if a built-in theme has the same name.
  if (*read) {
    if (!text::is_valid_utf8(**read)) {
      return std::unexpected(Error("stream did not contain valid UTF-8").context("read " + path.string()));
    }
    auto theme = parse_theme(**read);
    if (!theme) return std::unexpected(std::move(theme.error()).context("theme " + path.string()));
    return theme;
  }
  // The alias is resolved only after the file lookup, so a velmoran-dark-transparent.toml in the
  // folder takes precedence over it.
  const std::string_view wanted = name == kTransparentAlias ? kDefaultThemeName : name;
  for (const auto& builtin : builtin_themes()) {
    if (builtin.name == wanted) return parse_theme(builtin.text);
  }
  return fail(fmt::format("no theme named `{}` (built-in or in {})", name, dir.string()));
}

Result<void> write_default_example(const std::filesystem::path& config_dir) {
  const auto dir = config_dir / "theme";
  const auto path = dir / "default.example.toml";
  if (auto made = fs::create_directories(dir, 0755); !made) {
    return std::unexpected(std::move(made.error()).context("write " + path.string()));
  }
  return fs::write_file_atomically(path,
                                   std::string(kReferenceLine) + std::string(builtin_themes().front().text));
}

Theme current_theme() {
  // Each thread keeps the copy it read last, taken again once a set has
  // moved the version on.
  struct Copy {
    // The slot's counter starts at 0, so this value makes a thread's first call take the locked
    // path.
    std::uint64_t version = ~std::uint64_t(0);
    Theme theme;
  };
  thread_local Copy last;
  ActiveTheme& slot = active();
  if (slot.version.load(std::memory_order_acquire) == last.version) return last.theme;
  std::shared_lock read(slot.lock);
  // With the shared lock held no set can run, so the theme and the version read next belong
  // together.
  last.theme = slot.theme ? *slot.theme : default_theme();
  last.version = slot.version.load(std::memory_order_relaxed);
  return last.theme;
}

void set_current_theme(const Theme& theme) {
  ActiveTheme& slot = active();
  std::unique_lock write(slot.lock);
  slot.theme = theme;
  // Raised after the theme is stored; the release pairs with the acquire load in current_theme.
  slot.version.fetch_add(1, std::memory_order_release);
}

ui::Rgba mix_colours(ui::Rgba a, ui::Rgba b, float t) {
  const auto mix = [t](std::uint8_t x, std::uint8_t y) {
    // From 0x00 to 0xff at t = 0.5 this is 127.5, which lround takes to 128. The clamp matters
    // when t lies outside 0 … 1: 100 to 200 at t = 2 gives 300, stored as 255.
    const float v = float(x) + (float(y) - float(x)) * t;
    return std::uint8_t(std::clamp(std::lround(v), 0L, 255L));
  };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a)};
}

}  // namespace velmoran::desktop::widgets
