#include "agent/proxy/settings.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/json.hpp"
#include "base/json_indent.hpp"
#include "base/text.hpp"

namespace velmoran::agent::proxy {

namespace {

Error json_parse_failed(const std::filesystem::path& path, std::uint32_t line, std::uint32_t column) {
  return Error(path.string() + ": not read (line " + std::to_string(line) + ", column " +
               std::to_string(column) + ")");
}

}  // namespace

Result<ProxySettings> load_proxy_settings(const Directories& dirs) {
  const auto path = settings::proxy_file_path(dirs);
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return ProxySettings{};
  auto doc = json::Document::parse(std::move(**text));
  if (!doc) return std::unexpected(json_parse_failed(path, doc.error().line, doc.error().column));
  json::View root = doc->root();
  if (!root.is_object()) return std::unexpected(json_parse_failed(path, root.line(), root.column() + 1));
  ProxySettings out;
  bool seen[3] = {false, false, false};
  for (json::View m : root) {
    int slot = m.key() == "url" ? 0 : m.key() == "api_key" ? 1 : (m.key() == "management_key" || m.key() == "key") ? 2 : -1;
    if (slot < 0) continue;
    if (seen[slot] || !m.is_string()) return std::unexpected(json_parse_failed(path, m.line(), m.column() + 1));
    seen[slot] = true;
    std::string& field = slot == 0 ? out.url : slot == 1 ? out.api_key : out.management_key;
    field = std::string(m.text());
  }
  return out;
}

Result<ProxySettings> load_owner_only_proxy_settings(const Directories& dirs) {
  const auto path = settings::proxy_file_path(dirs);
  // It holds the proxy's keys: a copy others may read becomes the owner's.
  auto made_private = fs::make_owner_only(path);
  if (!made_private) return std::unexpected(std::move(made_private.error()));
  if (*made_private) {
    log::warn("velmoran_agent::proxy", path.string() + " was readable by others: it is the owner's alone now");
  }
  return load_proxy_settings(dirs);
}

std::string proxy_settings_text(const ProxySettings& proxy) {
  boost::json::object o;
  o["url"] = proxy.url;
  if (!proxy.api_key.empty()) o["api_key"] = proxy.api_key;
  if (!proxy.management_key.empty()) o["management_key"] = proxy.management_key;
  return json::write_indented(boost::json::value(std::move(o)));
}

Result<void> save_proxy_settings(const ProxySettings& proxy, const Directories& dirs) {
  const auto path = settings::proxy_file_path(dirs);
  if (proxy == ProxySettings{}) return fs::remove_file(path);
  return fs::write_file_atomically(path, proxy_settings_text(proxy), fs::kPrivate);
}

Result<void> apply_proxy_update(ProxySettings& settings, std::string_view url, std::string_view key,
                                std::string_view management_key) {
  url = text::trim(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) {
    settings = ProxySettings{};
    return {};
  }
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return fail("The address starts with http:// or https://");
  }
  // A new address never inherits the keys of the old one.
  const bool same = url == settings.url;
  std::string api_key(text::trim(key));
  if (api_key.empty() && same) api_key = settings.api_key;
  if (api_key.empty()) return fail("The proxy's API key is needed");
  std::string manager(text::trim(management_key));
  if (manager.empty() && same) manager = settings.management_key;
  settings = ProxySettings{std::string(url), std::move(api_key), std::move(manager)};
  return {};
}

Result<void> set_proxy_settings(const Directories& dirs, std::string_view url, std::string_view key,
                                std::string_view management_key) {
  auto guard = settings::config_write_lock();
  auto loaded = load_proxy_settings(dirs);
  ProxySettings next = loaded ? *loaded : ProxySettings{};
  if (auto applied = apply_proxy_update(next, url, key, management_key); !applied) return applied;
  if (loaded && next == *loaded) return {};
  return save_proxy_settings(next, dirs);
}

}  // namespace velmoran::agent::proxy
