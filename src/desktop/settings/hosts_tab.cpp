// Settings › Hosts: every host with its live status, the add-host menu, and
// the host form in place of the row it edits (or below the rows for a new
// host). Removing a host writes hosts.toml and brings the host list in line
// with it; saving goes through the root (hosts.cpp), which may move the
// host's rows and open thread.

#include <array>
#include <filesystem>

#include "base/text.hpp"
#include "desktop/settings/hosts_tab.hpp"
#include "desktop/settings/settings_blocks.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "desktop/widgets/tooltip.hpp"
#include "service/hosts/hosts_file.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::settings {

using shell::AddHostMenu;
using shell::HostAuthChoice;
using shell::HostAuthMenu;
using shell::HostEntry;
using shell::HostForm;
using shell::SettingsTab;
using shell::SharedState;
using shell::reload_host_from_cache;
using shell::menu_nav_state;

namespace {

using ui::div;
using ui::rems;
using widgets::rem_px;
using widgets::spx;

// Draws the host rows from the shared list and runs at most one form, whose typed text lives in
// the input entities while form_ holds the auth kind, the host being edited and the last refusal.
// Opening a form fills the inputs and replaces form_; saving gathers both into a HostForm and
// emits it, and the answer either leaves the form open with a message or closes it. Removing a
// host rewrites hosts.toml first and only then asks for the list to follow. Bringing the list in
// line compares the file with the shared hosts and updates connections and cached rows to match.
struct AuthKind {
  HostAuthChoice choice;
  std::string_view label, detail, tag;
};
// The entries must stand in the order of the HostAuthChoice values, because auth_kind uses the
// value as an index. The same order is the order of both menus. The empty tag leaves the tag cell
// of a host without auth blank.
constexpr std::array<AuthKind, 3> kAuthKinds{{
    {HostAuthChoice::None, "none", "tailscale, ssh or plain ws", ""},
    {HostAuthChoice::Key, "API key", "a public host's key", "API key"},
    {HostAuthChoice::Forge, "forge account", "a public host signed in as you", "forge"},
}};

// There is no range check: a choice added to the enum needs its entry in the table too.
const AuthKind& auth_kind(HostAuthChoice choice) { return kAuthKinds[static_cast<std::size_t>(choice)]; }

// Whatever is neither a key nor a forge sign-in counts as None.
HostAuthChoice choice_of(const service::hosts::HostAuth& auth) {
  if (std::holds_alternative<service::hosts::KeyAuth>(auth)) return HostAuthChoice::Key;
  if (std::holds_alternative<service::hosts::ForgeAuth>(auth)) return HostAuthChoice::Forge;
  return HostAuthChoice::None;
}

// Key and Forge share one hint, since the table describes both as public hosts.
std::string_view address_hint(HostAuthChoice choice) {
  return choice == HostAuthChoice::None ? "host, ssh://user@host or ws://host:7777/ws" : "wss://host/ws";
}

// Does nothing when the input hasn't been made yet or the caller has no window to focus in.
void focus_input(ui::App& app, const std::optional<ui::Entity<input::TextInput>>& input, ui::Window* window) {
  if (input && window) app.read(*input).focus_handle().focus(*window);
}

ui::Div small_text(std::string text, ui::Rgba colour) {
  return std::move(div().text_size(spx(12)).text_color(colour).child(std::move(text)));
}

// The link to Forge providers, from a host row (its name) or the form ("form").
ui::Div forge_link(const std::string& name, std::string text, ui::Rgba colour, const SettingsSelf& self) {
  // The text is copied here because it is used again below, where it is moved into the accessible
  // label.
  ui::Div link = small_text(text, colour);
  link.id("forge-link/" + name)
      .access({.role = ui::AccessRole::Link, .label = std::move(text)})
      .cursor_pointer()
      .hover([](ui::Style& s) { s.text.underline = true; })
      .on_click(on_settings(self, [](SettingsPane& s, SharedState& sh, ui::Window& w, SettingsCx& c) {
        sh.close_menu(c);
        s.refresh_settings_fields(sh.settings, c.app());
        c.emit(SettingsAsk{ask::OpenTab{static_cast<std::uint8_t>(SettingsTab::Forge), &w}});
      }));
  return widgets::with_tooltip(std::move(link), "Sign in to the forge in Settings › Forge providers");
}

// What a row shows of its host's state. forge_link turns the label into a link to Forge providers,
// and the tooltip is filled only for an error, with its reason.
struct RowStatus {
  ui::Rgba dot;
  std::string label;
  ui::Rgba colour;
  bool forge_link = false;
  std::optional<std::string> tooltip;
};

// In this order: a forge host while signed out and not connected, connected
// with its first lists answered, the last error, connecting (or connected
// and not answered yet), disconnected.
RowStatus host_row_status(const HostEntry& host, bool forge_signed_in, const widgets::Theme& theme) {
  // A forge host that is still connected after a sign-out falls through and shows its real
  // connection state.
  if (std::holds_alternative<service::hosts::ForgeAuth>(host.address.auth) && !forge_signed_in && !host.connected()) {
    return {theme.warn, "not signed in", theme.warn, true, std::nullopt};
  }
  if (host.connected() && host.answered) return {theme.done, "connected", theme.fg_2, false, std::nullopt};
  // An error outranks connecting: a host that is trying again keeps showing its last error until
  // it is connected and has answered.
  if (host.status_text) return {theme.error, "error", theme.error, false, host.status_text};
  // A connected host whose first lists are still due also ends here, so it reads "connecting"
  // rather than "connected".
  if (host.state != services::HostStatus::Disconnected) {
    return {theme.warn, "connecting", theme.fg_2, false, std::nullopt};
  }
  return {theme.error, "disconnected", theme.fg_2, false, std::nullopt};
}

}  // namespace

// Only asks for the save. The form stays open until host_form_saved brings the answer, so a
// refusal can be shown in it.
void SettingsPane::save_host_form(ui::Window* window, SettingsCx& cx) {
  if (auto form = hosts_.form_to_save(cx.app())) cx.emit(SettingsAsk{ask::SaveHost{std::move(*form), window}});
}

void SettingsPane::host_form_saved(std::optional<std::string> refused, ui::Window* window, SettingsCx& cx) {
  hosts_.saved(std::move(refused), window, home_, cx);
}

// A null window closes the form and leaves the focus where it is, as removing a host does.
void SettingsPane::close_host_form(ui::Window* window, SettingsCx& cx) {
  hosts_.close();
  shared_->close_menu(cx);
  if (window) home_.focus(*window);
  cx.notify();
}

// Returns whether the key was used up. Escape closes the form only while Settings is the open
// modal, Hosts is its tab and a form is open; otherwise false leaves the key to the caller.
bool SettingsPane::close_host_form_on_escape(ui::Window* window, SettingsCx& cx) {
  if (shared_->modal != shell::Modal::Settings || tab_ != static_cast<std::uint8_t>(SettingsTab::Hosts) || !hosts_.form()) {
    return false;
  }
  close_host_form(window, cx);
  return true;
}

void HostsTab::open_host_form(SharedState& shared, std::optional<std::string> editing, HostAuthChoice auth,
                              const HostTexts& texts, ui::Window* window, SettingsCx& cx) {
  shared.close_menu(cx);
  ui::App& app = cx.app();
  // All three inputs are overwritten, so nothing typed in an earlier form, a key included, shows
  // up in this one.
  set_input_text(app, inputs_.name, texts.name);
  set_input_text(app, inputs_.address, texts.address);
  set_input_text(app, inputs_.key, texts.key);
  set_input_hint(app, inputs_.address, address_hint(auth));
  // A fresh form replaces one already open and carries no message. An empty editing means a new
  // host.
  form_ = HostForm{.editing = std::move(editing), .auth = auth};
  focus_input(app, inputs_.name, window);
  cx.notify();
}

void HostsTab::edit_host(SharedState& shared, const std::string& name, ui::Window* window, SettingsCx& cx) {
  const HostEntry* host = shared.find_host(name);
  // The local host can't be edited, and a name no longer in the list is ignored.
  if (!host || name == services::kLocalHost) return;
  const auto* key = std::get_if<service::hosts::KeyAuth>(&host->address.auth);
  // The name goes in twice: as editing, which stays the old name while the user types, and as the
  // text of the field. Their difference is what shows a rename on save.
  open_host_form(shared, name, choice_of(host->address.auth), {name, host->address.url, key ? key->key : std::string()},
                 window, cx);
}

void HostsTab::set_host_auth(SharedState& shared, HostAuthChoice auth, ui::Window* window, SettingsCx& cx) {
  shared.close_menu(cx);
  if (!form_) return;
  // Kept so that the focus moves to the key field only when the kind becomes API key. Picking API
  // key again leaves the focus alone.
  const HostAuthChoice before = form_->auth;
  form_->auth = auth;
  // A refusal was about the form as it was sent, so it goes once the kind changes. The typed texts
  // stay.
  form_->message.reset();
  set_input_hint(cx.app(), inputs_.address, address_hint(auth));
  if (auth == HostAuthChoice::Key && before != HostAuthChoice::Key) focus_input(cx.app(), inputs_.key, window);
  cx.notify();
}

// Works on a copy, so the open form stays as it is while the save is decided.
std::optional<HostForm> HostsTab::form_to_save(ui::App& app) const {
  if (!form_) return std::nullopt;
  HostForm form = *form_;
  // The typed name and address are taken from the inputs only now; form_ isn't kept up to date
  // with typing.
  form.name = input_text(app, inputs_.name);
  form.address = input_text(app, inputs_.address);
  // A key left in the hidden field counts only for API key.
  form.key = form.auth == HostAuthChoice::Key ? input_text(app, inputs_.key) : std::string();
  return form;
}

void HostsTab::saved(std::optional<std::string> refused, ui::Window* window, const ui::FocusHandle& home,
                     SettingsCx& cx) {
  if (refused) {
    // The form may have been closed before the refusal came, and then there is nowhere to show it.
    // An open form keeps its texts for another try.
    if (form_) form_->message = std::move(*refused);
    cx.notify();
    return;
  }
  form_.reset();
  // The focused input goes away with the form, so the focus returns to the pane.
  if (window) home.focus(*window);
  cx.notify();
}

ui::AnyElement HostsTab::render(SharedState& shared, bool signed_in, const SettingsSelf& self) const {
  const widgets::Theme theme = widgets::current_theme();
  auto& nav = menu_nav_state();

  // The open form's auth menu: the form's kind carries the check mark.
  const auto host_auth_edit_items = [&](const HostForm& form) {
    std::vector<ui::AnyElement> items;
    for (const auto& kind : kAuthKinds) {
      // The handler captures the choice by value, since it runs after this render has returned.
      items.emplace_back(widgets::menu_choice(
          nav, "host-auth/" + std::string(kind.label), std::string(kind.label), std::string(kind.detail),
          kind.choice == form.auth, pick_on_settings(self, [choice = kind.choice](SettingsPane& s, SharedState& sh, ui::Window& w, SettingsCx& c) {
            s.hosts().set_host_auth(sh, choice, &w, c);
          })));
    }
    return items;
  };
  // The add-host menu after its heading: each kind opens an empty form of it.
  const auto host_auth_add_items = [&](std::vector<ui::AnyElement>& items) {
    for (const auto& kind : kAuthKinds) {
      // No kind carries a check mark, as nothing is chosen yet. The empty texts passed on a pick
      // clear the inputs.
      items.emplace_back(widgets::menu_choice(
          nav, "add-host/" + std::string(kind.label), std::string(kind.label), std::string(kind.detail), false,
          pick_on_settings(self, [choice = kind.choice](SettingsPane& s, SharedState& sh, ui::Window& w, SettingsCx& c) {
            s.hosts().open_host_form(sh, std::nullopt, choice, {}, &w, c);
          })));
    }
  };

  const auto host_edit_form = [&](const HostForm& form) {
    const bool auth_open = shared.menus.is_open(HostAuthMenu{});
    ui::Div auth = widgets::dropdown_field("host-auth", "Auth", std::string(auth_kind(form.auth).label),
                                           form.auth == HostAuthChoice::None, auth_open);
    auth.on_click(toggle_menu_on_click(self, HostAuthMenu{}));
    // The items are built only while the menu is open.
    if (auth_open) {
      auth.child(widgets::menu_popup(nav, widgets::MenuAnchor::below_right(26), host_auth_edit_items(form),
                                     outside_menu(self)));
    }
    // The title shows the name the host had when the form opened, even while the Name field is
    // being changed.
    const std::string title = form.editing ? "Edit " + *form.editing : std::string("New host");
    ui::Div card;
    card.id("host-form")
        .flex_col()
        .w_full()
        .border(1)
        .border_color(theme.line)
        .bg(theme.raised)
        .rounded(rem_px(0.5f))
        .p(rems(1))
        .gap(rems(0.625f))
        .child(div().flex_row().items_center().justify_between().w_full()
                   .child(div().font_weight(500).child(title))
                   .child(std::move(auth)));
    // The input is dereferenced unchecked, so the inputs must exist before a form can be drawn.
    const auto field = [&](std::string label, const std::optional<ui::Entity<input::TextInput>>& input) {
      return std::move(div().flex_row().items_center().gap(rems(0.75f)).w_full()
          .child(div().w(spx(72)).flex_shrink_0().text_color(theme.fg_1).child(std::move(label)))
          .child(div().flex_1().min_w(ui::px(0)).child(field_box(*input))));
    };
    card.child(field("Name", inputs_.name)).child(field("Address", inputs_.address));
    // For the other kinds the field is hidden but its text is kept: going from API key to forge
    // account and back shows the same key.
    if (form.auth == HostAuthChoice::Key) card.child(field("API key", inputs_.key));
    // The cell is added even when empty: it takes up the free width and so holds the buttons at
    // the right edge.
    ui::Div message;
    message.id("host-form-message").flex_1().min_w(ui::px(0)).flex_row().items_center().text_size(spx(12));
    // A refusal comes before the sign-in hint, so a refused forge host shows the reason for the
    // refusal.
    if (form.message) {
      message.child(div().truncate().text_color(theme.error)
                        .access({.role = ui::AccessRole::Label, .label = *form.message})
                        .child(*form.message));
    } else if (form.auth == HostAuthChoice::Forge && !signed_in) {
      message.gap(rems(0.375f))
          .child(small_text("Not signed in to the forge.", theme.warn))
          .child(forge_link("form", "Open Forge providers", theme.accent_ink, self));
    }
    ui::Div cancel = settings_button("host-form-cancel", "Cancel", theme.raised, theme.line, theme.hover);
    cancel.on_click(on_settings(self, [](SettingsPane& s, SharedState&, ui::Window& w, SettingsCx& c) {
      s.close_host_form(&w, c);
    }));
    ui::Div save = settings_button("host-form-save", form.editing ? "Save" : "Add host", theme.accent, theme.accent,
                                   theme.accent_active);
    save.on_click(on_settings(self, [](SettingsPane& s, SharedState&, ui::Window& w, SettingsCx& c) {
      s.save_host_form(&w, c);
    }));
    card.child(div().flex_row().items_center().pt(rems(0.25f)).gap(rems(0.5f)).w_full()
                   .child(std::move(message)).child(std::move(cancel)).child(std::move(save)));
    return card;
  };

  const auto host_row = [&](const HostEntry& host) {
    const bool local = host.name == services::kLocalHost;
    const RowStatus status = host_row_status(host, signed_in, theme);
    ui::Div status_cell;
    status_cell.id("host-status/" + host.name).min_w(spx(104)).flex_shrink_0().flex_row().items_center();
    if (status.forge_link) {
      status_cell.child(forge_link(host.name, status.label, status.colour, self));
    } else {
      // The reason is the tooltip's to show, and assistive technology's to read.
      std::string label = host.name + " " + status.label;
      // An error reads as host name, "error", a colon and the reason, while the visible label is
      // only "error".
      if (status.tooltip) label += ": " + *status.tooltip;
      status_cell.child(small_text(status.label, status.colour).access({.role = ui::AccessRole::Label, .label = std::move(label)}));
    }
    if (status.tooltip) status_cell = widgets::with_tooltip(std::move(status_cell), *status.tooltip);
    const auto& tag = auth_kind(choice_of(host.address.auth)).tag;
    ui::Div row;
    row.id("host/" + host.name)
        .group("host-row")
        .flex_row()
        .items_center()
        .h(spx(38))
        .padding_x(rems(0.5f))
        .gap(rems(0.75f))
        .rounded(rem_px(0.375f))
        .child(widgets::status_dot(status.dot))
        .child(div().w(spx(110)).flex_shrink_0().font_weight(500).truncate().child(host.name))
        .child(div().flex_1().min_w(ui::px(0)).text_size(spx(12)).text_color(theme.fg_1).truncate().child(host.address.url))
        .child(div().w(spx(64)).flex_shrink_0().text_size(spx(12)).text_color(theme.fg_2).child(std::string(tag)))
        .child(std::move(status_cell));
    // The 48 px are two buttons of 24. The cell is transparent rather than absent until the row is
    // hovered, so the columns don't shift, and the local host's row keeps the same width with an
    // empty cell.
    ui::Div actions;
    actions.w(spx(48)).flex_shrink_0().flex_row().items_center().opacity(0).group_hover(
        "host-row", [](ui::Style& s) { s.opacity = 1; });
    if (!local) {
      const auto action = [&](std::string id, std::string_view icon, std::string tip) {
        ui::Div button;
        button.id(std::move(id))
            .access({.role = ui::AccessRole::Button, .label = tip + " " + host.name})
            .size(spx(24))
            .flex_row()
            .items_center()
            .justify_center()
            .rounded(rem_px(0.25f))
            .cursor_pointer()
            .child(widgets::render_icon(icon, theme.fg_1).size(spx(14)));
        return widgets::with_tooltip(widgets::card_hover(std::move(button)), std::move(tip));
      };
      ui::Div edit = action("edit-host/" + host.name, "pencil", "Edit");
      edit.on_click(on_settings(self, [name = host.name](SettingsPane& s, SharedState& sh, ui::Window& w, SettingsCx& c) {
        // The button sits inside a row that opens the form on click itself; without this the click
        // would reach the row as well.
        w.stop_propagation();
        s.hosts().edit_host(sh, name, &w, c);
      }));
      ui::Div remove = action("rm-host/" + host.name, "x", "Remove");
      remove.on_click(on_settings(self, [name = host.name](SettingsPane& s, SharedState& sh, ui::Window& w,
                                                           SettingsCx& c) {
        // Without this the click would go on to the row and open the form for the host being
        // removed.
        w.stop_propagation();
        const auto& form = s.hosts().form();
        // An open form for this host is closed before the file is touched, and stays closed if the
        // removal fails. A form for another host, or for a new one, never matches and stays open.
        if (form && form->editing == name) s.close_host_form(nullptr, c);
        // Asked only once the file is written. The row is still in the list until the file is
        // applied.
        if (remove_host(sh, name, c)) c.emit(SettingsAsk{ask::ApplyHosts{}});
      }));
      actions.child(std::move(edit)).child(std::move(remove));
      // The handler holds the name by value, since the list may have changed by the time of the
      // click. The local host gets neither the click nor the hover colour.
      row.cursor_pointer().on_click(on_settings(self, [name = host.name](SettingsPane& s, SharedState& sh, ui::Window& w, SettingsCx& c) {
        s.hosts().edit_host(sh, name, &w, c);
      }));
      row = widgets::hover_bg(std::move(row), theme.hover);
    }
    row.child(std::move(actions));
    return row;
  };

  // One element per host in list order; the host the open form edits has the form in its place.
  const auto host_rows = [&] {
    std::vector<ui::AnyElement> rows;
    for (const auto& host : shared.hosts) {
      // A form for a new host has no editing name and equals no host, so it never takes the place
      // of a row.
      if (form_ && form_->editing == host.name) rows.emplace_back(host_edit_form(*form_));
      else rows.emplace_back(host_row(host));
    }
    return rows;
  };

  ui::Div list;
  list.flex_col().w_full().children(host_rows());
  // Three cases: a new host's form goes below the rows, no form leaves room for the add button,
  // and a form editing a row hides that button.
  if (form_ && !form_->editing) {
    list.child(div().pt(rems(0.75f)).w_full().child(host_edit_form(*form_)));
  } else if (!form_) {
    const bool open = shared.menus.is_open(AddHostMenu{});
    ui::Div add = widgets::icon_label_button("add-host", "plus", "Add host");
    add.child(widgets::render_icon("chevron-down", theme.fg_2).size(spx(12)));
    if (open) add.bg(theme.hover);
    add.on_click(toggle_menu_on_click(self, AddHostMenu{}));
    if (open) {
      std::vector<ui::AnyElement> items;
      items.emplace_back(widgets::menu_heading("Auth"));
      host_auth_add_items(items);
      add.child(widgets::menu_popup(nav, widgets::MenuAnchor::below_left(30), std::move(items),
                                    outside_menu(self)));
    }
    list.child(div().flex_row().pt(rems(0.75f)).child(std::move(add)));
  }
  ui::Div out;
  out.flex_col().w_full().gap(rems(1)).child(settings_section("Hosts", std::move(list))).child(
      saved_to_note((shared.config_dir / "hosts.toml").string()));
  return ui::AnyElement(std::move(out));
}

bool HostsTab::remove_host(SharedState& shared, const std::string& name, ui::App& app) {
  // Starts from the file, not from the shared list, so entries the list doesn't know of yet are
  // kept when it is written back.
  auto hosts = service::hosts::load_hosts(shared.config_dir);
  if (!hosts) {
    shared.push_toast(hosts.error().full(), std::nullopt, app);
    return false;
  }
  // A name the file doesn't hold erases nothing; the file is still written and the result is true.
  hosts->erase(name);
  if (auto written = service::hosts::write_hosts_toml(shared.config_dir, *hosts); !written) {
    shared.push_toast(written.error().full(), std::nullopt, app);
    return false;
  }
  return true;
}

// Brings the shared list in line with hosts.toml and returns the names removed and changed.
// keep_rows names a host whose cached rows must survive its removal. If the file can't be read,
// nothing is touched and both lists come back empty.
HostsTab::TakenDown HostsTab::apply_hosts_file(SharedState& shared, ui::App& app, const std::optional<std::string>& keep_rows) {
  auto hosts = service::hosts::load_hosts(shared.config_dir);
  if (!hosts) {
    shared.push_toast(hosts.error().full(), std::nullopt, app);
    return {};
  }
  TakenDown down;
  // Names are only collected here, since erasing entries would upset the loop over the same list.
  // The local host is skipped, so its absence from the file doesn't remove it.
  for (const auto& entry : shared.hosts) {
    if (entry.name == services::kLocalHost) continue;
    const auto listed = hosts->find(entry.name);
    if (listed == hosts->end()) down.removed.push_back(entry.name);
    else if (listed->second != entry.address) down.changed.push_back(entry.name);
  }
  for (const auto& name : down.removed) {
    // The network side may not exist, in which case only the list and the cache change.
    if (shared.net) shared.net->remove_host(name);
    std::erase_if(shared.hosts, [&](const HostEntry& h) { return h.name == name; });
    // With keep_rows "old" and both "old" and "b" removed, only the rows of "b" are deleted.
    // Without keep_rows the comparison is true for every name, so all removed hosts lose theirs.
    if (keep_rows != name) (void)shared.cache->with([&](services::DesktopCache& c) { return c.delete_host_rows(name); });
  }
  // A host whose address or key changed keeps what it showed and connects
  // anew: its task is replaced.
  for (const auto& name : down.changed) {
    // Not checked for null: the name came from this list, and the loop above erased only removed
    // hosts, none of which is also in changed. The lookup in the file succeeds for the same
    // reason.
    HostEntry* h = shared.find_host(name);
    h->address = hosts->at(name);
    if (shared.net) shared.net->add_host(name, h->address);
  }
  // What is still unknown now is new. A renamed host counts as two: its old name was removed above
  // and its new one is added here, at the end of the list.
  for (const auto& [name, address] : *hosts) {
    if (shared.find_host(name)) continue;
    // The entry is built from the cache before its connection is asked for.
    shared.cache->with([&](services::DesktopCache& c) { shared.hosts.push_back(reload_host_from_cache(name, address, c)); });
    if (shared.net) shared.net->add_host(name, address);
  }
  // Redraws even when the file and the list already agreed.
  shared.redraw(app);
  return down;
}

}  // namespace velmoran::desktop::settings
