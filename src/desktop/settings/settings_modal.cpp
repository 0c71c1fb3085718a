// The Settings page's inputs and what typing into them does, the theme
// list, the title test and the proxy form's two actions.

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "desktop/shell/counts.hpp"
#include "desktop/shell/labels.hpp"
#include "desktop/settings/settings_blocks.hpp"
#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::settings {

using shell::HostEntry;
using shell::HostForm;
using shell::Modal;
using shell::SettingsTab;
using shell::SharedState;

namespace {

ui::Entity<input::TextInput> make_input(SettingsCx& cx, std::string placeholder, bool single_line = true) {
  return cx.app().new_entity<input::TextInput>([&](ui::Context<input::TextInput>& c) {
    return input::TextInput::make(std::move(placeholder), single_line, c);
  });
}

ui::Entity<input::TextInput> new_secret_input(SettingsCx& cx, std::string_view placeholder) {
  return cx.app().new_entity<input::TextInput>([&](ui::Context<input::TextInput>& c) {
    return input::TextInput::new_secret_input(std::string(placeholder), c);
  });
}

// These two hints stand in the empty key fields; fill_inputs swaps in the saved hint once the host
// reports that it keeps a key.
constexpr std::string_view kProxyKeyHint = "One of the proxy's api-keys";
constexpr std::string_view kManagementKeyHint = "Optional: its management secret-key, for Usage";
constexpr std::string_view kSavedKeyHint = "Saved. Type another to replace it";
// What the title test names until the user writes a first message of their own.
constexpr std::string_view kTitleSample =
    "The WebSocket client in `net.rs` reconnects after a fixed 1 s delay, so it hammers the service while a host is "
    "down. Please switch it to exponential backoff that starts at 1 s and is capped at 30 s, and reset the delay once "
    "a connection succeeds. Keep the sidebar's status showing that it is connecting on every attempt, and add a unit "
    "test for the backoff schedule.";

}  // namespace

// A slot whose input has not been made yet reads as empty text.
std::string input_text(ui::App& app, const std::optional<ui::Entity<input::TextInput>>& input) {
  return input ? app.read(*input).text() : std::string();
}

// Does nothing before make_inputs has filled the slot, so settings may arrive earlier than the
// inputs.
void set_input_text(ui::App& app, const std::optional<ui::Entity<input::TextInput>>& input, std::string text) {
  if (!input) return;
  (void)app.update(*input, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.set_text_if_different(std::move(text), nullptr, c);
  });
}

// Compares first, so a hint that is already right causes no change in the input.
void set_input_hint(ui::App& app, const std::optional<ui::Entity<input::TextInput>>& input, std::string_view hint) {
  if (!input) return;
  (void)app.update(*input, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    if (t.placeholder() != hint) t.set_placeholder(std::string(hint), c);
  });
}


// Saving after an edit is not wired here: SettingsPane::make_inputs does it, because one save
// covers these fonts and the title prompt together.
void GeneralTab::make_inputs(SettingsCx& cx) {
  inputs_.ui_font = make_input(cx, "Font family");
  inputs_.prose_font = make_input(cx, "Font family");
  inputs_.code_font = make_input(cx, "Font family");
}

void GeneralTab::fill_inputs(const services::Config& settings, ui::App& app) {
  set_input_text(app, inputs_.ui_font, settings.fonts.ui);
  set_input_text(app, inputs_.prose_font, settings.fonts.prose);
  set_input_text(app, inputs_.code_font, settings.fonts.code);
}

// The handlers receive the pane, not this tab, and reach the tab through it.
void TitleTab::make_inputs(SettingsCx& cx) {
  inputs_.prompt = make_input(cx, "System prompt for the title model", false);
  // A first message may run over several lines: Enter breaks the line, a
  // submit key names it.
  inputs_.test = make_input(cx, "A first message to name", false);
  subscriptions_.push_back(
      cx.subscribe<input::SubmitEvent>(*inputs_.test, [](SettingsPane& s, const auto&, const input::SubmitEvent&, SettingsCx& c) {
        s.titles().request_title_preview(s.shared(), c);
      }));
}

// The sample goes in just when the test field is empty, so a message the user typed survives a
// refresh of the settings. A field the user emptied gets the sample back at the next refresh.
void TitleTab::fill_inputs(const services::Config& settings, ui::App& app) {
  set_input_text(app, inputs_.prompt, settings.title.prompt);
  if (input_text(app, inputs_.test).empty()) set_input_text(app, inputs_.test, std::string(kTitleSample));
}

void ProxyTab::make_inputs(SettingsCx& cx) {
  inputs_.address = make_input(cx, "http://127.0.0.1:8317");
  inputs_.key = new_secret_input(cx, kProxyKeyHint);
  inputs_.management_key = new_secret_input(cx, kManagementKeyHint);
  // A submit in one of the three fields sends all three, as the Save button does.
  for (const auto* field : {&inputs_.address, &inputs_.key, &inputs_.management_key}) {
    subscriptions_.push_back(
        cx.subscribe<input::SubmitEvent>(**field, [](SettingsPane& s, const auto&, const input::SubmitEvent&, SettingsCx& c) {
          s.proxy().save_proxy_settings(s.shared(), s.settings_host(), c);
        }));
  }
}

// The first five inputs belong to the server form and share their handlers. The last one answers a
// sign-in prompt and is kept out of that loop, so submitting it cannot save the form.
void McpTab::make_inputs(SettingsCx& cx) {
  inputs_.name = make_input(cx, "filesystem");
  inputs_.target = make_input(cx, "npx -y @modelcontextprotocol/server-filesystem ~, or https://…/mcp");
  inputs_.pairs = make_input(cx, "KEY=value, a line each", false);
  inputs_.client = make_input(cx, "The client name to announce, if the server refuses unknown clients");
  inputs_.description = make_input(cx, "What it offers, in a sentence (optional)");
  inputs_.login_answer = make_input(cx, "");
  // The server form: typing clears its message, a submit saves it.
  for (const auto* field : {&inputs_.name, &inputs_.target, &inputs_.pairs, &inputs_.client, &inputs_.description}) {
    subscriptions_.push_back(
        cx.subscribe<input::Edited>(**field, [](SettingsPane& s, const auto&, const input::Edited&, SettingsCx& c) {
          McpTab& mcp = s.mcp();
          // Notifies just when a message was showing; ordinary typing needs no redraw of the page
          // from here.
          if (mcp.page_.form && mcp.page_.form->error) {
            mcp.page_.form->error.reset();
            c.notify();
          }
        }));
    subscriptions_.push_back(
        cx.subscribe<input::SubmitEvent>(**field, [](SettingsPane& s, const auto&, const input::SubmitEvent&, SettingsCx& c) {
          s.mcp().save_mcp_form(s.shared(), s.settings_host(), c);
        }));
  }
  // The target field has a second edit handler besides the one from the loop: what is typed there
  // also decides the placeholder of another field.
  subscriptions_.push_back(cx.subscribe<input::Edited>(
      *inputs_.target,
      [](SettingsPane& s, const auto&, const input::Edited&, SettingsCx& c) { s.mcp().switch_env_placeholder(c); }));
  subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
      *inputs_.login_answer, [](SettingsPane& s, const auto&, const input::SubmitEvent&, SettingsCx& c) {
        // A true result means the focus has to be chosen again, for example because no prompt is
        // left to answer.
        if (s.mcp().answer_login(s.shared(), c)) s.refocus_mcp_page(c);
      }));
}

void HostsTab::make_inputs(SettingsCx& cx) {
  inputs_.name = make_input(cx, "hostname");
  inputs_.address = make_input(cx, "host, ssh://user@host or ws://host:7777/ws");
  inputs_.key = new_secret_input(cx, "vk_…");
  // Typing clears the form's message, Enter saves it.
  for (const auto* field : {&inputs_.name, &inputs_.address, &inputs_.key}) {
    subscriptions_.push_back(
        cx.subscribe<input::Edited>(**field, [](SettingsPane& s, const auto&, const input::Edited&, SettingsCx& c) {
          HostsTab& hosts = s.hosts();
          if (hosts.form_ && hosts.form_->message) {
            hosts.form_->message.reset();
            c.notify();
          }
        }));
    subscriptions_.push_back(
        cx.subscribe<input::SubmitEvent>(**field, [](SettingsPane& s, const auto&, const input::SubmitEvent&, SettingsCx& c) {
          // A submit event brings no window along, hence the null.
          s.save_host_form(nullptr, c);
        }));
  }
}

// The tabs make their inputs first, because the loop below dereferences the font and prompt slots.
void SettingsPane::make_inputs(SettingsCx& cx) {
  general_.make_inputs(cx);
  titles_.make_inputs(cx);
  proxy_.make_inputs(cx);
  mcp_.make_inputs(cx);
  hosts_.make_inputs(cx);
  // The four free-text settings save 300 ms after the last edit of any of them.
  const GeneralTab::Inputs& fonts = general_.inputs();
  // An edit in one field hands over the present text of all four, not just its own. If the font
  // and then the prompt change within 300 ms, the second call carries both new values, so the
  // later save loses neither.
  for (const auto* watched : {&fonts.ui_font, &fonts.prose_font, &fonts.code_font, &titles_.inputs().prompt}) {
    subscriptions_.push_back(
        cx.subscribe<input::Edited>(**watched, [](SettingsPane& s, const auto&, const input::Edited&, SettingsCx& c) {
          ui::App& a = c.app();
          const GeneralTab::Inputs& in = s.general_.inputs();
          s.record_.schedule_text_fields_save({input_text(a, in.ui_font), input_text(a, in.prose_font),
                                               input_text(a, in.code_font), input_text(a, s.titles_.inputs().prompt)},
                                              c);
        }));
  }
}

// The modal and tab_ are set before anything else, since tab_focus reads tab_ to choose the field.
// The Proxy tab takes its own path: open_proxy_page checks the host, requests the status and
// focuses the key field. Without a window the tab is switched but the focus stays where it is.
void SettingsPane::select_settings_tab(SharedState& shared, std::uint8_t tab, ui::Window* window, SettingsCx& cx) {
  shared.close_menu(cx);
  shared.modal = Modal::Settings;
  tab_ = tab;
  if (tab == static_cast<std::uint8_t>(SettingsTab::Proxy)) {
    open_proxy_page(shared, window, cx);
  } else {
    keep_settings_host_known(shared);
    if (tab == static_cast<std::uint8_t>(SettingsTab::McpServers)) mcp_.reload_servers(shared, settings_host_, cx);
    if (window) tab_focus(cx.app()).focus(*window);
  }
  cx.notify();
}

// Says which field should have the keys for the page as it stands, with home_ as the fallback. It
// dereferences the slots, so make_inputs must have run.
ui::FocusHandle SettingsPane::tab_focus(ui::App& app) const {
  const auto field = [&](const std::optional<ui::Entity<input::TextInput>>& input) {
    return app.read(*input).focus_handle();
  };
  if (tab_ == static_cast<std::uint8_t>(SettingsTab::Hosts) && hosts_.form()) return field(hosts_.inputs().name);
  if (tab_ == static_cast<std::uint8_t>(SettingsTab::McpServers)) {
    const shell::McpPage& page = mcp_.page();
    if (page.sign_in) {
      // A sign-in takes precedence over an open form. If none of its steps is a prompt there is
      // nothing to type, and the focus goes to home_, not to the form.
      const bool asks = std::ranges::any_of(page.sign_in->steps, [](const protocol::LoginStep& step) {
        return std::holds_alternative<protocol::LoginStep::Prompt>(step);
      });
      if (asks) return field(mcp_.inputs().login_answer);
    } else if (page.form) {
      // A form that names an existing server starts at the target; a form for a new one starts at
      // the name.
      return field(page.form->server ? mcp_.inputs().target : mcp_.inputs().name);
    }
  }
  return home_;
}

// Covers the tabs whose texts come from the config file. The proxy fields are filled from the
// host's reply instead.
void SettingsPane::refresh_settings_fields(const services::Config& settings, ui::App& app) {
  general_.fill_inputs(settings, app);
  titles_.fill_inputs(settings, app);
}

void HostsTab::open_form(SharedState& shared, std::optional<std::string> name, SettingsCx& cx) {
  shared.close_menu(cx);
  HostForm form;
  // The name is copied into the form before the next line moves it away. An empty editing marks a
  // new host.
  if (name) form.name = *name;
  form.editing = std::move(name);
  form_ = std::move(form);
  cx.notify();
}

// Gives up what was half done on the MCP and Hosts pages. The General, title and proxy inputs are
// left alone.
void SettingsPane::close_page(SharedState& shared, SettingsCx& cx) {
  mcp_.cancel_mcp_sign_in(shared, cx);
  hosts_.close();
  mcp_.cancel_mcp_form(cx);
}

// The field takes the focus just on opening. Closing keeps its text and the last result for the
// next time.
void TitleTab::toggle_title_test(ui::Window* window, SettingsCx& cx) {
  preview_.open = !preview_.open;
  if (preview_.open && window) cx.app().read(*inputs_.test).focus_handle().focus(*window);
  cx.notify();
}

// The button and the submit key both come here. An offline local host is reported in the result
// line, not as a toast, and the earlier title is removed so that it does not come back once the
// error is cleared.
void TitleTab::request_title_preview(SharedState& shared, SettingsCx& cx) {
  if (preview_.pending) return;
  const std::string text = input_text(cx.app(), inputs_.test);
  if (text::trim(text).empty()) return;
  if (const HostEntry* local = shared.find_host(services::kLocalHost); !local || !local->connected()) {
    preview_.title.reset();
    preview_.error = std::string(services::kLocalHost) + " is offline";
    cx.notify();
    return;
  }
  request_preview(shared, text, cx);
}

// Surrounding blanks from pasting are cut off. The key fields are blank after loading, so a key
// that was not retyped goes out as an empty text.
void ProxyTab::save_proxy_settings(SharedState& shared, const std::string& host, SettingsCx& cx) {
  ui::App& app = cx.app();
  const auto trimmed = [&](const TextInputSlot& field) { return std::string(text::trim(input_text(app, field))); };
  send_proxy_settings(shared, host, trimmed(inputs_.address), trimmed(inputs_.key), trimmed(inputs_.management_key),
                      cx);
}

// Removing is a save with three empty texts, so it waits for its reply and reports errors in the
// same way.
void ProxyTab::clear_proxy_settings(SharedState& shared, const std::string& host, SettingsCx& cx) {
  send_proxy_settings(shared, host, "", "", "", cx);
}

// Takes the address from page_.address, not from proxy.url, so that the default can be shown;
// take_reply sets it just before.
void ProxyTab::fill_inputs(const protocol::Proxy& proxy, SettingsCx& cx) {
  ui::App& app = cx.app();
  set_input_text(app, inputs_.address, page_.address);
  // Keys never come back from the host: the fields only say one is kept.
  set_input_text(app, inputs_.key, "");
  set_input_text(app, inputs_.management_key, "");
  set_input_hint(app, inputs_.key, proxy.key ? kSavedKeyHint : kProxyKeyHint);
  set_input_hint(app, inputs_.management_key, proxy.management_key ? kSavedKeyHint : kManagementKeyHint);
}

}  // namespace velmoran::desktop::settings
