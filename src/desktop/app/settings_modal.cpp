// The Settings page's inputs and what typing into them does, the theme
// list, the title test and the proxy form's two actions.

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "desktop/app/composer_state.hpp"
#include "desktop/app/presets.hpp"
#include "desktop/app/settings_blocks.hpp"
#include "desktop/app/transcript.hpp"
#include "desktop/app/settings_pane.hpp"
#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::app {
namespace {

// fill_proxy_inputs switches between these hints: a key field shows kSavedKeyHint once the host
// reports a key for it, and goes back to its own hint when the key is gone. make_inputs starts
// both fields with their own.
constexpr std::string_view kProxyKeyHint = "One of the proxy's api-keys";
constexpr std::string_view kManagementKeyHint = "Optional: its management secret-key, for Usage";
constexpr std::string_view kSavedKeyHint = "Saved. Type another to replace it";

}  // namespace

// An input that make_inputs has not created yet reads as an empty string, so a caller can't tell
// it from a blank field.
std::string input_text(ui::App& app, const std::optional<ui::Entity<input::TextInput>>& input) {
  return input ? app.read(*input).text() : std::string();
}

void set_input_text(ui::App& app, const std::optional<ui::Entity<input::TextInput>>& input, std::string text) {
  if (!input) return;
  (void)app.update(*input, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.set_text_if_different(std::move(text), nullptr, c);
  });
}

void set_input_hint(ui::App& app, const std::optional<ui::Entity<input::TextInput>>& input, std::string_view hint) {
  if (!input) return;
  (void)app.update(*input, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    // Compared first, so filling the proxy form again from the same record leaves the field
    // untouched.
    if (t.placeholder() != hint) t.set_placeholder(std::string(hint), c);
  });
}


// A cost below one cent gets four decimals, since two would turn 0.0042 into $0.00. For model
// prov/haiku, 1234 in, 56 out, cost 0.0042 and 1500 ms the line reads: haiku · 1.2k in · 56 out ·
// $0.0042 · 1s.
std::string title_test_line(const protocol::ServerMessage::Title& title) {
  const std::string cost = title.cost < 0.01 ? fmt::format("${:.4f}", title.cost) : format_cost(title.cost);
  return fmt::format("{} · {} in · {} out · {} · {}", model_chip_label(title.model), format_count(title.input),
                     format_count(title.output), cost, format_duration(title.duration_ms));
}

// Built-in names come first in their own order, then the .toml files of the theme folder, sorted
// because a directory is walked in no fixed order. The files are listed by name and not opened. If
// the folder is absent, ec is set, the loop doesn't start and the built-in names stand alone; an
// error midway keeps the names found so far.
std::vector<std::string> theme_names(const std::filesystem::path& config_dir) {
  std::vector<std::string> names;
  for (const auto& builtin : widgets::builtin_themes()) names.emplace_back(builtin.name);
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(config_dir / "theme", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().native();
    // The last dot splits the name: ocean.toml gives the stem ocean, my.theme.toml gives my.theme.
    // A name without a dot, or one like .toml whose last dot comes first, has no usable stem.
    const auto dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string stem = file.substr(0, dot);
    if (file.substr(dot + 1) != "toml" || !text::is_valid_utf8(stem) || stem == "default.example") continue;
    // A file named like a built-in theme adds no second entry.
    if (std::ranges::find(names, stem) != names.end()) continue;
    found.push_back(stem);
  }
  std::ranges::sort(found);
  names.insert(names.end(), found.begin(), found.end());
  return names;
}

bool is_web_address(std::string_view url) {
  for (const std::string_view scheme : {"https://", "http://"}) {
    // The size test comes first, so a bare scheme fails and reading url[scheme.size()] below stays
    // in range. The scheme matches in capitals too. After it, just the start of the host is looked
    // at, so a true result doesn't mean the rest is well formed.
    if (url.size() > scheme.size() && text::ascii_iequals(url.substr(0, scheme.size()), scheme)) {
      // A host must follow: not a path, a query or white space.
      const char first = url[scheme.size()];
      return first != '/' && first != '?' && first != '#' && text::leading_white_space(url.substr(scheme.size())) == 0;
    }
  }
  return false;
}

// Must run before open_tab on the proxy tab or toggle_title_test, which dereference their input
// without a test when given a window; input_text and the two setters accept an empty one. The
// handlers are handed the root and find the pane through it, so none captures this.
void SettingsPane::make_inputs(RootHooks hooks, RootCx& cx) {
  const auto make = [&](std::string placeholder, bool single_line = true) {
    return cx.app().new_entity<input::TextInput>([&](ui::Context<input::TextInput>& c) {
      return input::TextInput::make(std::move(placeholder), single_line, c);
    });
  };
  const auto secret = [&](std::string_view placeholder) {
    return cx.app().new_entity<input::TextInput>([&](ui::Context<input::TextInput>& c) {
      return input::TextInput::make_secret(std::string(placeholder), c);
    });
  };
  inputs_.ui_font = make("Font family");
  inputs_.prose_font = make("Font family");
  inputs_.code_font = make("Font family");
  inputs_.title_prompt = make("System prompt for the title model", false);
  inputs_.title_test = make("A first message to name");
  inputs_.proxy_address = make("http://127.0.0.1:8317");
  inputs_.proxy_key = secret(kProxyKeyHint);
  inputs_.proxy_management_key = secret(kManagementKeyHint);
  inputs_.mcp_name = make("filesystem");
  inputs_.mcp_target = make("npx -y @modelcontextprotocol/server-filesystem ~, or https://…/mcp");
  inputs_.mcp_pairs = make("KEY=value, a line each", false);
  inputs_.mcp_client = make("The client name to announce, if the server refuses unknown clients");
  inputs_.mcp_description = make("What it offers, in a sentence (optional)");
  inputs_.login_answer = make("");
  inputs_.host_name = make("hostname");
  inputs_.host_address = make("host, ssh://user@host or ws://host:7777/ws");
  inputs_.host_key = secret("vk_…");
  // The host form: typing clears its message, Enter saves it.
  for (const auto* field : {&inputs_.host_name, &inputs_.host_address, &inputs_.host_key}) {
    subscriptions_.push_back(
        cx.subscribe<input::Edited>(**field, [](Velmoran& v, const auto&, const input::Edited&, RootCx& c) {
          SettingsPane& s = settings_pane_of(v);
          if (s.host_form_ && s.host_form_->message) {
            s.host_form_->message.reset();
            c.notify();
          }
        }));
    // hooks is captured by value, because the handler runs long after make_inputs has returned and
    // its parameter is gone.
    subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
        **field,
        [hooks](Velmoran& v, const auto&, const input::SubmitEvent&, RootCx& c) { hooks.save_host_form(v, c); }));
  }
  // The four free-text settings save 300 ms after the last edit of any of them.
  for (const auto* watched : {&inputs_.ui_font, &inputs_.prose_font, &inputs_.code_font, &inputs_.title_prompt}) {
    subscriptions_.push_back(
        cx.subscribe<input::Edited>(**watched, [](Velmoran& v, const auto&, const input::Edited&, RootCx& c) {
          ui::App& a = c.app();
          SettingsPane& s = settings_pane_of(v);
          // An edit hands over the current text of all four fields, not just its own, so a save
          // that waited through edits in two fields holds both.
          s.schedule_text_fields_save({input_text(a, s.inputs_.ui_font), input_text(a, s.inputs_.prose_font),
                                       input_text(a, s.inputs_.code_font), input_text(a, s.inputs_.title_prompt)},
                                      c);
        }));
  }
  for (const auto* field : {&inputs_.proxy_address, &inputs_.proxy_key, &inputs_.proxy_management_key}) {
    subscriptions_.push_back(
        cx.subscribe<input::SubmitEvent>(**field, [](Velmoran& v, const auto&, const input::SubmitEvent&, RootCx& c) {
          settings_pane_of(v).save_proxy_form(shared_of(v), c);
        }));
  }
  // The server form: typing clears its message, a submit saves it.
  for (const auto* field : {&inputs_.mcp_name, &inputs_.mcp_target, &inputs_.mcp_pairs, &inputs_.mcp_client,
                            &inputs_.mcp_description}) {
    subscriptions_.push_back(
        cx.subscribe<input::Edited>(**field, [](Velmoran& v, const auto&, const input::Edited&, RootCx& c) {
          SettingsPane& s = settings_pane_of(v);
          if (s.mcp_.form && s.mcp_.form->error) {
            s.mcp_.form->error.reset();
            c.notify();
          }
        }));
    subscriptions_.push_back(
        cx.subscribe<input::SubmitEvent>(**field, [](Velmoran& v, const auto&, const input::SubmitEvent&, RootCx& c) {
          settings_pane_of(v).save_mcp_form(shared_of(v), c);
        }));
  }
  // A second Edited listener on the target, beside the one from the loop above that clears the
  // message.
  subscriptions_.push_back(cx.subscribe<input::Edited>(
      *inputs_.mcp_target,
      [](Velmoran& v, const auto&, const input::Edited&, RootCx& c) { settings_pane_of(v).follow_mcp_target(c); }));
  subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
      *inputs_.title_test, [](Velmoran& v, const auto&, const input::SubmitEvent&, RootCx& c) {
        settings_pane_of(v).run_title_test(shared_of(v), c);
      }));
  subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
      *inputs_.login_answer,
      [hooks](Velmoran& v, const auto&, const input::SubmitEvent&, RootCx& c) { hooks.answer_login(v, c); }));
}

// window may be null: the tab then opens and no field takes the keys. The proxy and MCP tabs start
// a fresh request at each opening; the other tabs request nothing here.
void SettingsPane::open_tab(SharedState& shared, std::uint8_t tab, ui::Window* window, RootCx& cx) {
  shared.close_menu(cx);
  shared.modal = Modal::Settings;
  tab_ = tab;
  keep_settings_host_known(shared);
  if (tab == static_cast<std::uint8_t>(SettingsTab::Proxy)) {
    request_proxy_status(shared, cx);
    if (window) cx.app().read(*inputs_.proxy_key).focus_handle().focus(*window);
  } else if (tab == static_cast<std::uint8_t>(SettingsTab::McpServers)) {
    reload_mcp_servers(shared, cx);
  }
  cx.notify();
}

void SettingsPane::fill_inputs(const services::Config& settings, ui::App& app) {
  set_input_text(app, inputs_.ui_font, settings.fonts.ui);
  set_input_text(app, inputs_.prose_font, settings.fonts.prose);
  set_input_text(app, inputs_.code_font, settings.fonts.code);
  set_input_text(app, inputs_.title_prompt, settings.title.prompt);
}

void SettingsPane::open_host_form(SharedState& shared, std::optional<std::string> name, RootCx& cx) {
  shared.close_menu(cx);
  HostForm form;
  // Copied before the next line moves name into editing; in the other order this would read a
  // moved-from string. Without a name, editing is empty and the form is for a new host.
  if (name) form.name = *name;
  form.editing = std::move(name);
  host_form_ = std::move(form);
  cx.notify();
}

void SettingsPane::close_page(SharedState& shared, RootCx& cx) {
  cancel_mcp_sign_in(shared, cx);
  host_form_.reset();
  cancel_mcp_form(cx);
}

void SettingsPane::toggle_title_test(ui::Window* window, RootCx& cx) {
  title_preview_.open = !title_preview_.open;
  if (title_preview_.open && window) cx.app().read(*inputs_.title_test).focus_handle().focus(*window);
  cx.notify();
}

void SettingsPane::run_title_test(SharedState& shared, RootCx& cx) {
  // One preview at a time: Enter pressed again while an answer is awaited does nothing. Blank text
  // is turned away next, before the host is looked up, so it neither sends anything nor wipes the
  // last result.
  if (title_preview_.pending) return;
  const std::string text = input_text(cx.app(), inputs_.title_test);
  if (text::trim(text).empty()) return;
  if (const HostEntry* local = shared.find_host(services::kLocalHost); !local || !local->connected()) {
    // The earlier title goes as the error comes, so the page can't show a result beside the reason
    // this run failed.
    title_preview_.title.reset();
    title_preview_.error = std::string(services::kLocalHost) + " is offline";
    cx.notify();
    return;
  }
  request_title_preview(shared, text, cx);
}

void SettingsPane::save_proxy_form(SharedState& shared, RootCx& cx) {
  ui::App& app = cx.app();
  // White space around a pasted address or key is cut. A blank key field is sent as an empty
  // string, not left out of the request.
  send_proxy_settings(shared, std::string(text::trim(input_text(app, inputs_.proxy_address))),
                      std::string(text::trim(input_text(app, inputs_.proxy_key))),
                      std::string(text::trim(input_text(app, inputs_.proxy_management_key))), cx);
}

// Removal is a save of three empty strings, the same call save_proxy_form makes when its fields
// are all blank.
void SettingsPane::remove_proxy(SharedState& shared, RootCx& cx) { send_proxy_settings(shared, "", "", "", cx); }

void SettingsPane::fill_proxy_inputs(const protocol::Proxy& proxy, RootCx& cx) {
  ui::App& app = cx.app();
  // A record without an address leaves whatever the address field holds.
  if (!proxy.url.empty()) set_input_text(app, inputs_.proxy_address, proxy.url);
  // Keys never come back from the host: the fields only say one is kept.
  set_input_text(app, inputs_.proxy_key, "");
  set_input_text(app, inputs_.proxy_management_key, "");
  set_input_hint(app, inputs_.proxy_key, proxy.key ? kSavedKeyHint : kProxyKeyHint);
  set_input_hint(app, inputs_.proxy_management_key, proxy.management_key ? kSavedKeyHint : kManagementKeyHint);
}

}  // namespace velmoran::desktop::app
