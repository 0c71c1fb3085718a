// The Settings pages that show one host's own settings: its model proxy,
// and the title preview that "local" generates.

#include "desktop/app/settings_pane.hpp"

#include "base/text.hpp"

namespace velmoran::desktop::app {
namespace {

// Keeps the Settings pages in step with one chosen host, settings_host_, through requests that are
// answered later. A request draws an id from shared and stores it in the page's state; a reply is
// taken only when its host and id match, so late answers to an earlier choice fall away. Data
// arrives through on_proxy, on_title and on_mcp_status, while plain acknowledgements and failures
// come in through take_reply. The title preview goes to kLocalHost, whichever host is chosen.
constexpr std::string_view kDefaultProxyAddress = "http://127.0.0.1:8317";
constexpr std::string_view kSavedKey = "Saved. Type another to replace it";

}  // namespace

// Matches by prefix, so whatever variant name follows does not matter. Other messages pass through
// unchanged.
std::string host_error_text(std::string_view message) {
  if (message.starts_with("bad request: unknown variant")) return "This host's service is too old for this; update it";
  return std::string(message);
}

// Returns the id to wait for, or nothing after an offline toast. make runs at most once, and only
// when the host is connected, which lets a caller move its strings into the message.
std::optional<std::uint64_t> SettingsPane::send_to_settings_host(
    SharedState& shared, const std::function<protocol::ClientMessage(std::uint64_t)>& make, RootCx& cx) {
  const HostEntry* host = shared.find_host(settings_host_);
  if (!host || !host->connected()) {
    shared.push_toast(settings_host_ + " is offline", std::nullopt, cx);
    return std::nullopt;
  }
  const std::uint64_t id = shared.next_request_id();
  shared.send_to_host(host->name, make(id));
  return id;
}

void SettingsPane::select_settings_host(SharedState& shared, std::string name, RootCx& cx) {
  shared.close_menu(cx);
  // Choosing the same host again keeps its loaded MCP state, and with it a form that is open.
  if (name != settings_host_) {
    settings_host_ = std::move(name);
    mcp_ = {};
    request_proxy_status(shared, cx);
    if (shared.modal == Modal::Settings && tab_ == static_cast<std::uint8_t>(SettingsTab::McpServers)) {
      request_mcp_servers(shared, cx);
    }
  }
  cx.notify();
}

// Falls back to the local host when the chosen one is gone from the list, and drops the MCP state
// that belonged to it.
void SettingsPane::keep_settings_host_known(SharedState& shared) {
  if (shared.find_host(settings_host_)) return;
  settings_host_ = services::kLocalHost;
  mcp_ = {};
}

// Dropping the old id first makes a reply still under way fail the match in proxy_settings_reply.
// For an offline host waiting stays empty. The key fields are emptied too, so a key typed for one
// host is not sent to another.
void SettingsPane::request_proxy_status(SharedState& shared, RootCx& cx) {
  proxy_page_.proxy = std::monostate{};
  proxy_page_.saving = false;
  proxy_page_.waiting.reset();
  if (const HostEntry* host = shared.find_host(settings_host_); host && host->connected()) {
    const std::uint64_t id = shared.next_request_id();
    shared.send_to_host(host->name, protocol::request::ListProxy{id, 0, 0, 1});
    proxy_page_.waiting = id;
  }
  for (const auto* field : {&inputs_.proxy_key, &inputs_.proxy_management_key}) {
    (void)cx.app().update(**field, [](input::TextInput& t, ui::Context<input::TextInput>& c) {
      t.set_text_if_different("", nullptr, c);
    });
  }
  cx.notify();
}

void SettingsPane::send_proxy_settings(SharedState& shared, std::string url, std::string key,
                                       std::string management_key, RootCx& cx) {
  auto id = send_to_settings_host(
      shared,
      [&](std::uint64_t id) {
        return protocol::request::SetProxy{id, std::move(url), std::move(key), std::move(management_key)};
      },
      cx);
  if (!id) return;
  proxy_page_.saving = true;
  proxy_page_.waiting = id;
  cx.notify();
}

bool SettingsPane::proxy_settings_reply(SharedState& shared, std::uint64_t reply_to,
                                        std::expected<const protocol::Proxy*, std::string_view> result, RootCx& cx) {
  // An empty waiting differs from any id, so a reply nobody waits for is refused and take_reply
  // can offer it elsewhere. Status requests and saves are both answered here.
  if (proxy_page_.waiting != reply_to) return false;
  proxy_page_.waiting.reset();
  proxy_page_.saving = false;
  if (!result) {
    proxy_page_.proxy = host_error_text(result.error());
  } else {
    const protocol::Proxy& proxy = **result;
    // The host's models follow its proxy.
    shared.send_to_host(settings_host_, protocol::request::ListModels{shared.next_request_id()});
    // Only the address shown falls back to the default; the record stored below keeps its empty
    // url.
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

void SettingsPane::on_settings_host_status(SharedState& shared, const std::string& host, RootCx& cx) {
  const HostEntry* entry = shared.find_host(host);
  if (host == settings_host_) {
    request_proxy_status(shared, cx);
    if (entry && entry->connected()) {
      if (shared.modal == Modal::Settings && tab_ == static_cast<std::uint8_t>(SettingsTab::McpServers)) {
        mcp_.statuses.clear();
        request_mcp_servers(shared, cx);
      }
    } else {
      // Nothing in flight there answers any more.
      mcp_.statuses.clear();
      mcp_.changes.clear();
      mcp_.list_wait.reset();
      // A form with no request under way is left alone. One that was saving stays open and shows
      // the error.
      if (mcp_.form && mcp_.form->request) {
        mcp_.form->request.reset();
        mcp_.form->saving.reset();
        mcp_.form->error = "The connection to the host dropped";
      }
    }
  }
  // The sign-in records its own host, so it is checked apart from settings_host_.
  if (mcp_.sign_in && mcp_.sign_in->host == host && !(entry && entry->connected())) {
    mcp_.sign_in->error = "The connection to the host dropped";
  }
  // A lost "local" never answers the preview it was asked for.
  if (host == services::kLocalHost && title_preview_.pending && !(entry && entry->connected())) {
    title_preview_.pending.reset();
    title_preview_.error = "The connection to the host dropped";
  }
}

void SettingsPane::request_title_preview(SharedState& shared, std::string_view text, RootCx& cx) {
  // One preview runs at a time. pending is cleared by the matching reply or by the loss of the
  // local connection, and until then further requests are ignored.
  if (title_preview_.pending) return;
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return;
  const std::uint64_t id = shared.next_request_id();
  title_preview_.pending = TitlePreview::Pending{id, shared.now_ms()};
  title_preview_.title.reset();
  title_preview_.error.reset();
  shared.send_to_host(std::string(services::kLocalHost),
                      protocol::request::GenerateTitle{id, shared.settings.title, std::string(trimmed)});
  cx.notify();
}

bool SettingsPane::title_preview_reply(std::uint64_t reply_to,
                                       std::expected<protocol::ServerMessage::Title, std::string_view> result,
                                       RootCx& cx) {
  if (!title_preview_.pending || title_preview_.pending->id != reply_to) return false;
  title_preview_.pending.reset();
  if (result) title_preview_.title = std::move(*result);
  else title_preview_.error = host_error_text(result.error());
  cx.notify();
  return true;
}

void SettingsPane::on_proxy(SharedState& shared, const std::string& host, const Msg::Proxy& m, RootCx& cx) {
  if (host == settings_host_) proxy_settings_reply(shared, m.reply_to, &m.proxy, cx);
}

void SettingsPane::on_title(const std::string& host, Msg::Title& m, RootCx& cx) {
  if (host == services::kLocalHost) title_preview_reply(m.reply_to, std::move(m), cx);
}

void SettingsPane::on_mcp_status(const std::string& host, Msg::McpStatus& m) {
  if (host != settings_host_) return;
  for (auto& [name, held] : mcp_.statuses) {
    // Only an entry still being checked under this very id is filled, so the answer to an older
    // check cannot overwrite a newer one.
    const auto* checking = std::get_if<McpPage::Checking>(&held);
    if (checking && checking->id == m.reply_to) return void(held = std::move(m.status));
  }
}

bool SettingsPane::take_reply(SharedState& shared, const std::string& host, std::uint64_t reply_to,
                              std::optional<std::string_view> failure, RootCx& cx) {
  // An ok never answers the title test or the proxy form: their answers are messages of their own.
  if (failure) {
    // std::unexpected converts to either handler's std::expected, so one value serves both. A
    // handler returns false for an id it does not wait for, and the MCP page is asked last.
    const auto failed = std::unexpected(*failure);
    if (host == services::kLocalHost && title_preview_reply(reply_to, failed, cx)) return true;
    if (host == settings_host_ && proxy_settings_reply(shared, reply_to, failed, cx)) return true;
  }
  return mcp_page_reply(shared, host, reply_to, failure, cx);
}

}  // namespace velmoran::desktop::app
