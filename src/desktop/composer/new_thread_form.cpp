// The new-thread form: where the thread goes (a project and the host that
// runs it, each a chip with its menu), the composer for its first message,
// and the notes on a busy or dirty checkout.

#include "desktop/composer/new_thread_form.hpp"

#include <algorithm>

#include "desktop/composer/composer_pane.hpp"
#include "desktop/composer/drafts.hpp"
#include "desktop/shell/project_groups.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"
#include "ui/styled_text.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::composer {

using shell::DirectoryStatus;
using shell::GroupMember;
using shell::HostEntry;
using shell::connected_host_name;
using shell::HostMenu;
using shell::ProjectGroup;
using shell::ProjectGroups;
using shell::SharedState;
using shell::TargetMenu;
using shell::menu_nav_state;
using thread::ThreadTarget;

namespace {

using ui::div;
using ui::rems;
using widgets::spx;

// The new thread's target with its project's path there and that path's
// cached checkout status; none while the target's host or project is not cached.
struct TargetCheckout {
  ThreadTarget target;
  // A view of the path held by the host's project, so this struct is for use within one render and
  // should not be stored.
  std::string_view path;
  // Null when the host has no cached status for the path; the target itself is still known then.
  const DirectoryStatus* status = nullptr;
};
// Each lookup runs only if the one before found something, so the single test on `project` covers
// no target, an unknown host and an unknown project.
std::optional<TargetCheckout> new_thread_target(const SharedState& shared, const std::optional<ThreadTarget>& target) {
  const HostEntry* host = target ? shared.find_host(target->host) : nullptr;
  const protocol::Project* project = host ? find_project(*host, target->project) : nullptr;
  if (!project) return std::nullopt;
  const auto found = host->directories.find(project->path);
  return TargetCheckout{*target, project->path, found == host->directories.end() ? nullptr : &found->second};
}

// The project groups, narrowed and ordered by the search.
std::vector<const ProjectGroup*> target_candidates(const ProjectGroups& groups, std::string_view search) {
  // Pointers into `groups`, which has to outlive the result. The search therefore picks among the
  // groups without copying them.
  std::vector<const ProjectGroup*> all;
  for (const auto& g : groups.groups) all.push_back(&g);
  return search_project_groups(all, search);
}

// The project groups that match the search, the target's own marked; a pick
// targets the group's member on the target's host, or its stand-in.
ui::Div target_list(SharedState& shared, const std::optional<ThreadTarget>& target, const ProjectGroups& groups,
                    const std::string& search, ComposerCx& cx) {
  const widgets::Theme theme = widgets::current_theme();
  auto weak = cx.weak_entity();
  auto& nav = menu_nav_state();
  // Points into the same groups as the matches, so `g == current` below marks the row by identity.
  const ProjectGroup* current = target ? groups.holding(target->host, target->project) : nullptr;
  ui::Div list = widgets::begin_nested_list(nav, "target-list", 270);
  const auto matches = target_candidates(groups, search);
  for (const ProjectGroup* g : matches) {
    // The detail stays empty with fewer than two hosts, where it would tell the rows nothing
    // apart. With more, target_row_detail chooses between the names and a count.
    const std::string detail = shared.hosts.size() >= 2 ? target_row_detail(g->name, group_host_names(g->members)) : "";
    const GroupMember& member =
        group_representative(*g, target ? std::optional<std::string_view>(target->host) : std::nullopt);
    // The hosts, when shown, sit at the row's right end.
    ui::Div row = widgets::menu_row(ui::ElementId("t/" + g->key));
    row.child(div().flex_shrink_0().child(g->name));
    if (!detail.empty()) {
      // The automatic margin moves the hosts to the right. They may shrink and be cut short, while
      // the project's name keeps its full width.
      row.child(div().ml(ui::auto_length()).min_w(ui::px(0)).truncate().text_color(theme.fg_1).text_size(spx(12)).child(
          detail));
    }
    // The pick carries its own copy of the host and project id, so it does not depend on `groups`
    // still being there when the row is clicked.
    list.child(widgets::menu_custom_choice(nav, std::move(row), g->name, g == current,
                                           pick_on_composer(weak, [to = ThreadTarget{member.host, member.project_id}](
                                                                      ComposerPane& self, ui::Window& w, ComposerCx& c) {
                                             self.set_new_thread_target(to, &w, c);
                                           })));
  }
  widgets::end_nested_list(nav);
  // Added after the nested list is ended, as it is a message and not a row to pick.
  if (matches.empty()) list.child(widgets::menu_heading("No projects match"));
  return list;
}

// One row per member of the target's group, each with its host and path.
std::vector<ui::AnyElement> host_choice_rows(SharedState& shared, const ProjectGroup& group,
                                             const ThreadTarget& target, ComposerCx& cx) {
  auto weak = cx.weak_entity();
  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> rows;
  for (const auto& member : group.members) {
    // Both the host and the project id have to match for a row to be marked.
    const bool chosen = member.host == target.host && member.project_id == target.project;
    // The host's entry may be missing, so the name helper is given the id as well as the pointer.
    rows.emplace_back(widgets::menu_choice(nav, "h/" + member.host,
                                           connected_host_name(member.host, shared.find_host(member.host)), member.path, chosen,
                                           pick_on_composer(weak, [to = ThreadTarget{member.host, member.project_id}](
                                                                      ComposerPane& self, ui::Window& w, ComposerCx& c) {
                                             self.set_new_thread_target(to, &w, c);
                                           })));
  }
  return rows;
}

}  // namespace

// Has to run before the target menu is rendered with projects in it, since that reads search_
// without testing it.
void NewThreadForm::make_inputs(ComposerCx& cx) {
  search_ = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("Search projects", true, c); });
}

void NewThreadForm::open_project_search(const SharedState& shared, ui::Window* window) {
  // With no project there is nothing to search: the input stays as it was.
  const bool any = std::ranges::any_of(shared.hosts, [](const HostEntry& h) { return !h.projects.empty(); });
  // Looks at the hosts' projects, not at the groups, and does nothing without a window or before
  // make_inputs.
  if (!window || !search_ || !any) return;
  // After the update that opened the menu: the search starts empty, then takes the keys.
  window->defer([search = search_->downgrade()](ui::Window& w, ui::App& a) {
    (void)a.update(search, [&](input::TextInput& in, ui::Context<input::TextInput>& c) {
      // The closure holds the input weakly, so nothing happens if it is gone by then. The text is
      // cleared first so that the list is whole when typing starts.
      in.set_input_text("", &w, c);
      w.focus_later(in.focus_handle());
    });
  });
}

void NewThreadForm::restore(services::SharedCache& cache) {
  // Only a stored "1" turns isolation on. A missing key or any other value leaves it off.
  isolate_ = cache.with([](services::DesktopCache& c) { return c.kv_get("last_isolate"); }) == "1";
}

void NewThreadForm::set_isolate(bool on, services::SharedCache& cache) {
  // Set before the write, whose result is ignored, so the choice holds for this form even if it
  // cannot be stored.
  isolate_ = on;
  (void)cache.with([&](services::DesktopCache& c) { return c.kv_set("last_isolate", on ? "1" : "0"); });
}

// Reads the cache on each call instead of keeping a copy, so write_last_target compares with what
// is really stored. None means that nothing is stored or that the value has no line feed.
std::optional<ThreadTarget> NewThreadForm::read_last_target(services::SharedCache& cache) const {
  const auto stored = cache.with([](services::DesktopCache& c) { return c.kv_get("last_target"); });
  return stored ? parse_last_target(*stored) : std::nullopt;
}

// Remembers the target and drops the chosen base when the target changes.
void NewThreadForm::write_last_target(const ThreadTarget& target, services::SharedCache& cache) {
  // The comparison has to come before the write, or the two would be equal and the base would be
  // kept for the wrong project. With "local" and "p1" stored, writing the same pair keeps
  // chosen_base_, while "box" and "p1" resets it. Nothing stored counts as different.
  if (read_last_target(cache) != target) chosen_base_.reset();
  (void)cache.with([&](services::DesktopCache& c) { return c.kv_set("last_target", format_last_target(target)); });
}

// Hands out shared.shared_from_this(), so the state has to be owned by a shared pointer.
ui::AnyElement NewThreadForm::render_target_menu(SharedState& shared, const std::optional<ThreadTarget>& target,
                                                 const ProjectGroups& groups, ComposerCx& cx) const {
  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> children;
  // Without any group the popup is only a hint, with no search field. open_project_search likewise
  // leaves the input alone when no host has a project.
  if (groups.groups.empty()) {
    children.emplace_back(widgets::menu_heading("No projects yet. Add one with the folder in the sidebar."));
    return widgets::menu_popup(nav, widgets::MenuAnchor::below_left(26), std::move(children),
                               shell::close_menu_on_outside_press(shared.shared_from_this()));
  }
  ui::Div column;
  column.w(spx(360)).flex_col();
  column.child(widgets::menu_search_row(ui::AnyView(*search_)));
  column.child(widgets::menu_separator());
  // The search text is read anew on each render, which is how typing narrows the list.
  column.child(target_list(shared, target, groups, cx.app().read(*search_).text(), cx));
  children.emplace_back(std::move(column));
  return widgets::menu_popup(nav, widgets::MenuAnchor::below_left(26), std::move(children),
                             shell::close_menu_on_outside_press(shared.shared_from_this()));
}

// Needs a group and a target, which render makes sure of by showing this menu only from the host
// chip.
ui::AnyElement NewThreadForm::render_host_menu(SharedState& shared, const ProjectGroup& group,
                                               const ThreadTarget& target,
                                               ComposerCx& cx) const {
  return widgets::menu_popup(menu_nav_state(), widgets::MenuAnchor::below_left(26),
                             host_choice_rows(shared, group, target, cx),
                             shell::close_menu_on_outside_press(shared.shared_from_this()));
}

// `i` is the hint's place in this render's list. It serves as the link's id and as the value
// hovered_hint_ is compared with.
ui::AnyElement NewThreadForm::render_isolate_hint(std::size_t i, const IsolateHint& hint, ui::Rgba link_colour,
                                                  ComposerCx& cx) const {
  const ui::Rgba colour = hint.warn ? widgets::current_theme().warn : widgets::current_theme().fg_1;
  auto weak = cx.weak_entity();
  ui::StyledText label("isolate it");
  // The underline covers the whole label, from 0 to its length, and only on the hint under the
  // pointer.
  if (hovered_hint_ == i) label.highlight(0, label.text().size(), {.underline = true});
  ui::Div link;
  link.id(ui::ElementId("isolate-hint", static_cast<std::int64_t>(i)))
      .access({.role = ui::AccessRole::Link, .label = "isolate it"})
      .ml(rems(0.25f))
      .cursor_pointer()
      .text_color(link_colour)
      .child(std::move(label))
      .on_hover([weak, i](bool entering, ui::Window&, ui::App& app) {
        (void)app.update(weak, [&](ComposerPane& self, ComposerCx& c) {
          // hovered_hint_ lives in the form, not in the element, because the elements are built
          // again for each render.
          NewThreadForm& form = self.form();
          if (entering) form.hovered_hint_ = i;
          else if (form.hovered_hint_ == i) form.hovered_hint_.reset();
          c.notify();
        });
      })
      .on_click(on_composer(weak, [](ComposerPane& self, ui::Window& w, ComposerCx& c) {
        // Turning isolation on removes the hints, so the link may vanish without a leave event.
        // The mark is cleared here, or a hint at the same place would be underlined when the hints
        // return.
        self.form().hovered_hint_.reset();
        // Goes through the composer and not straight to the form's own set_isolate, which has
        // neither the window nor the context.
        self.set_isolate(true, &w, c);
      }));
  return ui::AnyElement(div()
                            .flex_row()
                            .items_center()
                            .justify_center()
                            .gap(rems(0.375f))
                            .child(widgets::render_icon("triangle-alert", colour).size(spx(12)))
                            .child(div().text_color(colour).child(hint.text))
                            .child(std::move(link)));
}

// Stacks the chips, the composer passed in and the notes in one centred column. Each menu is built
// only while it is open and hangs under its chip.
ui::AnyElement NewThreadForm::render(SharedState& shared, const std::optional<ThreadTarget>& target,
                                     const ProjectGroups& groups, ui::AnyElement composer,
                                     ComposerCx& cx) {
  const widgets::Theme theme = widgets::current_theme();
  auto weak = cx.weak_entity();
  // Either lookup can fail for a remembered target whose host or project is not there. The chip
  // then reads "a project", and the host's name is still asked for by its id.
  const HostEntry* host = target ? shared.find_host(target->host) : nullptr;
  const ProjectGroup* group = target ? groups.holding(target->host, target->project) : nullptr;
  const std::string place = group ? group->name : "a project";

  ui::Div chips;
  chips.flex_row().items_center().gap(rems(0.5f));
  const bool target_open = shared.menus.is_open(TargetMenu{});
  ui::Div target_chip = widgets::dropdown_field("target-chip", "Create thread in", place, !group, target_open);
  target_chip.access({.role = ui::AccessRole::Button, .label = "Create thread in " + place,
                      .states = {.expanded = target_open}})
      .on_click(on_composer(weak, [](ComposerPane& self, ui::Window& w, ComposerCx& c) {
        SharedState& s = self.shared();
        // A second click on the chip closes the menu and returns before the code that opens it.
        if (s.menus.is_open(TargetMenu{})) return s.close_menu(c);
        // The search is emptied and focused only if open_menu reports success. The notify follows
        // in both cases.
        if (s.menus.open_menu(TargetMenu{})) self.form().open_project_search(s, &w);
        c.notify();
      }));
  if (target_open) target_chip.child(render_target_menu(shared, target, groups, cx));
  chips.child(std::move(target_chip));
  // With a single host there is no choice to show, so the "on" part is left out.
  if (target && shared.hosts.size() >= 2) {
    const std::string label = connected_host_name(target->host, host);
    // A chip with a menu appears only if the group has at least two members to choose from.
    // Otherwise, and when no group holds the target, the host is a plain label. Example: two hosts
    // known but the project on one of them gives the label.
    if (group && group->members.size() >= 2) {
      const bool host_open = shared.menus.is_open(HostMenu{});
      ui::Div host_chip = widgets::dropdown_field("host-chip", "on", label, false, host_open);
      host_chip.access({.role = ui::AccessRole::Button, .label = "on " + label, .states = {.expanded = host_open}})
          .on_click(on_composer(weak, [](ComposerPane& self, ui::Window&, ComposerCx& c) { self.shared().toggle_menu(HostMenu{}, c); }));
      if (host_open) host_chip.child(render_host_menu(shared, *group, *target, cx));
      chips.child(std::move(host_chip));
    } else {
      chips.child(div()
                      .id("host-label")
                      .access({.role = ui::AccessRole::Label, .label = "on " + label})
                      .flex_row()
                      .items_center()
                      .gap(rems(0.25f))
                      .h(spx(26))
                      .padding_x(rems(0.5f))
                      .rounded(widgets::rem_px(0.375f))
                      .bg(theme.raised)
                      .border(1)
                      .border_color(theme.line)
                      .text_size(spx(12))
                      .child(div().text_color(theme.fg_1).child("on"))
                      .child(div().font_weight(500).child(label)));
    }
  }

  ui::Div notes;
  notes.flex_col().items_center().gap(rems(0.25f)).text_size(spx(12)).mt(rems(0.75f));
  // Hints need a known checkout under version control and isolation turned off. While the status
  // is not cached, nothing is shown.
  if (const auto checkout = new_thread_target(shared, target); checkout && !isolate_ && checkout->status &&
                                                                 checkout->status->vcs) {
    // `host` is not null here: new_thread_target found its checkout through the same lookup with
    // the same target.
    const auto hints = isolate_hints(host->threads.rows(), checkout->path, checkout->status);
    for (std::size_t i = 0; i < hints.size(); ++i) notes.child(render_isolate_hint(i, hints[i], theme.accent_ink, cx));
  }
  // The holder has no height and is pinned to the column's bottom edge, so the notes run out below
  // it. Notes that come and go therefore do not move the centred composer.
  ui::Div holder;
  holder.absolute().bottom(ui::px(0)).left(ui::px(0)).right(ui::px(0)).h(ui::px(0)).flex_col().items_center().child(
      std::move(notes));
  // The relative position makes this column the frame for the absolutely placed holder, which
  // would otherwise be pinned to some outer element.
  ui::Div column;
  column.relative_position().w_full().max_w(spx(760)).flex_col().gap(rems(0.75f)).child(std::move(chips)).child(
      std::move(composer)).child(std::move(holder));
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

}  // namespace velmoran::desktop::composer
