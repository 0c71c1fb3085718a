// Settings › MCP servers as drawn: the frame with its states, the server
// rows with their details, the server form and the sign-in panel.

#include <fmt/format.h>

#include "base/text.hpp"
#include "desktop/settings/settings_blocks.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "desktop/widgets/tooltip.hpp"

namespace velmoran::desktop::settings {

using shell::ExposureMenu;
using shell::HostEntry;
using shell::McpPage;
using shell::ResolvedFonts;
using shell::SharedState;
using shell::is_web_address;
using shell::mcp_entry_texts;
using shell::menu_nav_state;
using shell::server_enabled;

namespace {

using ui::div;
using ui::rems;
using widgets::rem_px;
using widgets::spx;
namespace bj = boost::json;

// What a server's row shows of its state: the dot's colour, and a word or two in the text colour.
// An empty label means there is nothing to say yet, and the row then draws the dot alone.
struct RowState {
  std::optional<std::string> label;
  ui::Rgba dot, text;
};

// Reads one string out of a server's config. A config that is no object, a missing key and a value
// of another type all give an empty string, so callers treat empty as "not set" and cannot tell
// these cases apart.
std::string entry_string(const bj::value& config, std::string_view key) {
  const auto* object = config.if_object();
  const auto* found = object ? object->if_contains(key) : nullptr;
  return found && found->is_string() ? std::string(found->get_string()) : std::string();
}

// The order of the tests is the order of precedence. An entry with an error reads "invalid" even
// when it is also switched off, and a server that is off reads "off" even when an earlier check
// left a status behind. A null status means no check result is known for this server.
RowState row_state(const protocol::McpServer& server, const McpPage::Status* status, const widgets::Theme& theme) {
  if (server.error) return {"invalid", theme.error, theme.error};
  if (!server_enabled(server.config)) return {"off", theme.line, theme.fg_2};
  if (!status) return {std::nullopt, theme.line, theme.fg_2};
  if (std::holds_alternative<McpPage::Checking>(*status)) return {"checking…", theme.warn, theme.fg_2};
  if (std::holds_alternative<std::string>(*status)) return {"check failed", theme.error, theme.error};
  // The two other outcomes, a running check and a check that failed with a message, are returned
  // above. std::get throws when the variant holds something else, so a new kind of status needs
  // its own test before this line.
  const auto& done = std::get<protocol::McpServerStatus>(*status);
  switch (done.state) {
    case protocol::McpState::connected:
      // One tool gives "1 tool"; none gives "0 tools" and three give "3 tools".
      return {done.tools.size() == 1 ? std::string("1 tool") : fmt::format("{} tools", done.tools.size()), theme.done,
              theme.fg_2};
    case protocol::McpState::needs_auth: return {"needs sign-in", theme.warn, theme.warn};
    // Takes in each state not named above, so a state added to the protocol shows as failed until
    // it gets its own case. The reason is not in the label; the details under the row print it.
    default: return {"failed", theme.error, theme.error};
  }
}

// Its lines joined by single spaces, at most 300 characters.
std::string one_line_description(std::string_view text) {
  std::string out;
  // The bound is <= so that empty text still makes one pass, with an empty line. After the last
  // line start becomes size + 1, which ends the loop.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Text with CRLF line ends would otherwise keep a carriage return before each joining space.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Testing out, not the line count, means blank lines at the start add no leading space.
    if (!out.empty()) out += ' ';
    out += line;
    start = end + 1;
  }
  // The cut comes after the joining, so the spaces put in for line breaks count towards the 300.
  return std::string(text::first_chars(out, 300));
}

// One line of a server's tool list: its name, then its description on one line.
ui::Div tool_row(const protocol::McpTool& tool, const std::string& code_font, const widgets::Theme& theme) {
  ui::Div line;
  line.flex_row()
      .gap(rems(0.5f))
      .text_size(spx(12))
      .child(div().flex_shrink_0().font_family(code_font).text_color(theme.fg).child(tool.name));
  if (tool.description) {
    // A flex item does not shrink below its content by default. The zero minimum width lets the
    // description give way and be cut to the row, while the name before it keeps its full width.
    line.child(div().min_w(ui::px(0)).truncate().text_color(theme.fg_2).child(one_line_description(*tool.description)));
  }
  return line;
}

// The ways a server's tools can reach the model, the current one marked.
std::vector<ui::AnyElement> exposure_menu_items(const protocol::McpServer& server, std::string_view exposure,
                                                const SettingsSelf& self) {
  const widgets::Theme theme = widgets::current_theme();
  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> items;
  // The first of each pair is at once the row's text, part of its id, the value compared with the
  // current exposure and the value handed to choose_mcp_exposure. Changing the wording therefore
  // changes what is stored. An exposure that is neither of the two leaves both rows unmarked.
  const std::pair<std::string_view, std::string_view> choices[] = {
      {"codemode", "only scripts call them; declared when codemode is off"},
      {"direct", "declared to the model, as built-in tools are"}};
  for (const auto& [value, hint] : choices) {
    ui::Div item;
    item.id("mcp-exposure/" + std::string(value))
        .flex_col()
        .padding_x(rems(0.5f))
        .padding_y(rems(0.25f))
        .child(std::string(value))
        .child(div().text_size(spx(12)).text_color(theme.fg_1).child(std::string(hint)));
    // The pick runs long after this draw, when the server list may have been replaced, so the
    // handler holds its own copies of the name and the value and no reference to the server.
    items.emplace_back(widgets::menu_custom_choice(
        nav, std::move(item), std::string(value), value == exposure,
        pick_on_settings(self, [name = server.name, value = std::string(value)](SettingsPane& s, SharedState& sh,
                                                                                ui::Window&, SettingsCx& c) {
          s.mcp().choose_mcp_exposure(sh, s.settings_host(), name, value, c);
        })));
  }
  return items;
}

// The click stays with the control: the row under it does not open.
template <class F>
auto on_control(const SettingsSelf& self, F f) {
  // Apart from stopping the click, this does what on_settings does. It is for the controls drawn
  // inside a server's row, which has a click handler of its own; the buttons in the details use
  // on_settings, since that block is placed beside the row and not in it.
  return [self, f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    w.stop_propagation();
    (void)app.update(self, [&](SettingsPane& s, SettingsCx& c) { f(s, s.shared(), w, c); });
  };
}

}  // namespace

// Draws one of four bodies under the intro line. A sign-in in progress comes first, whatever state
// the server list is in; after it come the list not yet there, the list that failed with a
// message, and the list itself.
ui::AnyElement McpTab::render_mcp_frame(SharedState& shared, const std::string& host_name, const ResolvedFonts& fonts,
                                        const std::function<ui::AnyElement()>& chooser, const SettingsSelf& self) const {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div intro;
  intro.flex_row()
      .justify_between()
      .items_center()
      .gap(rems(0.75f))
      .child(div().text_size(spx(12)).text_color(theme.fg_1).child("Servers whose tools the agents on this host can use."));
  // With a single host there is nothing to choose, and during a sign-in the chooser is left out so
  // that the host does not change under the panel.
  if (!page_.sign_in && shared.hosts.size() > 1) intro.child(chooser());
  ui::Div body;
  body.flex_col().w_full().gap(rems(0.75f)).child(std::move(intro));
  // Null unless the list has arrived. The last branch below dereferences it without a test, which
  // holds because the empty state and the error text are both handled before it; another
  // alternative in page_.servers would need its own branch.
  const auto* listed = std::get_if<McpPage::Listed>(&page_.servers);
  if (page_.sign_in) {
    body.child(render_sign_in(*page_.sign_in, fonts, self));
  } else if (std::holds_alternative<std::monostate>(page_.servers)) {
    const HostEntry* host = shared.find_host(host_name);
    // A host that is no longer found counts as offline, just like one that is known but not
    // connected.
    body.child(hint_line(host && host->connected() ? "Loading…" : host_name + " is offline"));
  } else if (const auto* failed = std::get_if<std::string>(&page_.servers)) {
    body.child(div().text_size(spx(12)).text_color(theme.error).child(*failed));
  } else {
    body.child(render_mcp_tab(listed->servers, shared, fonts, self));
  }
  ui::Div out;
  out.flex_col().w_full().gap(rems(1)).child(settings_section("MCP servers", std::move(body)));
  // Depends on the list alone and not on the branch taken above, so the path stays visible under
  // the sign-in panel as well, and is missing while the list is loading or has failed.
  if (listed) out.child(saved_to_note(listed->path));
  return ui::AnyElement(std::move(out));
}

// Walks the servers in the order given. Each becomes a row, with its details below when expanded,
// or gives its place to the form when it is the one being edited. After the list comes a form that
// found no place in it, or else the button that adds a server.
ui::AnyElement McpTab::render_mcp_tab(const std::vector<protocol::McpServer>& servers, SharedState& shared,
                                      const ResolvedFonts& fonts, const SettingsSelf& self) const {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div list;
  list.flex_col().w_full();
  // Points into page_ and is null when no form is open; it is used within this draw and not kept
  // by any handler.
  const McpPage::Form* form = page_.form ? &*page_.form : nullptr;
  if (servers.empty() && !form) list.child(hint_line("No MCP servers yet."));
  bool form_in_place = false;
  for (const auto& server : servers) {
    // A form without a server is for a new one and matches no row. Matching goes by name, and the
    // continue leaves out both the row and the details of the server being edited.
    if (form && form->server && form->server->name == server.name) {
      list.child(render_mcp_form(*form, self));
      form_in_place = true;
      continue;
    }
    // Statuses are kept apart from the list, keyed by server name. A server without one is normal,
    // and row_state then gives it no label.
    const auto found = page_.statuses.find(server.name);
    const McpPage::Status* status = found == page_.statuses.end() ? nullptr : &found->second;
    const RowState state = row_state(server, status, theme);
    // expanded holds a single name, so one server at most has its details drawn. The exposure menu
    // further down relies on this.
    const bool expanded = page_.expanded == server.name;
    // Set when a check has finished, whatever it found; null while one is running, when it failed
    // with a plain message and when there was none. The sign-in button, the error and the tool
    // list below all start from it.
    const auto* done = status ? std::get_if<protocol::McpServerStatus>(status) : nullptr;
    const bool on = server_enabled(server.config);

    ui::Div row;
    row.id("mcp/" + server.name)
        .access({.role = ui::AccessRole::ListItem, .label = server.name, .states = {.expanded = expanded}})
        .flex_row()
        .h(spx(38))
        .padding_x(rems(0.5f))
        .gap(rems(0.75f))
        .items_center()
        .rounded(rem_px(0.375f))
        .cursor_pointer()
        .child(div().size(spx(7)).rounded_full().flex_shrink_0().bg(state.dot))
        .child(div().w(spx(120)).flex_shrink_0().font_weight(500).truncate().child(server.name))
        .child(div()
                   .flex_1()
                   .min_w(ui::px(0))
                   .truncate()
                   .text_size(spx(12))
                   .font_family(fonts.code)
                   .text_color(theme.fg_1)
                   .child(mcp_entry_texts(server.config).target))
        .on_click(on_settings(self, [name = server.name](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
          s.mcp().toggle_mcp_details(sh, name, c);
        }));
    if (state.label) row.child(div().flex_shrink_0().text_size(spx(12)).text_color(state.text).child(*state.label));
    if (done && done->state == protocol::McpState::needs_auth) {
      ui::Div sign_in = small_button("mcp-sign-in/" + server.name, "Sign in");
      sign_in.on_click(on_control(self, [name = server.name](SettingsPane& s, SharedState& sh, ui::Window& w, SettingsCx& c) {
        // The form it closes may have had the keys.
        if (s.mcp().start_mcp_sign_in(sh, s.settings_host(), name, c)) c.emit(SettingsAsk{ask::RestoreFocus{&w}});
      }));
      row.child(std::move(sign_in));
    }
    // The switch shows what the config says. A click changes nothing here; it goes to
    // toggle_mcp_enabled, and the knob moves when the list is drawn again with a changed config.
    ui::Div toggle = settings_switch("mcp-on/" + server.name, on);
    toggle.on_click(on_control(self, [name = server.name](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
      s.mcp().toggle_mcp_enabled(sh, s.settings_host(), name, c);
    }));
    row.child(std::move(toggle));
    // The open row keeps the hover colour, which ties it to the details under it when the pointer
    // is elsewhere.
    if (expanded) row.bg(theme.hover);
    list.child(widgets::hover_bg(std::move(row), theme.hover));
    // From here to the end of the loop body everything belongs to the details of the expanded
    // server.
    if (!expanded) continue;

    ui::Div details;
    details.id("mcp-details/" + server.name)
        .flex_col()
        .w_full()
        .gap(rems(0.75f))
        .mt(rems(0.25f))
        .mb(rems(0.5f))
        .p(rems(0.75f))
        .rounded(rem_px(0.375f))
        .border(1)
        .border_color(theme.line)
        .bg(theme.raised);
    if (auto description = entry_string(server.config, "description"); !description.empty()) {
      details.child(div().text_size(spx(12)).text_color(theme.fg_1).child(std::move(description)));
    }
    // One error is shown, the most basic first: that of the entry itself, then the message of a
    // check that could not be done, then the error a finished check reported. While a check is
    // running only the entry's own error can appear.
    std::optional<std::string> error = server.error;
    if (!error && status) {
      if (const auto* failed = std::get_if<std::string>(status)) error = *failed;
      else if (done) error = done->error;
    }
    if (error)
      details.child(div().text_size(spx(12)).font_family(fonts.code).text_color(theme.error).child(*error));
    // A connected server with no tools gets no tool block at all, as an empty column would still
    // take up a gap.
    if (done && done->state == protocol::McpState::connected && !done->tools.empty()) {
      ui::Div tools;
      tools.flex_col().w_full().gap(rems(0.125f));
      for (const auto& tool : done->tools) tools.child(tool_row(tool, fonts.code, theme));
      details.child(std::move(tools));
    }
    ui::Div actions;
    actions.flex_row().flex_wrap().items_center().gap(rems(0.375f));
    std::string exposure = entry_string(server.config, "exposure");
    // An entry that names no exposure is shown with the default: the chip reads "codemode" and
    // that row of the menu is the marked one. Without this line the chip would be blank and
    // neither row marked.
    if (exposure.empty()) exposure = "codemode";
    // The menu's key carries no server name, so "open" would hold for the chip of each server. It
    // works because a single expanded server draws a chip.
    const bool menu_open = shared.menus.is_open(ExposureMenu{});
    ui::Div chip = widgets::with_tooltip(
        widgets::dropdown_field("mcp-exposure/" + server.name, "Tools", exposure, false, menu_open),
        "How the server's tools reach the model");
    chip.on_click(toggle_menu_on_click(self, ExposureMenu{}));
    if (menu_open) {
      chip.child(widgets::menu_popup(menu_nav_state(), widgets::MenuAnchor::below_left(26),
                                     exposure_menu_items(server, exposure, self), outside_menu(self)));
    }
    actions.child(std::move(chip));
    // Adds a button to the row of actions right away, so the order of the calls below is the order
    // on screen. The name and the action are copied into the handler, while the host is asked for
    // at the click, not at the draw.
    const auto button = [&](std::string id, std::string label, std::optional<std::string> tooltip, auto action) {
      ui::Div b = small_button(std::move(id), std::move(label), std::move(tooltip));
      b.on_click(on_settings(self, [name = server.name, action](SettingsPane& s, SharedState& sh, ui::Window& w, SettingsCx& c) {
        action(s.mcp(), sh, s.settings_host(), name, w, c);
      }));
      actions.child(std::move(b));
    };
    // Unlike the other actions this one captures the whole entry and not just its name, so the
    // edit starts from the server as it was drawn.
    button("mcp-edit/" + server.name, "Edit", std::nullopt,
           [server](McpTab& mcp, SharedState& sh, const std::string&, const std::string&, ui::Window& w, SettingsCx& c) {
             mcp.edit_mcp_server_action(sh, server, &w, c);
           });
    // The same two conditions that let row_state show a check's result: for an invalid entry or a
    // server that is off, the outcome would stay hidden behind "invalid" or "off".
    if (!server.error && on) {
      button("mcp-check/" + server.name, "Check again", std::nullopt,
             [](McpTab& mcp, SharedState& sh, const std::string& host, const std::string& name, ui::Window&, SettingsCx& c) {
               mcp.check_mcp_again(sh, host, name, c);
             });
    }
    // Taken from the listed server, not from its last check, so stored credentials can be deleted
    // even when the server is off or its check failed.
    if (server.signed_in) {
      button("mcp-sign-out/" + server.name, "Sign out", "Delete the credentials the sign-in stored",
             [](McpTab& mcp, SharedState& sh, const std::string& host, const std::string& name, ui::Window&, SettingsCx& c) {
               mcp.sign_out_mcp_server(sh, host, name, c);
             });
    }
    // Offered without any condition, so an entry that is invalid can be removed too.
    button("mcp-remove/" + server.name, "Remove", std::nullopt,
           [](McpTab& mcp, SharedState& sh, const std::string& host, const std::string& name, ui::Window&, SettingsCx& c) {
             mcp.request_mcp_removal(sh, host, name, c);
           });
    // Moves the row away, so each call of button has to come before this line.
    details.child(std::move(actions));
    list.child(std::move(details));
  }
  // Reached by a form for a new server, and by an edit form whose server has left the list since
  // it was opened; without the flag the latter would vanish with its text. When the form stands in
  // place, neither branch applies and the add button stays hidden.
  if (form && !form_in_place) {
    list.child(div().mt(rems(0.5f)).child(render_mcp_form(*form, self)));
  } else if (!form) {
    ui::Div add = widgets::icon_label_button("mcp-add", "plus", "Add server");
    add.on_click(on_settings(self, [](SettingsPane& s, SharedState& sh, ui::Window& w, SettingsCx& c) {
      s.mcp().open_mcp_form(sh, std::nullopt, &w, c);
    }));
    list.child(div().flex_row().pt(rems(0.75f)).child(std::move(add)));
  }
  return ui::AnyElement(std::move(list));
}

// The form record says what is being edited and how far the save has come; the text lives in
// inputs_, one set shared by each form that opens. Those inputs are dereferenced without a test,
// so they must exist before a form is drawn.
ui::AnyElement McpTab::render_mcp_form(const McpPage::Form& form, const SettingsSelf& self) const {
  const widgets::Theme theme = widgets::current_theme();
  // The fixed label width makes the fields of all rows start at the same left edge.
  const auto form_field_row = [&](std::string label, const ui::Entity<input::TextInput>& input) {
    return ui::AnyElement(div()
                              .flex_row()
                              .items_center()
                              .gap(rems(0.75f))
                              .child(div().w(spx(100)).flex_shrink_0().text_color(theme.fg_1).child(std::move(label)))
                              .child(div().flex_1().min_w(ui::px(0)).child(field_box(input))));
  };
  ui::Div out;
  out.id("mcp-form")
      .flex_col()
      .w_full()
      .gap(rems(0.625f))
      .p(rems(1))
      .rounded(rem_px(0.5f))
      .border(1)
      .border_color(theme.line)
      .bg(theme.raised)
      .child(div().font_weight(500).child(form.server ? "Edit " + form.server->name : std::string("New MCP server")));
  // The name can be typed for a new server only. When editing it stands in the heading, and the
  // list finds the form's place by it.
  if (!form.server) out.child(form_field_row("Name", *inputs_.name));
  // Both kinds of server use the same two inputs here and in the next row; form.url merely changes
  // the labels. A server reached by URL has "URL" and "Headers", one started by command has
  // "Command" and "Environment".
  out.child(form_field_row(form.url ? "URL" : "Command", *inputs_.target));
  out.child(form_field_row(form.url ? "Headers" : "Environment", *inputs_.pairs));
  if (form.url) out.child(form_field_row("Client name", *inputs_.client));
  out.child(form_field_row("Description", *inputs_.description));
  ui::Div status;
  status.id("mcp-form-status").flex_1().min_w(ui::px(0)).text_size(spx(12));
  // An error wins over a request still under way. With neither, the cell is empty but stays in the
  // row, where it takes the free width and keeps the buttons at the right end.
  if (form.error) status.text_color(theme.error).child(*form.error);
  else if (form.request) status.text_color(theme.fg_2).child("Saving…");
  ui::Div cancel = settings_button("mcp-form-cancel", "Cancel", theme.raised, theme.line, theme.hover);
  cancel.on_click(on_settings(self, [](SettingsPane& s, SharedState&, ui::Window& w, SettingsCx& c) {
    // Focus is handed back only when cancel_mcp_form answers true.
    if (s.mcp().cancel_mcp_form(c)) c.emit(SettingsAsk{ask::RestoreFocus{&w}});
  }));
  ui::Div save = settings_button("mcp-form-save", form.server ? "Save" : "Add server", theme.accent, theme.accent,
                                 theme.accent_active);
  save.on_click(on_settings(
      self, [](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) { s.mcp().save_mcp_form(sh, s.settings_host(), c); }));
  out.child(div()
                .flex_row()
                .items_center()
                .gap(rems(0.5f))
                .pt(rems(0.25f))
                .child(std::move(status))
                .child(std::move(cancel))
                .child(std::move(save)));
  return ui::AnyElement(std::move(out));
}

// Shows the error alone once there is one, a waiting line before the first step arrives, and
// otherwise the steps so far. "Back" and "Cancel" are the same button with the same handler; just
// the label follows the error.
ui::AnyElement McpTab::render_sign_in(const McpPage::SignIn& sign_in, const ResolvedFonts& fonts,
                                      const SettingsSelf& self) const {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div close = small_button("login-close", sign_in.error ? "Back" : "Cancel");
  close.on_click(on_settings(self, [](SettingsPane& s, SharedState& sh, ui::Window& w, SettingsCx& c) {
    s.mcp().cancel_mcp_sign_in(sh, c);
    // The answer field that may have had the keys is gone with the panel.
    s.focus_home(w);
  }));
  ui::Div box;
  box.id("sign-in")
      .flex_col()
      .w_full()
      .gap(rems(0.75f))
      .p(rems(0.75f))
      .rounded(rem_px(0.375f))
      .border(1)
      .border_color(theme.line)
      .bg(theme.raised);
  if (sign_in.error) {
    box.child(div().text_size(spx(12)).text_color(theme.error).child(*sign_in.error));
  } else if (sign_in.steps.empty()) {
    box.child(hint_line("Starting…"));
  } else {
    for (auto& row : sign_in_step_rows(sign_in.steps, fonts, self)) box.child(std::move(row));
  }
  ui::Div out;
  out.flex_col()
      .w_full()
      .gap(rems(0.5f))
      .child(div()
                 .flex_row()
                 .justify_between()
                 .items_center()
                 .child(div().font_weight(500).child("Sign in to " + sign_in.server))
                 .child(std::move(close)))
      .child(std::move(box));
  return ui::AnyElement(std::move(out));
}

// Draws each step in order and decides which prompt can still be answered. There is one answer
// input for the whole panel, so it goes to the latest prompt and earlier ones show their message
// alone.
std::vector<ui::AnyElement> McpTab::sign_in_step_rows(const std::vector<protocol::LoginStep>& steps,
                                                      const ResolvedFonts& fonts, const SettingsSelf& self) const {
  std::optional<std::uint32_t> open;
  // Searches from the end and stops at the first prompt met. For the steps prompt 1, progress,
  // prompt 2, progress it finds 2: the progress line after a prompt does not close it.
  for (auto it = steps.rbegin(); it != steps.rend() && !open; ++it) {
    if (const auto* prompt = std::get_if<protocol::LoginStep::Prompt>(&*it)) open = prompt->n;
  }
  std::vector<ui::AnyElement> rows;
  for (const auto& step : steps) {
    const auto* prompt = std::get_if<protocol::LoginStep::Prompt>(&step);
    // Prompts are compared by their number n, so the numbers must differ within one sign-in, or
    // two rows would get the same answer field.
    rows.push_back(sign_in_step(step, prompt && open == prompt->n, fonts, self));
  }
  return rows;
}

// Turns one step into one element, by its type. is_open matters for a prompt alone.
ui::AnyElement McpTab::sign_in_step(const protocol::LoginStep& step, bool is_open, const ResolvedFonts& fonts,
                                    const SettingsSelf& self) const {
  if (const auto* at = std::get_if<protocol::LoginStep::AuthUrl>(&step)) {
    // Decides both the wording and whether there is a button that opens the address. Copying it is
    // possible either way.
    const bool web = is_web_address(at->url);
    ui::Div buttons;
    buttons.flex_row().gap(rems(0.375f));
    if (web) {
      ui::Div again = small_button("auth-open", "Open again");
      // Needs nothing from the pane, so it works on the app directly and skips the pane's update.
      // The address is copied, as the step may be gone by the time of the click.
      again.on_click([url = at->url](const ui::MouseUp&, ui::Window&, ui::App& app) { app.open_url(url); });
      buttons.child(std::move(again));
    }
    ui::Div copy = small_button("auth-copy", "Copy link");
    copy.on_click([url = at->url](const ui::MouseUp&, ui::Window&, ui::App& app) { app.write_to_clipboard(url); });
    buttons.child(std::move(copy));
    ui::Div column;
    column.flex_col().w_full().gap(rems(0.375f)).child(
        web ? std::string("Finish signing in with your browser.")
            : std::string("Finish signing in at this address, in a browser:"));
    // An address that is no web page is never opened: it shows as text.
    if (!web) column.child(div().id("auth-url").text_size(spx(12)).font_family(fonts.code).child(at->url));
    return ui::AnyElement(std::move(column.child(std::move(buttons))));
  }
  if (const auto* progress = std::get_if<protocol::LoginStep::Progress>(&step)) {
    return ui::AnyElement(hint_line(progress->message));
  }
  if (const auto* prompt = std::get_if<protocol::LoginStep::Prompt>(&step)) {
    ui::Div column;
    column.flex_col().w_full().gap(rems(0.375f)).child(prompt->message);
    // Also keeps the ids "auth-field" and "auth-answer" to a single row of the panel.
    if (is_open) {
      ui::Div answer = small_button("auth-answer", "Continue");
      answer.on_click(on_settings(self, [](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
        // The page takes the focus back only when answer_login reports true; otherwise it stays
        // where it is.
        if (s.mcp().answer_login(sh, c)) s.refocus_mcp_page(c);
      }));
      column.child(div()
                       .flex_row()
                       .items_center()
                       .gap(rems(0.5f))
                       .child(div().flex_1().flex_basis(ui::px(0)).min_w(ui::px(0)).child(
                           field_box(*inputs_.login_answer)
                               .id("auth-field")
                               .h(spx(24))
                               .padding_y(ui::px(0))
                               .flex_col()
                               .justify_center()))
                       .child(std::move(answer)));
    }
    return ui::AnyElement(std::move(column));
  }
  // A step of any other type draws as an empty element, so the rows still match the steps one to
  // one.
  return ui::AnyElement(div());
}

}  // namespace velmoran::desktop::settings
