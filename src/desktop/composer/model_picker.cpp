// The composer's model and effort, the presets page and the page of every
// model the host offers, and the effort menu.

#include "desktop/composer/model_picker.hpp"

#include "desktop/composer/composer_pane.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::composer {

using shell::HostEntry;
using shell::ModelPickerMenu;
using shell::SharedState;
using shell::menu_nav_state;

namespace {

using ui::div;
using ui::rems;
using widgets::spx;

// The value is returned by copy, so nothing refers into the cache once the `with` callback has
// ended.
std::optional<std::string> stored(services::SharedCache& cache, const char* key) {
  return cache.with([&](services::DesktopCache& c) { return c.kv_get(key); });
}

}  // namespace

// Has to run before show_all or the page of all models is rendered, as both use search_ without
// testing it.
void ModelPicker::make_inputs(ComposerCx& cx) {
  search_ = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("Search models", true, c); });
  // The handle is kept beside the input so that show_all can focus the field without reading the
  // entity again.
  search_focus_ = cx.app().read(*search_).focus_handle();
}

// Replaces the presets in memory instead of adding to them. A missing key is read as "[]" and
// gives an empty list too.
void ModelPicker::restore(services::SharedCache& cache) {
  // An entry that fails to read counts as no presets, without a message.
  presets_ = read_preset_list(stored(cache, "presets").value_or("[]")).value_or(std::vector<Preset>{});
  restore_last(cache);
}

// Takes both values as stored, including none, which clears the current choice. No host is passed,
// so the effort is not checked against the model here; fit_to does that once a host's list is at
// hand.
void ModelPicker::restore_last(services::SharedCache& cache) {
  model_ = stored(cache, "last_model");
  effort_ = stored(cache, "last_effort");
}

// The result points into the host's own list, so use it at once and do not keep it past a change
// to that list. Null covers three cases: no host, no model chosen, and a model the host does not
// list.
const protocol::ModelInfo* ModelPicker::selected_model_info(const HostEntry* host) const {
  if (!host || !model_) return nullptr;
  const auto it = std::ranges::find(host->models, *model_, &protocol::ModelInfo::id);
  return it == host->models.end() ? nullptr : &*it;
}

// Keeps the effort as close to the current one as fit_effort allows, starting from "high" when
// none was set.
void ModelPicker::choose_model(std::string model, const HostEntry* host) {
  model_ = std::move(model);
  // model_ has to be assigned by now, because the lookup searches for its value. In the other
  // order the effort would be fitted to the previous model.
  const auto* chosen = selected_model_info(host);
  effort_ = fit_effort(effort_.value_or("high"), chosen ? chosen->efforts : std::vector<std::string>{});
}

// Takes the preset's effort as it is, none included. Unlike choose_model it does not start from
// "high", so a preset saved without an effort stays without one.
void ModelPicker::choose_preset(Preset preset, const HostEntry* host) {
  model_ = std::move(preset.model);
  effort_ = std::move(preset.effort);
  fit_to(host);
}

void ModelPicker::fit_to(const HostEntry* host) {
  // Without a host, a listed model or an effort, nothing changes: a choice made while the model
  // list is empty is kept and can be fitted later.
  if (const auto* chosen = selected_model_info(host); chosen && effort_) effort_ = fit_effort(effort_, chosen->efforts);
}

// Copies both values, none included, and writes nothing to the cache, so the remembered last
// choice stays as it was.
void ModelPicker::follow(const std::optional<std::string>& model, const std::optional<std::string>& effort) {
  model_ = model;
  effort_ = effort;
}

void ModelPicker::persist_last_model(services::SharedCache& cache) const {
  // A missing effort deletes its key, while a missing model leaves the stored one alone. Without
  // the delete, choosing a model with no effort after one at "high" would bring "high" back at the
  // next restore_last.
  cache.with([&](services::DesktopCache& c) {
    if (model_) (void)c.kv_set("last_model", *model_);
    if (effort_) {
      (void)c.kv_set("last_effort", *effort_);
    } else {
      (void)c.kv_delete("last_effort");
    }
  });
}

void ModelPicker::save_preset(services::SharedCache& cache) {
  if (!model_) return;
  // The list is written only when add_preset reports that it changed.
  if (add_preset(presets_, Preset{*model_, effort_})) persist_presets(cache);
}

// `index` counts in presets_, not in the order the menu shows. The result tells the caller whether
// a redraw is needed.
bool ModelPicker::remove_preset(std::size_t index, services::SharedCache& cache) {
  if (!remove_preset_at(presets_, index)) return false;
  persist_presets(cache);
  return true;
}

// Writes the whole list each time, in the form restore reads back. A failed write is ignored and
// the list in memory stays as changed.
void ModelPicker::persist_presets(services::SharedCache& cache) const {
  (void)cache.with([&](services::DesktopCache& c) { return c.kv_set("presets", write_presets_json(presets_)); });
}

// The search is emptied first, or the page would open narrowed by the previous query. `window` may
// be null, and then the page opens without moving the focus.
void ModelPicker::show_all(SharedState& shared, ui::Window* window, ComposerCx& cx) {
  (void)cx.app().update(*search_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.set_input_text("", window, c);
  });
  // Both pages are the same menu with a different flag, so the open one is closed before the other
  // takes its place.
  shared.menus.close();
  (void)shared.menus.open_menu(ModelPickerMenu{true});
  if (window) search_focus_->focus(*window);
  cx.notify();
}

// Builds one of two pages, the search over all models or the presets, as rows of one popup. It
// runs for each render and reads the choice from the members, so a handler only has to change them
// and notify.
ui::AnyElement ModelPicker::model_menu(const HostEntry* host, bool all, bool lacks_project, widgets::MenuAnchor anchor,
                                       const shell::SharedHandle& shared, ComposerCx& cx) const {
  const widgets::Theme theme = widgets::current_theme();
  // Handlers hold the composer weakly, so a popup's closures do not keep it alive.
  auto weak = cx.weak_entity();
  auto& nav = menu_nav_state();
  // Null stands for a model list that is missing or empty, so the label and order helpers below
  // have one case to handle.
  const auto* models = host && !host->models.empty() ? &host->models : nullptr;
  std::vector<ui::AnyElement> rows;
  // A connected host without models offers to set the proxy up.
  const auto proxy_setup_row = [&]() -> std::optional<ui::AnyElement> {
    // Gives none when the row does not apply, which lets both pages try it first and fall through
    // to their own content.
    if (!host || !host->connected() || !host->models.empty()) return std::nullopt;
    return ui::AnyElement(widgets::menu_choice(nav, "set-up", "Set up the proxy", "this host has no models yet", false,
                                               pick_on_composer(weak, [](ComposerPane& self, ui::Window& w, ComposerCx& c) {
                                                 self.set_up_proxy(w, c);
                                               })));
  };
  if (all) {
    ui::Div back = widgets::card_hover(widgets::icon_button("models-back", "chevron-left"));
    back.access({.role = ui::AccessRole::Button, .label = "Back"});
    // Reaches the shared state through `self` when clicked, so nothing from this render is
    // captured by reference.
    back.on_click(on_composer(weak, [](ComposerPane& self, ui::Window&, ComposerCx& c) {
      SharedState& shared = self.shared();
      shared.menus.close();
      (void)shared.menus.open_menu(ModelPickerMenu{false});
      c.notify();
    }));
    rows.emplace_back(div().h(spx(26)).flex_shrink_0().flex_row().items_center().gap(rems(0.25f)).child(std::move(back))
                          .child(div().flex_1().min_w(ui::px(0)).text_size(spx(13)).child(ui::AnyView(*search_))));
    rows.emplace_back(widgets::menu_separator());
    ui::Div list = widgets::begin_nested_list(nav, "models-list", 240);
    // The matches point into the host's list and serve this render only. The click handler below
    // copies the id, because the list can change before the click.
    const auto matches = host ? matching_models(cx.app().read(*search_).text(), host->models)
                              : std::vector<const protocol::ModelInfo*>{};
    const auto model_row = [&](const protocol::ModelInfo& m) {
      return widgets::menu_choice(nav, "m/" + m.id, m.name, m.id, model_ == m.id,
                                  pick_on_composer(weak, [id = m.id](ComposerPane& self, ui::Window& w, ComposerCx& c) {
                                    self.choose_model(id, &w, c);
                                  }));
    };
    for (const auto* m : matches) list.child(model_row(*m));
    // The model rows are built between the begin and end calls. What an empty result shows is
    // added to the list after the end.
    widgets::end_nested_list(nav);
    if (matches.empty()) {
      // The order decides which reason is shown. A connected host without models offers the setup
      // row even when no project is picked. A host with models and a query that fits none says "No
      // models match", unless the project is still missing.
      if (auto row = proxy_setup_row()) list.child(std::move(*row));
      else if (lacks_project) list.child(widgets::menu_heading("Pick a project first"));
      else list.child(widgets::menu_heading(host && !host->models.empty() ? "No models match"
                                                                          : "No models yet. Waiting for the host."));
    }
    rows.emplace_back(std::move(list));
  } else {
    const bool has_current = model_.has_value();
    // With no model chosen this holds an empty id, so each use below is guarded by has_current.
    const Preset current{model_.value_or(""), effort_};
    // Compares whole presets, not just the model's id.
    const bool saved = has_current && std::ranges::find(presets_, current) != presets_.end();
    ui::Div header;
    header.h(spx(26)).flex_row().items_center().justify_between();
    // The left slot offers to save only a choice that is not in the list yet; otherwise it is a
    // plain heading.
    if (has_current && !saved) {
      header.child(widgets::menu_items(nav, widgets::menu_item_with_icon("save-preset", "Save preset", std::nullopt,
                                                                         theme.accent_ink),
                                       true, pick_on_composer(weak, [](ComposerPane& self, ui::Window&, ComposerCx& c) {
                                         self.models().save_preset(*self.shared().cache);
                                         c.notify();
                                       }),
                                       "Save preset"));
    } else {
      header.child(div().text_size(spx(11)).text_color(theme.fg_2).child("Saved presets"));
    }
    header.child(widgets::menu_items(nav, widgets::menu_item_with_icon("all-models", "All models", "chevron-right",
                                                                       theme.fg_1),
                                     true, pick_on_composer(weak, [](ComposerPane& self, ui::Window& w, ComposerCx& c) {
                                       self.models().show_all(self.shared(), &w, c);
                                     }),
                                     "All models"));
    rows.emplace_back(std::move(header));
    rows.emplace_back(widgets::menu_separator());
    // Tracks whether the page got any row, so the hint at the end appears only on an empty page.
    bool any = false;
    if (auto row = proxy_setup_row()) {
      rows.emplace_back(std::move(*row));
      any = true;
    }
    const auto preset_row = [&](ui::ElementId id, const Preset& preset) {
      ui::Div row = widgets::menu_row(std::move(id));
      row.child(div().flex_shrink_0().child(model_display_label(preset.model, models)))
          .child(div().min_w(ui::px(0)).truncate().text_size(spx(12)).text_color(theme.fg_1).child(preset.model));
      if (preset.effort) row.child(div().text_size(spx(12)).text_color(theme.accent_ink).child(*preset.effort));
      return row;
    };
    // The handler owns a copy of the preset, since a deletion can shift presets_ before the click
    // arrives.
    const auto apply = [&](const Preset& preset) {
      return pick_on_composer(weak, [preset](ComposerPane& self, ui::Window& w, ComposerCx& c) {
        self.choose_preset(preset, &w, c);
      });
    };
    // An unsaved choice gets a row of its own above the saved ones, marked as chosen.
    if (has_current && !saved) {
      any = true;
      rows.emplace_back(widgets::menu_custom_choice(nav, preset_row("p/current", current),
                                                    model_display_label(current.model, models), true, apply(current)));
    }
    // preset_order gives indices into presets_. If it gives 2, 0, 1, the top row has the id "p/2"
    // and its button deletes index 2, not 0.
    for (const std::size_t i : preset_order(presets_, models)) {
      any = true;
      const Preset& preset = presets_[i];
      ui::Div row = preset_row("p/" + std::to_string(i), preset);
      ui::Div remove;
      remove.id("p/" + std::to_string(i) + "/x")
          .access({.role = ui::AccessRole::Button, .label = "Delete preset"})
          .size(spx(20))
          .flex_shrink_0()
          .flex()
          .items_center()
          .justify_center()
          .rounded(widgets::rem_px(0.25f))
          .cursor_pointer()
          .child(widgets::render_icon("x", theme.fg_1).size(spx(12)));
      remove = widgets::hover_fill(std::move(remove));
      // The button is transparent, not absent, until its row is hovered, so it keeps its space and
      // the row does not shift.
      remove.opacity(0).group_hover("preset", [](ui::Style& s) { s.opacity = 1; })
              .on_click([weak, i](const ui::MouseUp&, ui::Window& w, ui::App& app) {
            // Without this the click would reach the row as well and apply the preset being
            // deleted.
            w.stop_propagation();
            (void)app.update(weak, [&](ComposerPane& self, ComposerCx& c) {
              if (self.models().remove_preset(i, *self.shared().cache)) c.notify();
            });
          });
      // The empty flexible box takes the free width and pushes the delete button to the right end.
      row.group("preset").child(div().flex_1()).child(std::move(remove));
      // The preset in force is where the keys start.
      rows.emplace_back(widgets::menu_custom_choice(nav, std::move(row), model_display_label(preset.model, models),
                                                    has_current && preset == current, apply(preset)));
    }
    if (!any) rows.emplace_back(widgets::menu_heading("No presets yet. Pick a model, then save the combo."));
  }
  ui::Div body;
  body.w(spx(430)).flex_col().children(std::move(rows));
  std::vector<ui::AnyElement> children;
  children.emplace_back(std::move(body));
  return widgets::menu_popup(nav, anchor, std::move(children), shell::close_menu_on_outside_press(shared));
}

// Lists the levels in the host's order. When the current effort is not among them, no row is
// marked.
ui::AnyElement ModelPicker::render_efforts(const HostEntry* host, widgets::MenuAnchor anchor,
                                           const shell::SharedHandle& shared, ComposerCx& cx) const {
  auto weak = cx.weak_entity();
  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> rows;
  const protocol::ModelInfo* chosen = selected_model_info(host);
  // No model, or one without levels: nothing to choose.
  if (!chosen || chosen->efforts.empty()) {
    rows.emplace_back(widgets::menu_heading("Pick a model first"));
  } else {
    for (const auto& effort : chosen->efforts) {
      rows.emplace_back(widgets::menu_choice(nav, "e/" + effort, effort, "", effort_ == effort,
                                             pick_on_composer(weak, [effort](ComposerPane& self, ui::Window& w, ComposerCx& c) {
                                               // Goes through the composer's choose_effort, not the
                                               // picker's own, as the other picks of a model or
                                               // preset do.
                                               self.choose_effort(effort, &w, c);
                                             })));
    }
  }
  return widgets::menu_popup(nav, anchor, std::move(rows), shell::close_menu_on_outside_press(shared));
}

}  // namespace velmoran::desktop::composer
