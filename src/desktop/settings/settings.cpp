// The setters behind Settings and the text-size keys, and the step that
// puts a settings record into effect: theme, fonts and scale follow the
// file without a restart.

#include <chrono>
#include <cmath>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/settings/settings_pane.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/text/text_system.hpp"

namespace velmoran::desktop::settings {

using shell::FontResolution;
using shell::SettingsTexts;
using shell::SharedState;
using shell::effective_text_size;
using shell::resolve_fonts;

namespace {

// How long the font and title prompt fields must rest before their text is saved, so that typing a
// name does not write the file and resolve fonts at each key.
constexpr auto kTextFieldsDelay = std::chrono::milliseconds(300);

}  // namespace

// Puts a config into effect without writing it; save_settings and reload_changed_settings both end
// here. Returns the fonts found missing by this call: the list is empty when the font names did
// not change, even if missing_fonts_ still holds some, so a reload that changes just the theme
// does not report them again.
std::vector<std::string> SettingsRecord::apply_settings(SharedState& shared, services::Config config, SettingsCx& cx) {
  const auto& old = shared.settings.fonts;
  // Must be worked out before the next statement: old refers into shared.settings, and after the
  // move it would be the new fonts compared with a moved-from config.
  const bool same_fonts = old.ui == config.fonts.ui && old.prose == config.fonts.prose && old.code == config.fonts.code;
  shared.settings = std::move(config);
  if (auto theme = widgets::load_theme(shared.settings.theme, shared.config_dir)) {
    widgets::set_current_theme(*theme);
  } else {
    // A theme that does not load leaves the current one on screen. The rest of the settings still
    // take effect.
    shared.push_toast(theme.error().full(), std::nullopt, cx);
  }
  std::vector<std::string> missing;
  if (!same_fonts) {
    auto resolved = resolve_fonts(shared.settings.fonts, cx.app().text_system().fonts());
    fonts_ = std::move(resolved.fonts);
    // Copied here and moved in the next line; the other way round the record would keep an empty
    // list.
    missing_fonts_ = resolved.missing;
    missing = std::move(resolved.missing);
  }
  const float scale = text_scale(shared.settings.fonts.size);
  const bool rescaled = scale != widgets::ui_scale();
  widgets::set_ui_scale(scale);
  // Sent after the new scale is set, so whoever handles it already measures with that scale, and
  // left out when the scale is the same.
  if (rescaled) cx.emit(SettingsAsk{ask::ScaleChanged{}});
  cx.notify();
  return missing;
}

// Takes over a resolution made by the caller. Both parts are replaced together, so the missing
// names always belong to the fonts in use.
void SettingsRecord::take_fonts(FontResolution resolved) {
  fonts_ = std::move(resolved.fonts);
  missing_fonts_ = std::move(resolved.missing);
}

// Writes first and applies after. On a failed copy or write it shows a toast and returns false,
// with shared.settings and the look of the app as they were; an open menu is closed in either
// case.
bool SettingsRecord::save_settings(SharedState& shared, services::Config config, SettingsCx& cx) {
  shared.close_menu(cx);
  std::optional<std::filesystem::path> kept;
  if (shared.settings_unreadable) {
    // The file the user wrote did not load: it is kept before it is replaced.
    auto copied = services::keep_unreadable_config(shared.config_dir);
    if (!copied) {
      shared.push_toast(copied.error().full(), std::nullopt, cx);
      return false;
    }
    kept = std::move(*copied);
  }
  if (auto written = services::write_config(shared.config_dir, config); !written) {
    shared.push_toast(written.error().full(), std::nullopt, cx);
    return false;
  }
  // Cleared only once the write has succeeded. After a failed write the flag stays set, and the
  // next save keeps a copy of the user's file again before replacing it.
  shared.settings_unreadable = false;
  if (kept) {
    shared.push_toast(
        "config.toml did not load; it was kept as " + kept->string() + " and replaced with these settings",
        std::nullopt, cx);
  }
  // The answer is of no use here. The call is made for the stamp, which reload_changed_settings
  // compares with the file; our own write should not look like an edit by hand.
  services::settings_changed(shared.config_dir, shared.settings_stamp);
  // The missing fonts it returns are not turned into toasts here, as they are after a reload; the
  // record keeps them in missing_fonts_.
  apply_settings(shared, std::move(config), cx);
  return true;
}

void GeneralTab::set_theme(SettingsRecord& record, SharedState& shared, std::string name, SettingsCx& cx) {
  // The name is moved out inside the lambda, so it can be called once only.
  record.change(shared, [&](services::Config& c) { c.theme = std::move(name); }, cx);
}

void GeneralTab::set_text_size(SettingsRecord& record, SharedState& shared, float size, SettingsCx& cx) {
  // Compared with the size in effect, not the raw stored one, so picking the size already shown
  // changes nothing.
  if (size == effective_text_size(shared.settings.fonts.size)) return;
  record.change(shared, [&](services::Config& c) { c.fonts.size = size; }, cx);
}

void GeneralTab::step_text_size(SettingsRecord& record, SharedState& shared, bool bigger, SettingsCx& cx) {
  // A step that ends at the size already in effect stops in set_text_size and causes no change.
  set_text_size(record, shared, stepped_text_size(shared.settings.fonts.size, bigger), cx);
}

void GeneralTab::set_background_pattern(SettingsRecord& record, SharedState& shared, services::Pattern pattern,
                                        SettingsCx& cx) {
  record.change(shared, [&](services::Config& c) { c.background.pattern = pattern; }, cx);
}

void GeneralTab::toggle_background_reach(SettingsRecord& record, SharedState& shared, SettingsCx& cx) {
  record.change(shared, [](services::Config& c) {
    // Any reach other than Full becomes Full.
    c.background.reach = c.background.reach == services::Reach::Full ? services::Reach::Edge : services::Reach::Full;
  }, cx);
}

void AgentTab::toggle_server_compaction(SettingsRecord& record, SharedState& shared, SettingsCx& cx) {
  record.change(shared, [](services::Config& c) { c.compaction.server = !c.compaction.server; }, cx);
}

void AgentTab::toggle_tool(SettingsRecord& record, SharedState& shared, std::string_view key, SettingsCx& cx) {
  record.change(shared, [&](services::Config& c) { services::flip_tool(c.tools, key); }, cx);
}

void TitleTab::set_title_model(SettingsRecord& record, SharedState& shared, std::string model, SettingsCx& cx) {
  record.change(shared, [&](services::Config& c) { c.title.model = std::move(model); }, cx);
}

void TitleTab::set_title_reasoning(SettingsRecord& record, SharedState& shared, std::string reasoning, SettingsCx& cx) {
  record.change(shared, [&](services::Config& c) { c.title.reasoning = std::move(reasoning); }, cx);
}

void SettingsPane::set_theme(SharedState& shared, std::string name, SettingsCx& cx) {
  GeneralTab::set_theme(record_, shared, std::move(name), cx);
}

void SettingsPane::set_background_pattern(SharedState& shared, services::Pattern pattern, SettingsCx& cx) {
  GeneralTab::set_background_pattern(record_, shared, pattern, cx);
}

void SettingsPane::set_text_size(SharedState& shared, float size, SettingsCx& cx) {
  GeneralTab::set_text_size(record_, shared, size, cx);
}

void SettingsPane::step_text_size(SharedState& shared, bool bigger, SettingsCx& cx) {
  GeneralTab::step_text_size(record_, shared, bigger, cx);
}

void SettingsPane::tick(SharedState& shared, SettingsCx& cx) {
  // Open fields show what the hand edit wrote, not what it replaced.
  if (record_.reload_changed_settings(shared, cx) && shared.modal == shell::Modal::Settings) {
    refresh_settings_fields(shared.settings, cx.app());
  }
}

// Saves once the typing stops. Each call starts a timer that is not cancelled; the generation
// number makes the older ones do nothing. With edits at 0, 100 and 200 ms the timers end at 300,
// 400 and 500 ms as generations 1, 2 and 3, and just the last one matches and saves.
void SettingsRecord::schedule_text_fields_save(SettingsTexts texts, SettingsCx& cx) {
  pending_texts_ = std::move(texts);
  const std::uint64_t generation = ++edit_generation_;
  // Weak, so a waiting timer does not keep the pane alive.
  auto self = cx.weak_entity();
  ui::App* app = &cx.app();
  app->foreground()
      .timer(kTextFieldsDelay)
      .then(app->foreground(),
            [app, self, generation] {
              (void)app->update(self, [&](SettingsPane& s, SettingsCx& ucx) {
                s.record().save_text_fields(s.shared(), generation, ucx);
              });
            })
      .detach();
}

void SettingsRecord::save_text_fields(SharedState& shared, std::uint64_t generation, SettingsCx& cx) {
  // A later edit scheduled a save of its own.
  if (generation != edit_generation_) return;
  // Copied when the timer ends, not when the text was typed, so another setting changed during the
  // delay is not written back to its old value.
  auto next = shared.settings;
  const auto take = [](const std::string& field, std::string& stored) {
    auto trimmed = text::trim(field);
    // An emptied field keeps the stored value: "  Inter " is stored as "Inter", while a field of
    // spaces changes nothing.
    if (!trimmed.empty()) stored = std::string(trimmed);
  };
  take(pending_texts_.ui_font, next.fonts.ui);
  take(pending_texts_.prose_font, next.fonts.prose);
  take(pending_texts_.code_font, next.fonts.code);
  take(pending_texts_.title_prompt, next.title.prompt);
  save_settings(shared, std::move(next), cx);
}

// True only when a changed file was loaded and applied. An unchanged file and one that does not
// load both give false; in the second case the settings in use stay.
bool SettingsRecord::reload_changed_settings(SharedState& shared, SettingsCx& cx) {
  if (!services::settings_changed(shared.config_dir, shared.settings_stamp)) return false;
  auto loaded = services::load_settings(shared.config_dir);
  // A deleted file comes back with the defaults: that write is ours.
  shared.settings_stamp = services::settings_stamp(shared.config_dir);
  if (!loaded) {
    // Tells save_settings that the file holds text of the user's that was not loaded and has to be
    // kept before it is overwritten.
    shared.settings_unreadable = true;
    shared.push_toast(loaded.error().full(), std::nullopt, cx);
    return false;
  }
  shared.settings_unreadable = false;
  for (const auto& name : apply_settings(shared, std::move(*loaded), cx)) {
    shared.push_toast("font `" + name + "` is not installed", std::nullopt, cx);
  }
  return true;
}

}  // namespace velmoran::desktop::settings
