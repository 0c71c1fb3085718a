// The setters behind Settings and the text-size keys, and the step that
// puts a settings record into effect: theme, fonts and scale follow the
// file without a restart.

#include <chrono>
#include <cmath>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/text/text_system.hpp"

namespace velmoran::desktop::app {
namespace {

// Carries a settings change from the app or from disk to the screen. A setter edits a copy of the
// record in shared_ and passes it to save_settings, which writes the file first and applies the
// record only once that worked, so a failed write leaves the settings in use as they were. Changes
// made on disk come in through reload_changed_settings and end in the same apply_settings. Both
// paths share settings_stamp, which tells whether the file changed, and settings_unreadable, which
// makes the next save keep a copy of a file that did not load.
constexpr auto kTextFieldsDelay = std::chrono::milliseconds(300);

// Tries the built-in family, the installed one, the generic one and then the fallback, which is
// returned without asking the registry. A name not found goes into missing once, so "Foo" set for
// both ui and prose is reported a single time.
std::string resolve_family(ui::text::FontRegistry& registry, const std::string& name, std::string_view generic,
                           std::string_view fallback, std::vector<std::string>& missing) {
  if (text::ascii_iequals(name, "lilex")) return "Lilex";  // the family built in
  if (auto found = registry.installed_family(name)) return *found;
  if (std::ranges::find(missing, name) == missing.end()) missing.push_back(name);
  if (auto found = registry.installed_family(generic)) return *found;
  return std::string(fallback);
}

}  // namespace

// std::clamp would let NaN through, since comparisons with it are false, so NaN is caught first.
// 30 gives 24, 8 gives 10 and NaN gives 13.
float effective_text_size(float size) { return std::isnan(size) ? 13.0f : std::clamp(size, 10.0f, 24.0f); }

FontResolution resolve_fonts(const services::FontConfig& fonts, ui::text::FontRegistry& registry) {
  FontResolution out;
  out.fonts.ui = resolve_family(registry, fonts.ui, "sans-serif", "DejaVu Sans", out.missing);
  out.fonts.prose = resolve_family(registry, fonts.prose, "sans-serif", "DejaVu Sans", out.missing);
  out.fonts.code = resolve_family(registry, fonts.code, "monospace", "DejaVu Sans Mono", out.missing);
  return out;
}

std::vector<std::string> Velmoran::apply_settings(services::Config config, ui::Context<Velmoran>& cx) {
  const auto& old = shared_.settings.fonts;
  // Compared before the move below, because old refers into shared_.settings and would show the
  // new names afterwards. The size is left out: changing it alone needs no font lookup.
  const bool same_fonts = old.ui == config.fonts.ui && old.prose == config.fonts.prose && old.code == config.fonts.code;
  shared_.settings = std::move(config);
  if (auto theme = widgets::load_theme(shared_.settings.theme, shared_.config_dir)) {
    widgets::set_current_theme(*theme);
  } else {
    // The theme in use stays when the new one fails to load; fonts and scale are still applied.
    push_toast(theme.error().full(), std::nullopt, cx);
  }
  std::vector<std::string> missing;
  if (!same_fonts) {
    auto resolved = resolve_fonts(shared_.settings.fonts, cx.app().text_system().fonts());
    fonts_ = std::move(resolved.fonts);
    // Copied here and moved on the next line; the other order would store a moved-from list. With
    // unchanged fonts missing_fonts_ keeps its names and the caller gets an empty list.
    missing_fonts_ = resolved.missing;
    missing = std::move(resolved.missing);
  }
  widgets::set_ui_scale(text_scale(shared_.settings.fonts.size));
  cx.notify();
  return missing;
}

bool Velmoran::save_settings(services::Config config, ui::Context<Velmoran>& cx) {
  close_menu(cx);
  std::optional<std::filesystem::path> kept;
  if (shared_.settings_unreadable) {
    // The file the user wrote did not load: it is kept before it is replaced.
    auto copied = services::keep_unreadable_config(shared_.config_dir);
    if (!copied) {
      push_toast(copied.error().full(), std::nullopt, cx);
      return false;
    }
    kept = std::move(*copied);
  }
  if (auto written = services::write_config(shared_.config_dir, config); !written) {
    push_toast(written.error().full(), std::nullopt, cx);
    return false;
  }
  shared_.settings_unreadable = false;
  if (kept) {
    push_toast("config.toml did not load; it was kept as " + kept->string() + " and replaced with these settings",
               std::nullopt, cx);
  }
  // Our own write must not look like an outside edit to reload_changed_settings, so the check runs
  // here with its answer ignored.
  services::settings_changed(shared_.config_dir, shared_.settings_stamp);
  apply_settings(std::move(config), cx);
  return true;
}

void Velmoran::set_theme(std::string name, ui::Context<Velmoran>& cx) {
  auto next = shared_.settings;
  next.theme = std::move(name);
  save_settings(std::move(next), cx);
}

void Velmoran::set_text_size(float size, ui::Context<Velmoran>& cx) {
  // Compared with the size in effect, not the stored one: with 30 stored, asking for 24 changes
  // nothing on screen and writes nothing.
  if (size == effective_text_size(shared_.settings.fonts.size)) return;
  auto next = shared_.settings;
  next.fonts.size = size;
  save_settings(std::move(next), cx);
}

void Velmoran::step_text_size(bool bigger, ui::Context<Velmoran>& cx) {
  set_text_size(stepped_text_size(shared_.settings.fonts.size, bigger), cx);
}

void Velmoran::set_background_pattern(services::Pattern pattern, ui::Context<Velmoran>& cx) {
  auto next = shared_.settings;
  next.background.pattern = pattern;
  save_settings(std::move(next), cx);
}

void Velmoran::toggle_background_reach(ui::Context<Velmoran>& cx) {
  auto next = shared_.settings;
  next.background.reach = next.background.reach == services::Reach::Full ? services::Reach::Edge : services::Reach::Full;
  save_settings(std::move(next), cx);
}

void Velmoran::toggle_server_compaction(ui::Context<Velmoran>& cx) {
  auto next = shared_.settings;
  next.compaction.server = !next.compaction.server;
  save_settings(std::move(next), cx);
}

void Velmoran::toggle_tool(std::string_view key, ui::Context<Velmoran>& cx) {
  auto next = shared_.settings;
  services::toggle_tool(next.tools, key);
  save_settings(std::move(next), cx);
}

void Velmoran::set_title_model(std::string model, ui::Context<Velmoran>& cx) {
  auto next = shared_.settings;
  next.title.model = std::move(model);
  save_settings(std::move(next), cx);
}

void Velmoran::set_title_reasoning(std::string reasoning, ui::Context<Velmoran>& cx) {
  auto next = shared_.settings;
  next.title.reasoning = std::move(reasoning);
  save_settings(std::move(next), cx);
}

// Waits for a pause in typing. Each call replaces the pending texts and raises the generation: of
// edits at 0 ms and 200 ms, the first timer fires at 300 with an old generation and does nothing,
// and the second saves at 500. The weak handle lets the view go away while a timer runs.
void Velmoran::schedule_text_fields_save(SettingsTexts texts, ui::Context<Velmoran>& cx) {
  pending_texts_ = std::move(texts);
  const std::uint64_t generation = ++edit_generation_;
  auto root = cx.weak_entity();
  ui::App* app = &cx.app();
  app->foreground().timer(kTextFieldsDelay).then(app->foreground(), [app, root, generation] {
    (void)app->update(root, [&](Velmoran& v, ui::Context<Velmoran>& ucx) { v.save_text_fields(generation, ucx); });
  }).detach();
}

void Velmoran::save_text_fields(std::uint64_t generation, ui::Context<Velmoran>& cx) {
  // A later edit scheduled a save of its own.
  if (generation != edit_generation_) return;
  auto next = shared_.settings;
  const auto take = [](const std::string& field, std::string& stored) {
    auto trimmed = text::trim(field);
    // A field left blank keeps the stored value, so a name cleared halfway through typing is not
    // saved as empty.
    if (!trimmed.empty()) stored = std::string(trimmed);
  };
  take(pending_texts_.ui_font, next.fonts.ui);
  take(pending_texts_.prose_font, next.fonts.prose);
  take(pending_texts_.code_font, next.fonts.code);
  take(pending_texts_.title_prompt, next.title.prompt);
  save_settings(std::move(next), cx);
}

void Velmoran::reload_changed_settings(ui::Context<Velmoran>& cx) {
  if (!services::settings_changed(shared_.config_dir, shared_.settings_stamp)) return;
  auto loaded = services::load_settings(shared_.config_dir);
  // A deleted file comes back with the defaults: that write is ours.
  shared_.settings_stamp = services::settings_stamp(shared_.config_dir);
  if (!loaded) {
    // The settings in use stay in force. The stamp was renewed before this check, so the same
    // broken file is not reported again on the next call.
    shared_.settings_unreadable = true;
    push_toast(loaded.error().full(), std::nullopt, cx);
    return;
  }
  shared_.settings_unreadable = false;
  for (const auto& name : apply_settings(std::move(*loaded), cx)) {
    push_toast("font `" + name + "` is not installed", std::nullopt, cx);
  }
}

}  // namespace velmoran::desktop::app
