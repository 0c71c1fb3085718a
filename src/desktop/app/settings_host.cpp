// The Settings pages that show one host's own settings: its model proxy,
// and the title preview that "local" generates.

#include "desktop/app/host_routes.hpp"
#include "desktop/app/velmoran.hpp"

#include "base/text.hpp"

namespace velmoran::desktop::app {
namespace {

constexpr std::string_view kDefaultProxyAddress = "http://127.0.0.1:8317";
constexpr std::string_view kSavedKey = "Saved. Type another to replace it";

}  // namespace

std::string host_error_text(std::string_view message) {
  if (message.starts_with("bad request: unknown variant")) return "This host's service is too old for this; update it";
  return std::string(message);
}

std::optional<std::uint64_t> Velmoran::send_to_settings_host(
    const std::function<protocol::ClientMessage(std::uint64_t)>& make, ui::Context<Velmoran>& cx) {
  const HostEntry* host = find_host(settings_host_);
  if (!host || !host->connected()) {
    push_toast(settings_host_ + " is offline", std::nullopt, cx);
    return std::nullopt;
  }
  const std::uint64_t id = next_request_id();
  send_to_host(host->name, make(id));
  return id;
}

void Velmoran::select_settings_host(std::string name, ui::Context<Velmoran>& cx) {
  close_menu(cx);
  if (name != settings_host_) {
    settings_host_ = std::move(name);
    mcp_ = {};
    request_proxy_status(cx);
    if (shared_.modal == Modal::Settings && settings_tab_ == static_cast<std::uint8_t>(SettingsTab::McpServers)) {
      request_mcp_servers(cx);
    }
  }
  cx.notify();
}

void Velmoran::show_proxy_settings(std::string host, ui::Window* window, ui::Context<Velmoran>& cx) {
  select_settings_host(std::move(host), cx);
  settings_tab_ = static_cast<std::uint8_t>(SettingsTab::Proxy);
  open_settings(window, cx);
}

void Velmoran::request_proxy_status(ui::Context<Velmoran>& cx) {
  proxy_page_.proxy = std::monostate{};
  proxy_page_.saving = false;
  proxy_page_.waiting.reset();
  if (const HostEntry* host = find_host(settings_host_); host && host->connected()) {
    const std::uint64_t id = next_request_id();
    send_to_host(host->name, protocol::request::ListProxy{id, 0, 0, 1});
    proxy_page_.waiting = id;
  }
  for (const auto* field : {&inputs_.proxy_key, &inputs_.proxy_management_key}) {
    (void)cx.app().update(**field, [](input::TextInput& t, ui::Context<input::TextInput>& c) {
      t.set_text_if_different("", nullptr, c);
    });
  }
  cx.notify();
}

void Velmoran::send_proxy_settings(std::string url, std::string key, std::string management_key,
                                   ui::Context<Velmoran>& cx) {
  auto id = send_to_settings_host([&](std::uint64_t id) {
    return protocol::request::SetProxy{id, std::move(url), std::move(key), std::move(management_key)};
  }, cx);
  if (!id) return;
  proxy_page_.saving = true;
  proxy_page_.waiting = id;
  cx.notify();
}

bool Velmoran::proxy_settings_reply(std::uint64_t reply_to, std::expected<const protocol::Proxy*, std::string_view> result,
                                    ui::Context<Velmoran>& cx) {
  if (proxy_page_.waiting != reply_to) return false;
  proxy_page_.waiting.reset();
  proxy_page_.saving = false;
  if (!result) {
    proxy_page_.proxy = host_error_text(result.error());
  } else {
    const protocol::Proxy& proxy = **result;
    // The host's models follow its proxy.
    send_to_host(settings_host_, protocol::request::ListModels{next_request_id()});
    proxy_page_.address = proxy.url.empty() ? std::string(kDefaultProxyAddress) : proxy.url;
    fill_proxy_inputs(proxy, cx);
    proxy_page_.key_placeholder = proxy.key ? kSavedKey : "One of the proxy's api-keys";
    proxy_page_.management_key_placeholder =
        proxy.management_key ? kSavedKey : "Optional: its management secret-key, for Usage";
    proxy_page_.proxy = proxy;
  }
  cx.notify();
  return true;
}

void Velmoran::on_settings_host_status(const std::string& host, ui::Context<Velmoran>& cx) {
  const HostEntry* entry = find_host(host);
  if (host == settings_host_) {
    request_proxy_status(cx);
    if (entry && entry->connected()) {
      if (shared_.modal == Modal::Settings && settings_tab_ == static_cast<std::uint8_t>(SettingsTab::McpServers)) {
        mcp_.statuses.clear();
        request_mcp_servers(cx);
      }
    } else {
      // Nothing in flight there answers any more.
      mcp_.statuses.clear();
      mcp_.changes.clear();
      mcp_.list_wait.reset();
      if (mcp_.form && mcp_.form->request) {
        mcp_.form->request.reset();
        mcp_.form->saving.reset();
        mcp_.form->error = "The connection to the host dropped";
      }
    }
  }
  if (mcp_.sign_in && mcp_.sign_in->host == host && !(entry && entry->connected())) {
    mcp_.sign_in->error = "The connection to the host dropped";
  }
  // A lost "local" never answers the preview it was asked for.
  if (host == services::kLocalHost && title_preview_.pending && !(entry && entry->connected())) {
    title_preview_.pending.reset();
    title_preview_.error = "The connection to the host dropped";
  }
}

void Velmoran::request_title_preview(std::string_view text, ui::Context<Velmoran>& cx) {
  if (title_preview_.pending) return;
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return;
  const std::uint64_t id = next_request_id();
  title_preview_.pending = TitlePreview::Pending{id, now_ms()};
  title_preview_.title.reset();
  title_preview_.error.reset();
  send_to_host(std::string(services::kLocalHost),
               protocol::request::GenerateTitle{id, shared_.settings.title, std::string(trimmed)});
  cx.notify();
}

bool Velmoran::title_preview_reply(std::uint64_t reply_to,
                                   std::expected<protocol::ServerMessage::Title, std::string_view> result,
                                   ui::Context<Velmoran>& cx) {
  if (!title_preview_.pending || title_preview_.pending->id != reply_to) return false;
  title_preview_.pending.reset();
  if (result) title_preview_.title = std::move(*result);
  else title_preview_.error = host_error_text(result.error());
  cx.notify();
  return true;
}

void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::Proxy& m, RootCx& cx) {
  if (host == v.settings_host_) v.proxy_settings_reply(m.reply_to, &m.proxy, cx);
}

void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::Title& m, RootCx& cx) {
  if (host == services::kLocalHost) v.title_preview_reply(m.reply_to, std::move(m), cx);
}

void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::McpServers& m, RootCx& cx) {
  v.on_mcp_servers(host, std::move(m), cx);
}

void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::McpStatus& m, RootCx&) {
  if (host == v.settings_host_) v.on_mcp_status(m.reply_to, std::move(m.status));
}

void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::LoginStep& m, RootCx& cx) {
  v.on_login_step(host, m.login, std::move(m.step), cx);
}

}  // namespace velmoran::desktop::app
