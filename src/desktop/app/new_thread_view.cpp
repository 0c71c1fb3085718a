// The new-thread form: where the thread goes, the composer for its first
// message, and the notes on a busy or dirty checkout.

#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::app {
namespace {

using ui::div;
using ui::rems;
using widgets::spx;

}  // namespace

ui::AnyElement Velmoran::render_new_thread_form(ui::Window& window, ui::Context<Velmoran>& cx) {
  const widgets::Theme theme = widgets::current_theme();
  // `pane_` must hold a `NewThread` here; `std::get` throws for any other pane.
  const auto& form = std::get<pane::NewThread>(pane_);
  const HostEntry* host = pane_host();
  // Stays null without a host, without a target, or when the target's project is no longer in the
  // host's list. Otherwise it points into `host->projects`, so it is good for this render only.
  const protocol::Project* project = nullptr;
  if (host && form.target) {
    const auto found = std::ranges::find(host->projects, form.target->project, &protocol::Project::id);
    if (found != host->projects.end()) project = &*found;
  }
  // With a project at `/src/app` the chip reads "Create thread in app"; without one it reads "a
  // project", in the fainter colour chosen below.
  const std::string place = project ? std::string(last_path_component(project->path)) : "a project";
  ui::Div chips;
  chips.flex_row().items_center().gap(rems(0.5f)).text_size(spx(12));
  chips.child(div()
                  .id("target-chip")
                  .access({.role = ui::AccessRole::Label, .label = "Create thread in " + place})
                  .flex_row()
                  .gap(rems(0.25f))
                  .child(div().text_color(theme.fg_1).child("Create thread in"))
                  .child(div().text_color(project ? theme.fg : theme.fg_2).font_weight(500).child(place)));
  // The host is named only when there is more than one to tell apart, with its offline state
  // beside it.
  if (host && form.target && hosts_.size() > 1) {
    chips.child(div().flex_row().gap(rems(0.25f)).child(div().text_color(theme.fg_1).child("on")).child(
        div().font_weight(500).child(host->name + (host->connected() ? "" : " (offline)"))));
  }
  ui::Div notes;
  notes.flex_col().items_center().gap(rems(0.25f)).text_size(spx(12)).mt(rems(0.75f));
  // Hints concern the shared checkout, so an isolated thread gets none. They also need the
  // project's directory entry with its `vcs` filled in; until then the notes stay empty.
  if (project && !isolate_) {
    const auto found = host->directories.find(project->path);
    if (found != host->directories.end() && found->second.vcs) {
      for (const auto& hint : isolate_hints(host->threads.rows(), project->path, &found->second)) {
        notes.child(div().text_color(hint.warn ? theme.warn : theme.fg_1).child(hint.text));
      }
    }
  }
  ui::Div column;
  // The order of the calls is the order on screen: target, composer, notes. The column fills
  // narrow windows and stops growing at 760.
  column.relative_position().w_full().max_w(spx(760)).flex_col().gap(rems(0.75f)).child(std::move(chips)).child(
      render_composer(window, cx)).child(std::move(notes));
  return ui::AnyElement(div()
                            .id("new-thread")
                            .flex_1()
                            .size_full()
                            .flex_col()
                            .items_center()
                            .justify_center()
                            .padding_x(rems(1.5f))
                            .pb(spx(40))
                            .child(std::move(column)));
}

}  // namespace velmoran::desktop::app
