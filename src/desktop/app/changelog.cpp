/*
 * Decides at start whether the release notes are due and builds the modal that shows them. The
 * check compares the running build with the version in the cache and stores the build's own
 * version when the stored one is missing, unreadable or older, so once that write succeeds the
 * next start of the same build shows nothing. The modal keeps no state here: the caller decides
 * when to show it and passes in the handler for the backdrop.
 */
#include "desktop/app/changelog.hpp"

#include "base/log.hpp"
#include "base/semver.hpp"
#include "base/version.hpp"
#include "desktop/markdown/message_markdown.hpp"
#include "desktop/widgets/modal.hpp"
#include "desktop/widgets/scale.hpp"

namespace velmoran::desktop::app {

bool show_changelog_if_new(services::DesktopCache& cache) {
  const auto build = semver::parse_version(kVersion);
  if (!build) return false;
  if (auto stored = cache.kv_get("last_version")) {
    // A value that is no version counts as older.
    if (auto last = semver::parse_version(*stored); last && semver::compare(*last, *build) >= 0) return false;
  }
  // A failed question counts as a fresh cache: nothing to show.
  const bool fresh = cache.kv_is_empty().value_or(true);
  // Written only after the emptiness test above, because this entry itself makes the table
  // non-empty and a first start would then look like an upgrade.
  if (auto kept = cache.kv_set("last_version", std::string(kVersion)); !kept) {
    log::warn("velmoran_desktop::changelog", "keep the version: " + kept.error().full());
  }
  return !fresh;
}

ui::AnyElement render_changelog(const services::Config& settings, const input::SharedSelection& shared_selection,
                                widgets::DismissHandler backdrop) {
  input::SelectContext selection{shared_selection, input::kWindowIsland, 0, 0};
  ui::Div notes;
  notes.id("changelog")
      .flex_col()
      .size_full()
      .overflow_y_scroll()
      .p(ui::px(widgets::rem_px(1.5f)))
      .child(markdown::render_message_markdown(kChangelog, selection,
                                               markdown::MarkdownOptions{.code_font = settings.fonts.code}));
  ui::Div panel = widgets::modal_panel(std::move(notes));
  panel.access({.role = ui::AccessRole::Dialog, .label = "What's new"});
  return ui::AnyElement(widgets::render_modal(std::move(panel), std::move(backdrop)));
}

}  // namespace velmoran::desktop::app
