#include "service/hosts/hosts_file.hpp"

#include <toml++/toml.h>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace velmoran::service::hosts {
namespace {

Result<RemoteHost> read_entry(const std::string& name, const toml::node& value) {
  if (const auto* address = value.as_string()) return RemoteHost{address->get(), std::nullopt};
  const auto* table = value.as_table();
  if (!table) return fail(name + " must be an address or a table");
  const auto* url = table->get("url");
  if (!url) return fail(name + " has no url");
  if (!url->is_string()) return fail(name + ".url must be a string");
  RemoteHost host{url->as_string()->get(), std::nullopt};
  if (const auto* key = table->get("key")) {
    if (!key->is_string()) return fail(name + ".key must be a string");
    if (!key->as_string()->get().empty()) host.key = key->as_string()->get();
  }
  return host;
}

Result<HostTable> parse_hosts(const std::string& text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string message;
    for (char c : e.description()) message += c == '\n' ? std::string(": ") : std::string(1, c);
    return fail(message + " (line " + std::to_string(e.source().begin.line) + ")");
  }
  HostTable out;
  const auto* hosts = document.get("hosts");
  if (!hosts) return out;
  if (!hosts->is_table()) return fail("`hosts` must be a table");
  for (const auto& [key, value] : *hosts->as_table()) {
    std::string name(key.str());
    if (name == kLocalHost) continue;
    auto entry = read_entry(name, value);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.emplace(std::move(name), std::move(*entry));
  }
  return out;
}

}  // namespace

Result<HostTable> load_hosts(const std::filesystem::path& config_dir) {
  const auto path = config_dir / "hosts.toml";
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return HostTable{};
  if (!text::is_valid_utf8(**text)) return std::unexpected(Error("it is not UTF-8").context("read " + path.string()));
  auto table = parse_hosts(**text);
  if (!table) return std::unexpected(std::move(table.error()).context("parse " + path.string()));
  return table;
}

}  // namespace velmoran::service::hosts
