// The Settings modal's own state: opening a tab, the page's text inputs,
// the theme list, the title test and the proxy form's two actions.

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "desktop/app/composer_state.hpp"
#include "desktop/app/presets.hpp"
#include "desktop/app/settings_blocks.hpp"
#include "desktop/app/transcript.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::app {
namespace {

constexpr std::string_view kProxyKeyHint = "One of the proxy's api-keys";
constexpr std::string_view kManagementKeyHint = "Optional: its management secret-key, for Usage";
constexpr std::string_view kSavedKeyHint = "Saved. Type another to replace it";

}  // namespace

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
    if (t.placeholder() != hint) t.set_placeholder(std::string(hint), c);
  });
}


std::string title_test_line(const protocol::ServerMessage::Title& title) {
  const std::string cost = title.cost < 0.01 ? fmt::format("${:.4f}", title.cost) : format_cost(title.cost);
  return fmt::format("{} · {} in · {} out · {} · {}", model_chip_label(title.model), format_count(title.input),
                     format_count(title.output), cost, format_duration(title.duration_ms));
}

std::vector<std::string> theme_names(const std::filesystem::path& config_dir) {
  std::vector<std::string> names;
  for (const auto& builtin : widgets::builtin_themes()) names.emplace_back(builtin.name);
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(config_dir / "theme", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().native();
    const auto dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string stem = file.substr(0, dot);
    if (file.substr(dot + 1) != "toml" || !text::is_valid_utf8(stem) || stem == "default.example") continue;
    if (std::ranges::find(names, stem) != names.end()) continue;
    found.push_back(stem);
  }
  std::ranges::sort(found);
  names.insert(names.end(), found.begin(), found.end());
  return names;
}

bool is_web_address(std::string_view url) {
  for (const std::string_view scheme : {"https://", "http://"}) {
    if (url.size() > scheme.size() && text::ascii_iequals(url.substr(0, scheme.size()), scheme)) {
      // A host must follow: not a path, a query or white space.
      const char first = url[scheme.size()];
      return first != '/' && first != '?' && first != '#' && text::leading_white_space(url.substr(scheme.size())) == 0;
    }
  }
  return false;
}

void Velmoran::make_settings_inputs(ui::Context<Velmoran>& cx) {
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
    settings_subscriptions_.push_back(cx.subscribe<input::Edited>(
        **field, [](Velmoran& v, const auto&, const input::Edited&, ui::Context<Velmoran>& c) {
          if (v.host_form_ && v.host_form_->message) {
            v.host_form_->message.reset();
            c.notify();
          }
        }));
    settings_subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
        **field, [](Velmoran& v, const auto&, const input::SubmitEvent&, ui::Context<Velmoran>& c) {
          v.save_open_host_form(nullptr, c);
        }));
  }
  // The four free-text settings save 300 ms after the last edit of any of them.
  for (const auto* watched : {&inputs_.ui_font, &inputs_.prose_font, &inputs_.code_font, &inputs_.title_prompt}) {
    settings_subscriptions_.push_back(cx.subscribe<input::Edited>(
        **watched, [](Velmoran& v, const auto&, const input::Edited&, ui::Context<Velmoran>& c) {
          ui::App& a = c.app();
          v.schedule_text_fields_save({input_text(a, v.inputs_.ui_font), input_text(a, v.inputs_.prose_font),
                                       input_text(a, v.inputs_.code_font), input_text(a, v.inputs_.title_prompt)},
                                      c);
        }));
  }
  for (const auto* field : {&inputs_.proxy_address, &inputs_.proxy_key, &inputs_.proxy_management_key}) {
    settings_subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
        **field, [](Velmoran& v, const auto&, const input::SubmitEvent&, ui::Context<Velmoran>& c) {
          v.save_proxy_form(c);
        }));
  }
  // The server form: typing clears its message, a submit saves it.
  for (const auto* field : {&inputs_.mcp_name, &inputs_.mcp_target, &inputs_.mcp_pairs, &inputs_.mcp_client,
                            &inputs_.mcp_description}) {
    settings_subscriptions_.push_back(cx.subscribe<input::Edited>(
        **field, [](Velmoran& v, const auto&, const input::Edited&, ui::Context<Velmoran>& c) {
          if (v.mcp_.form && v.mcp_.form->error) {
            v.mcp_.form->error.reset();
            c.notify();
          }
        }));
    settings_subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
        **field, [](Velmoran& v, const auto&, const input::SubmitEvent&, ui::Context<Velmoran>& c) {
          v.save_mcp_form(c);
        }));
  }
  settings_subscriptions_.push_back(cx.subscribe<input::Edited>(
      *inputs_.mcp_target,
      [](Velmoran& v, const auto&, const input::Edited&, ui::Context<Velmoran>& c) { v.follow_mcp_target(c); }));
  settings_subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
      *inputs_.title_test,
      [](Velmoran& v, const auto&, const input::SubmitEvent&, ui::Context<Velmoran>& c) { v.run_title_test(c); }));
  settings_subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
      *inputs_.login_answer,
      [](Velmoran& v, const auto&, const input::SubmitEvent&, ui::Context<Velmoran>& c) { v.answer_login(nullptr, c); }));
}

void Velmoran::open_settings_tab(std::uint8_t tab, ui::Window* window, ui::Context<Velmoran>& cx) {
  close_menu(cx);
  shared_.modal = Modal::Settings;
  settings_tab_ = tab;
  if (!find_host(settings_host_)) {
    settings_host_ = services::kLocalHost;
    mcp_ = {};
  }
  if (tab == static_cast<std::uint8_t>(SettingsTab::Proxy)) {
    request_proxy_status(cx);
    if (window) cx.app().read(*inputs_.proxy_key).focus_handle().focus(*window);
  } else if (tab == static_cast<std::uint8_t>(SettingsTab::Forge)) {
    refresh_forge_account();
    fetch_pictures(cx);
  } else if (tab == static_cast<std::uint8_t>(SettingsTab::McpServers)) {
    mcp_.statuses.clear();
    request_mcp_servers(cx);
  }
  cx.notify();
}

void Velmoran::open_settings(ui::Window* window, ui::Context<Velmoran>& cx) {
  ui::App& app = cx.app();
  set_input_text(app, inputs_.ui_font, shared_.settings.fonts.ui);
  set_input_text(app, inputs_.prose_font, shared_.settings.fonts.prose);
  set_input_text(app, inputs_.code_font, shared_.settings.fonts.code);
  set_input_text(app, inputs_.title_prompt, shared_.settings.title.prompt);
  open_settings_tab(settings_tab_, window, cx);
}

void Velmoran::toggle_title_test(ui::Window* window, ui::Context<Velmoran>& cx) {
  title_preview_.open = !title_preview_.open;
  if (title_preview_.open && window) cx.app().read(*inputs_.title_test).focus_handle().focus(*window);
  cx.notify();
}

void Velmoran::run_title_test(ui::Context<Velmoran>& cx) {
  if (title_preview_.pending) return;
  const std::string text = input_text(cx.app(), inputs_.title_test);
  if (text::trim(text).empty()) return;
  if (const HostEntry* local = find_host(services::kLocalHost); !local || !local->connected()) {
    title_preview_.title.reset();
    title_preview_.error = std::string(services::kLocalHost) + " is offline";
    cx.notify();
    return;
  }
  request_title_preview(text, cx);
}

void Velmoran::save_proxy_form(ui::Context<Velmoran>& cx) {
  ui::App& app = cx.app();
  send_proxy_settings(std::string(text::trim(input_text(app, inputs_.proxy_address))),
                      std::string(text::trim(input_text(app, inputs_.proxy_key))),
                      std::string(text::trim(input_text(app, inputs_.proxy_management_key))), cx);
}

void Velmoran::remove_proxy(ui::Context<Velmoran>& cx) { send_proxy_settings("", "", "", cx); }

void Velmoran::fill_proxy_inputs(const protocol::Proxy& proxy, ui::Context<Velmoran>& cx) {
  ui::App& app = cx.app();
  if (!proxy.url.empty()) set_input_text(app, inputs_.proxy_address, proxy.url);
  // Keys never come back from the host: the fields only say one is kept.
  set_input_text(app, inputs_.proxy_key, "");
  set_input_text(app, inputs_.proxy_management_key, "");
  set_input_hint(app, inputs_.proxy_key, proxy.key ? kSavedKeyHint : kProxyKeyHint);
  set_input_hint(app, inputs_.proxy_management_key, proxy.management_key ? kSavedKeyHint : kManagementKeyHint);
}

}  // namespace velmoran::desktop::app
