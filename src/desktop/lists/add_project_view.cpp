// The add-project dialog as drawn: the host chip and its menu, the path
// field and Add, the folder list or the line that says why there is none,
// and the link view once the host added a project with a same-named group
// elsewhere.

#include "desktop/lists/add_project.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/modal.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/list.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::lists {

using shell::HostEntry;
using shell::ProjectHostMenu;
using shell::SharedState;
using shell::menu_nav_state;

namespace {

using ui::div;
using widgets::spx;

// The dialog the view's handlers update, and the shared state they change.
struct Self {
  // Weak, so a handler kept in a drawn element doesn't keep the pane alive.
  ui::WeakEntity<AddProjectPane> pane;
  shell::SharedHandle shared;
  // f(AddProjectPane&, SharedState&, ui::Context<AddProjectPane>&) inside the dialog's update.
  template <class F>
  void update(ui::App& app, F&& f) const {
    (void)app.update(pane, [&](AddProjectPane& p, ui::Context<AddProjectPane>& c) { f(p, *shared, c); });
  }
};

// Goes through the widgets' own rem scale, so these sizes follow it and not a fixed pixel count.
ui::Length rems(float r) { return ui::px(widgets::rem_px(r)); }

// f(AddProjectPane&, SharedState&, ui::Window&, ui::Context<AddProjectPane>&) on a click.
template <class F>
ui::ClickHandler with_pane(const Self& self, F f) {
  // The handler outlives the draw that makes it, so it owns a copy of self and of f; only the
  // window and app come in by reference, at the click.
  return [self, f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    self.update(app, [&](AddProjectPane& p, SharedState& s, ui::Context<AddProjectPane>& c) { f(p, s, w, c); });
  };
}

// Disconnected leaves the switch for the last return, which also answers for a value outside the
// enum. With no default label, a compiler can still warn when a new state isn't handled.
std::string status_name(services::HostStatus status) {
  switch (status) {
    case services::HostStatus::Connected: return "connected";
    case services::HostStatus::Connecting: return "connecting";
    case services::HostStatus::Disconnected: break;
  }
  return "disconnected";
}

ui::AnyElement host_menu(const SharedState& shared, const std::optional<std::string>& chosen, const Self& self) {
  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> rows;
  for (const auto& h : shared.hosts) {
    // The row keeps its own copy of the name, since h refers into shared.hosts, which may have
    // changed by the time of the click. With no host chosen, the comparison is false and no row is
    // marked.
    rows.emplace_back(widgets::menu_choice(
        nav, ui::ElementId("nph/" + h.name), h.name, status_name(h.state), chosen == h.name,
        [self, name = h.name](ui::Window& w, ui::App& a) {
          self.update(a, [&](AddProjectPane& p, SharedState&, ui::Context<AddProjectPane>& c) { p.choose_project_host(name, &w, c); });
        }));
  }
  return widgets::menu_popup(nav, widgets::MenuAnchor::below_left(28), std::move(rows), [self](ui::Window&, ui::App& a) {
    self.update(a, [](AddProjectPane&, SharedState& s, ui::Context<AddProjectPane>& c) {
      s.menus.outside_press();
      c.notify();
    });
  });
}

ui::Div status_line(std::string text, ui::Rgba colour) {
  return std::move(div().id("dirs-status").p(rems(0.5f)).text_size(spx(12)).text_color(colour).child(std::move(text)));
}

}  // namespace

// Tests run from the most pressing message to the least, and the first that holds is the whole
// result; the rows come only when none does. The dialog must be open: dialog_ is read unchecked,
// which render_add_project_body ensures by returning early.
ui::AnyElement AddProjectPane::dir_list(const std::string& path, ui::Context<AddProjectPane>& cx) {
  const Self self{cx.weak_entity(), shared_};
  const SharedState& shared = *shared_;
  const AddProjectDialog& dialog = *dialog_;
  const widgets::Theme theme = widgets::current_theme();
  const auto host = add_project_host();
  const HostEntry* h = host ? shared.find_host(*host) : nullptr;
  const auto [dir, name] = split_dir_path(path);
  if (dialog.error) return ui::AnyElement(status_line(*dialog.error, theme.error));
  // A host that is named but no longer found counts as not connected. With no host at all this is
  // passed over and the path decides.
  if (host && (!h || !h->connected())) return ui::AnyElement(status_line(*host + " is not connected", theme.error));
  // "word" splits into an empty folder and the name "word", so there is no folder to list yet.
  if (path.find_first_of("/\\") == std::string::npos) {
    return ui::AnyElement(status_line("Start with ~/ or an absolute path", theme.fg_2));
  }
  // A listing for another folder counts as still loading: with "~/" listed and "~/work/" typed,
  // the folders differ. This stands before the failure test so that one folder's error isn't shown
  // for the next.
  if (std::holds_alternative<dirs::Pending>(dialog.dirs) || dialog.listing_dir != dir) {
    return ui::AnyElement(status_line("Loading\u2026", theme.fg_2));
  }
  if (const auto* failed = std::get_if<dirs::Failed>(&dialog.dirs)) {
    return ui::AnyElement(status_line(failed->message, theme.error));
  }
  const auto shown = visible_dirs(dialog, path);
  if (shown.empty()) return ui::AnyElement(status_line("No matching directories", theme.fg_2));
  // Captures only self, not the pointers in shown: they point into the dialog's listing, which a
  // reply may replace before the list asks for rows. The folders are filtered afresh from the
  // dialog and path as they are then.
  auto rows = [self](std::size_t begin, std::size_t end, ui::Window&, ui::App& app) {
    auto built = app.update(self.pane, [&](const AddProjectPane& pane, ui::Context<AddProjectPane>&) {
      std::vector<ui::AnyElement> out;
      const auto& d = pane.dialog_;
      if (!d) return out;
      const widgets::Theme theme = widgets::current_theme();
      const auto listed = visible_dirs(*d, pane.path_text(app));
      // The list's length was fixed when it was drawn, so the range may run past a listing that
      // has since narrowed; the second bound stops there.
      for (std::size_t i = begin; i < end && i < listed.size(); ++i) {
        const protocol::Dir& entry = *listed[i];
        ui::Div row;
        // The index counts the filtered rows, not the whole listing. With work, .hidden, Code and
        // cooking listed and "~/co" typed, row 0 is Code. The click and the highlight below use
        // the same count.
        row.id(ui::ElementId(static_cast<std::int64_t>(i)))
            .access({.role = ui::AccessRole::ListItem, .label = entry.name})
            .w_full()
            .h(spx(28))
            .flex_row()
            .items_center()
            .gap(rems(0.5f))
            .padding_x(rems(0.5f))
            .rounded(widgets::rem_px(0.375f))
            .cursor_pointer()
            .child(widgets::render_icon(entry.repo ? "git-branch" : "folder", entry.repo ? theme.accent_ink : theme.fg_2)
                       .size(spx(14)))
            .child(div().min_w(ui::px(0)).truncate().child(entry.name))
            .on_click(with_pane(self, [i](AddProjectPane& p, SharedState&, ui::Window&, ui::Context<AddProjectPane>& c) {
              p.pick(i, c);
            }));
        row = widgets::card_hover(std::move(row));
        if (i == d->highlighted) row.bg(theme.accent_active);
        out.emplace_back(std::move(row));
      }
      return out;
    });
    // If the pane is gone the update yields nothing, and the list gets no rows.
    return built ? std::move(*built) : std::vector<ui::AnyElement>{};
  };
  // The scroll handle belongs to the pane, so the position carries over from one draw to the next
  // although the list element is built anew.
  return ui::AnyElement(ui::uniform_list("dirs", shown.size(), std::move(rows))
                            .track_scroll(dirs_scroll_)
                            .flex_1()
                            .w_full());
}

namespace {

// The field and the list come ready built, because this free function can't reach the pane's
// private members.
ui::AnyElement main_view(ui::AnyElement path_field, ui::AnyElement listed, const SharedState& shared,
                         const std::optional<std::string>& host, const Self& self) {
  const widgets::Theme theme = widgets::current_theme();
  const bool menu_open = shared.menus.is_open(ProjectHostMenu{});
  ui::Div chip = widgets::dropdown_chip("new-project-host", host.value_or(""), theme.fg_1, theme.fg_2, menu_open);
  // Asks the shared menus again at the click instead of relying on menu_open, which is only as
  // fresh as the last draw. Opening redraws only if open_menu reports true.
  chip.on_click(with_pane(self, [](AddProjectPane&, SharedState& s, ui::Window&, ui::Context<AddProjectPane>& c) {
    if (s.menus.is_open(ProjectHostMenu{})) return s.close_menu(c);
    if (s.menus.open_menu(ProjectHostMenu{})) c.notify();
  }));
  ui::Div chip_box;
  chip_box.relative_position().flex_none().child(std::move(chip));
  if (menu_open) chip_box.child(host_menu(shared, host, self));
  ui::Div add = widgets::icon_label_button("add-project-confirm", "plus", "Add");
  add.access({.role = ui::AccessRole::Button, .label = "Add"})
      .on_click(with_pane(self, [](AddProjectPane& p, SharedState&, ui::Window&, ui::Context<AddProjectPane>& c) {
        p.confirm_add_project(c);
      }));
  return ui::AnyElement(
      div()
          .flex_col()
          .w_full()
          .child(div()
                     .flex_row()
                     .items_center()
                     .gap(rems(0.5f))
                     .p(rems(0.5f))
                     .child(std::move(chip_box))
                     .child(div().id("project-path").flex_1().min_w(ui::px(0)).child(std::move(path_field)))
                     .child(std::move(add)))
          .child(div().h(ui::px(1)).w_full().bg(theme.line))
          .child(div().flex_col().h(spx(232)).p(spx(4)).child(std::move(listed))));
}

// Both ways out end in take_pending_flow: a Link button hands over its candidate's group key, and
// "Don't link" hands over none.
ui::AnyElement link_view(const LinkPrompt& prompt, const Self& self) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div column;
  column.id("link-view").flex_col().gap(rems(0.75f)).p(rems(1));
  column.child(div().text_color(theme.fg_1).child(prompt.group_name +
                                                  " is also a project on another host. Link them to show them as one "
                                                  "project, with the threads of both."));
  ui::Div rows;
  rows.flex_col().gap(rems(0.25f));
  for (const auto& c : prompt.candidates) {
    ui::Div link;
    // The group key tells the rows' buttons apart, as they share one label. The click handler
    // copies the key, since c belongs to the prompt and may not last until the click.
    link.id(ui::ElementId("link/" + c.group_key))
        .access({.role = ui::AccessRole::Button, .label = "Link"})
        .flex_none()
        .h(spx(26))
        .padding_x(rems(0.5f))
        .flex_row()
        .items_center()
        .gap(rems(0.25f))
        .border(1)
        .border_color(theme.line)
        .bg(theme.raised)
        .rounded(widgets::rem_px(0.375f))
        .cursor_pointer()
        .child(widgets::render_icon("git-fork", theme.fg_1).size(spx(14)))
        .child(div().text_color(theme.fg).child("Link"))
        .on_click(with_pane(self, [key = c.group_key](AddProjectPane& p, SharedState&, ui::Window& w,
                                                      ui::Context<AddProjectPane>& cx) { p.take_pending_flow(key, &w, cx); }));
    // The member text takes the room left over and may shrink below its own width, so a long list
    // of paths is cut short and doesn't push the Link button out of the row.
    rows.child(div()
                   .h(spx(36))
                   .bg(theme.raised)
                   .flex_row()
                   .items_center()
                   .gap(rems(0.75f))
                   .padding_x(rems(0.5f))
                   .rounded(widgets::rem_px(0.375f))
                   .child(div().flex_none().child(prompt.group_name))
                   .child(div().flex_1().min_w(ui::px(0)).truncate().text_size(spx(12)).text_color(theme.fg_2).child(c.members))
                   .child(widgets::hover_bg(std::move(link), theme.hover)));
  }
  column.child(std::move(rows));
  ui::Div skip = widgets::icon_label_button("dont-link", "x", "Don't link");
  skip.access({.role = ui::AccessRole::Button, .label = "Don't link"})
      .on_click(with_pane(self, [](AddProjectPane& p, SharedState&, ui::Window& w, ui::Context<AddProjectPane>& c) {
        p.take_pending_flow(std::nullopt, &w, c);
      }));
  column.child(div().flex_row().justify_end().child(std::move(skip)));
  return ui::AnyElement(std::move(column));
}

}  // namespace

// A closed dialog draws as an empty box, and a link prompt replaces the path field and list until
// it is answered. The main view reads path_ unchecked, so make_inputs must have run before an open
// dialog is drawn.
ui::AnyElement AddProjectPane::render_add_project_body(ui::Context<AddProjectPane>& cx) {
  const Self self{cx.weak_entity(), shared_};
  if (!dialog_) return ui::AnyElement(div());
  if (dialog_->link_prompt) return link_view(*dialog_->link_prompt, self);
  const std::string path = path_text(cx.app());
  return main_view(ui::AnyElement(ui::AnyView(*path_)), dir_list(path, cx), *shared_, add_project_host(), self);
}

ui::AnyElement AddProjectPane::render_add_project_dialog(ui::Window&, ui::Context<AddProjectPane>& cx) {
  const Self self{cx.weak_entity(), shared_};
  ui::Div body;
  body.id("add-project")
      .access({.role = ui::AccessRole::Dialog, .label = "Add project"})
      .w(spx(560))
      .flex_col()
      .child(render_add_project_body(cx));
  return ui::AnyElement(widgets::render_modal(std::move(body), [self](const ui::MouseDown&, ui::Window& w, ui::App& app) {
    self.update(app, [&](AddProjectPane& p, SharedState& s, ui::Context<AddProjectPane>& c) {
      // A press the menus claim as their own leaves the dialog open, so using the host menu
      // doesn't also dismiss what lies beneath it.
      if (!s.menus.press_is_menus()) p.close_add_project(&w, c);
    });
  }));
}

}  // namespace velmoran::desktop::lists
