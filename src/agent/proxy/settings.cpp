#include "agent/proxy/settings.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_indent.hpp"

namespace velmoran::agent::proxy {

namespace {

Error not_read(const std::filesystem::path& path, std::uint32_t line, std::uint32_t column) {
  return Error(path.string() + ": not read (line " + std::to_string(line) + ", column " +
               std::to_string(column) + ")");
}

}  // namespace

Result<Proxy> load_proxy_settings(const Directories& dirs) {
  const auto path = settings::proxy_file_path(dirs);
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return Proxy{};
  auto doc = json::Document::parse(std::move(**text));
  if (!doc) return std::unexpected(not_read(path, doc.error().line, doc.error().column));
  json::View root = doc->root();
  if (!root.is_object()) return std::unexpected(not_read(path, root.line(), root.column() + 1));
  Proxy out;
  bool seen[3] = {false, false, false};
  for (json::View m : root) {
    int slot = m.key() == "url" ? 0 : m.key() == "api_key" ? 1 : (m.key() == "management_key" || m.key() == "key") ? 2 : -1;
    if (slot < 0) continue;
    if (seen[slot] || !m.is_string()) return std::unexpected(not_read(path, m.line(), m.column() + 1));
    seen[slot] = true;
    std::string& field = slot == 0 ? out.url : slot == 1 ? out.api_key : out.management_key;
    field = std::string(m.text());
  }
  return out;
}

std::string proxy_settings_text(const Proxy& proxy) {
  boost::json::object o;
  o["url"] = proxy.url;
  if (!proxy.api_key.empty()) o["api_key"] = proxy.api_key;
  if (!proxy.management_key.empty()) o["management_key"] = proxy.management_key;
  return json::write_indented(boost::json::value(std::move(o)));
}

Result<void> save_proxy_settings(const Proxy& proxy, const Directories& dirs) {
  const auto path = settings::proxy_file_path(dirs);
  if (proxy == Proxy{}) return fs::remove_file(path);
  return fs::write_file_atomically(path, proxy_settings_text(proxy), fs::kPrivate);
}

Result<Proxy> change_proxy_settings(const Directories& dirs,
                                    const std::function<void(Proxy&)>& change) {
  auto guard = settings::config_write_lock();
  auto current = load_proxy_settings(dirs);
  if (!current) {
    return std::unexpected(std::move(current.error()).context("the proxy settings were not changed: mend or remove the file first"));
  }
  Proxy next = *current;
  change(next);
  if (next != *current) {
    if (auto saved = save_proxy_settings(next, dirs); !saved) return std::unexpected(std::move(saved.error()));
  }
  return next;
}

}  // namespace velmoran::agent::proxy
