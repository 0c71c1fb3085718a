// The Settings pages that show one host's own settings: its model proxy,
// and the title preview that "local" generates.

#include "desktop/settings/settings_pane.hpp"

#include "base/text.hpp"

namespace velmoran::desktop::settings {

using shell::HostEntry;
using shell::Modal;
using shell::Msg;
using shell::SettingsTab;
using shell::SharedState;
using shell::TitlePreview;
using shell::host_error_text;

namespace {

constexpr std::string_view kDefaultProxyAddress = "http://127.0.0.1:8317";

}  // namespace

// An unknown name counts as offline, just like a known host without a connection. Both leave a
// toast, so callers can return without a message of their own.
bool settings_host_online(SharedState& shared, const std::string& name, SettingsCx& cx) {
  const HostEntry* host = shared.find_host(name);
  if (host && host->connected()) return true;
  shared.push_toast(name + " is offline", std::nullopt, cx);
  return false;
}

// Checks the connection before it takes a request id, so an empty result means that nothing was
// sent, make was not called and the user has seen the toast. Otherwise the returned id is the one
// inside the message, to be compared with reply_to later.
std::optional<std::uint64_t> send_to_settings_host(SharedState& shared, const std::string& name,
                                                   const std::function<protocol::ClientMessage(std::uint64_t)>& make,
                                                   SettingsCx& cx) {
  if (!settings_host_online(shared, name, cx)) return std::nullopt;
  const std::uint64_t id = shared.next_request_id();
  shared.send_to_host(name, make(id));
  return id;
}

// Picking the host already shown just closes the menu. A different one drops the old host's MCP
// data and asks for its proxy at once, whichever tab is showing. The MCP list is fetched here if
// that page is visible; otherwise select_settings_tab fetches it when the page is opened.
void SettingsPane::select_settings_host(SharedState& shared, std::string name, SettingsCx& cx) {
  shared.close_menu(cx);
  if (name != settings_host_) {
    settings_host_ = std::move(name);
    mcp_.clear();
    proxy_.request_proxy_status(shared, settings_host_, cx);
    if (shared.modal == Modal::Settings && tab_ == static_cast<std::uint8_t>(SettingsTab::McpServers)) {
      mcp_.reload_servers(shared, settings_host_, cx);
      refocus_mcp_page(cx);
    }
  }
  cx.notify();
}

// Falls back to the local host when the chosen one is no longer in the list. The MCP page is
// cleared with it, because its contents belonged to the host that went away. Nothing is requested
// here: callers do that afterwards.
void SettingsPane::keep_settings_host_known(SharedState& shared) {
  if (shared.find_host(settings_host_)) return;
  settings_host_ = services::kLocalHost;
  mcp_.clear();
}

// The host is settled first, since the status request goes to whatever settings_host_ names.
void SettingsPane::open_proxy_page(SharedState& shared, ui::Window* window, SettingsCx& cx) {
  keep_settings_host_known(shared);
  proxy_.request_proxy_status(shared, settings_host_, cx);
  if (window) cx.app().read(*proxy_.inputs().key).focus_handle().focus(*window);
}

// Puts the form back to its loading state and asks the host again. Replacing waiting makes
// take_reply ignore an answer to an earlier request. An offline host gets no request and no toast:
// the empty state is what render_form turns into "is offline".
void ProxyTab::request_proxy_status(SharedState& shared, const std::string& name, SettingsCx& cx) {
  page_.proxy = std::monostate{};
  page_.saving = false;
  page_.waiting.reset();
  if (const HostEntry* host = shared.find_host(name); host && host->connected()) {
    const std::uint64_t id = shared.next_request_id();
    shared.send_to_host(host->name, protocol::request::ListProxy{id, 0, 0, 1});
    page_.waiting = id;
  }
  // A key typed for one host must not stay in the field and be sent to the next.
  for (const auto* field : {&inputs_.key, &inputs_.management_key}) {
    (void)cx.app().update(**field, [](input::TextInput& t, ui::Context<input::TextInput>& c) {
      t.set_text_if_different("", nullptr, c);
    });
  }
  cx.notify();
}

// The callback moves the three texts out of the parameters, so it may run just once;
// send_to_settings_host calls it at most once. When the host is offline the form's state stays as
// it was.
void ProxyTab::send_proxy_settings(SharedState& shared, const std::string& host, std::string url, std::string key,
                                   std::string management_key, SettingsCx& cx) {
  auto id = send_to_settings_host(
      shared, host,
      [&](std::uint64_t id) {
        return protocol::request::SetProxy{id, std::move(url), std::move(key), std::move(management_key)};
      },
      cx);
  if (!id) return;
  page_.saving = true;
  page_.waiting = id;
  cx.notify();
}

// Accepts the one reply the form waits for and returns false for others, including when nothing is
// awaited, so the caller can offer the reply elsewhere. A failure is stored as text in
// page_.proxy, which render_form shows in place of a status.
bool ProxyTab::take_reply(SharedState& shared, const std::string& host, std::uint64_t reply_to,
                          std::expected<const protocol::Proxy*, std::string_view> result, SettingsCx& cx) {
  if (page_.waiting != reply_to) return false;
  page_.waiting.reset();
  page_.saving = false;
  if (!result) {
    page_.proxy = host_error_text(result.error());
  } else {
    const protocol::Proxy& proxy = **result;
    // The host's models follow its proxy.
    shared.send_to_host(host, protocol::request::ListModels{shared.next_request_id()});
    // An empty url puts the default address in the field, while page_.proxy keeps the empty url,
    // so the form still counts as not set up and offers no Remove. This must come before
    // fill_inputs, which reads page_.address.
    page_.address = proxy.url.empty() ? std::string(kDefaultProxyAddress) : proxy.url;
    fill_inputs(proxy, cx);
    page_.proxy = proxy;
  }
  cx.notify();
  return true;
}

// Runs for a connect and for a drop. The proxy request suits both: on a drop it just resets the
// form to its offline state.
void SettingsPane::on_settings_host_status(SharedState& shared, const std::string& host, bool proxy_page_shown,
                                           SettingsCx& cx) {
  const HostEntry* entry = shared.find_host(host);
  const bool connected = entry && entry->connected();
  if (host == settings_host_) {
    if (proxy_page_shown) proxy_.request_proxy_status(shared, settings_host_, cx);
    if (!connected) mcp_.settings_host_dropped();
    else if (shared.modal == Modal::Settings && tab_ == static_cast<std::uint8_t>(SettingsTab::McpServers))
      mcp_.reload_servers(shared, settings_host_, cx);
  }
  if (!connected) mcp_.host_dropped(host);
  if (host == services::kLocalHost && !connected) titles_.local_dropped();
}

// No answer will come over the lost connection, so the pending mark is removed; left in place, it
// would block further tests. An answer with the old id is then turned away by take_reply.
void TitleTab::local_dropped() {
  if (!preview_.pending) return;
  preview_.pending.reset();
  preview_.error = "The connection to the host dropped";
}

// One test runs at a time, and blank text is ignored. The old title and error go away now, so the
// page shows no stale result while the new one is on its way.
void TitleTab::request_preview(SharedState& shared, std::string_view text, SettingsCx& cx) {
  if (preview_.pending) return;
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return;
  const std::uint64_t id = shared.next_request_id();
  preview_.pending = TitlePreview::Pending{id, shared.now_ms()};
  preview_.title.reset();
  preview_.error.reset();
  shared.send_to_host(std::string(services::kLocalHost),
                      protocol::request::GenerateTitle{id, shared.settings.title, std::string(trimmed)});
  cx.notify();
}

bool TitleTab::take_reply(std::uint64_t reply_to,
                          std::expected<protocol::ServerMessage::Title, std::string_view> result, SettingsCx& cx) {
  if (!preview_.pending || preview_.pending->id != reply_to) return false;
  preview_.pending.reset();
  if (result) preview_.title = std::move(*result);
  else preview_.error = host_error_text(result.error());
  cx.notify();
  return true;
}

void SettingsPane::on_proxy(SharedState& shared, const std::string& host, const Msg::Proxy& m, SettingsCx& cx) {
  if (host == settings_host_) proxy_.take_reply(shared, host, m.reply_to, &m.proxy, cx);
}

void SettingsPane::on_title(const std::string& host, Msg::Title& m, SettingsCx& cx) {
  if (host == services::kLocalHost) titles_.take_reply(m.reply_to, std::move(m), cx);
}

void SettingsPane::on_mcp_servers(SharedState& shared, const std::string& host, Msg::McpServers list, SettingsCx& cx) {
  mcp_.on_servers(shared, settings_host_, host, std::move(list), cx);
}

void SettingsPane::on_mcp_status(const std::string& host, Msg::McpStatus& m) { mcp_.on_status(settings_host_, host, m); }

void SettingsPane::on_login_step(const std::string& host, std::uint64_t login, protocol::LoginStep step, SettingsCx& cx) {
  if (mcp_.on_login_step(host, login, std::move(step), cx)) refocus_mcp_page(cx);
}

// Returns true when the dismissal was used up by closing the server form. The order of the
// conditions matters: cancel_mcp_form changes state, so it runs last, once the MCP page is known
// to be showing.
bool SettingsPane::close_server_form_on_dismiss(ui::Window* window, SettingsCx& cx) {
  if (shared_->modal != Modal::Settings || tab_ != static_cast<std::uint8_t>(SettingsTab::McpServers) ||
      !mcp_.cancel_mcp_form(cx)) {
    return false;
  }
  shared_->close_menu(cx);
  // Settings stays open: the keys go to the window, not to a composer behind it.
  if (window) home_.focus(*window);
  return true;
}

void SettingsPane::refocus_mcp_page(SettingsCx& cx) const {
  if (shared_->modal != shell::Modal::Settings || tab_ != static_cast<std::uint8_t>(shell::SettingsTab::McpServers)) return;
  // The target is chosen now, from the page's present state, and copied into the deferred
  // callbacks, which then need nothing from this object.
  const ui::FocusHandle target = tab_focus(cx.app());
  for (const ui::WindowHandle handle : cx.app().windows()) {
    if (ui::Window* w = cx.app().window(handle)) w->defer([target](ui::Window& later, ui::App&) { target.focus(later); });
  }
}

// Offers the reply to the title test, then the proxy form, then the MCP page, and stops at the
// first that recognises its id. The result tells the caller whether the reply belonged to
// Settings.
bool SettingsPane::take_reply(SharedState& shared, const std::string& host, std::uint64_t reply_to,
                              std::optional<std::string_view> failure, SettingsCx& cx) {
  // An ok never answers the title test or the proxy form: their answers are messages of their own.
  if (failure) {
    // Holds just the error, so the same value converts to the two different result types that the
    // tabs expect.
    const auto failed = std::unexpected(*failure);
    if (host == services::kLocalHost && titles_.take_reply(reply_to, failed, cx)) return true;
    if (host == settings_host_ && proxy_.take_reply(shared, host, reply_to, failed, cx)) return true;
  }
  const McpTab::Reply taken = mcp_.take_reply(shared, settings_host_, host, reply_to, failure, cx);
  if (taken == McpTab::Reply::refocus) refocus_mcp_page(cx);
  return taken != McpTab::Reply::not_ours;
}

}  // namespace velmoran::desktop::settings
