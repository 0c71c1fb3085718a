#include "service/hosts/hosts_file.hpp"

#include <sys/stat.h>

#include <toml++/toml.h>

#include <algorithm>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/toml/toml.hpp"

namespace velmoran::service::hosts {
namespace {

constexpr std::string_view kSsh = "ssh://";

std::string quoted_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

Result<std::uint16_t> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail("the port is empty");
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("the port holds " + quoted_text(std::string(1, c)) + ", not only digits");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fail("the port is larger than 65535");
  }
  return static_cast<std::uint16_t>(value);
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text::leading_white_space(text.substr(i)) > 0) return true;
  }
  return false;
}

bool usable_name(std::string_view name) { return !name.empty() && !name.starts_with('-') && !has_white_space(name); }

Result<HostAuth> read_auth(const std::string& name, std::optional<std::string> key,
                           std::optional<std::string> auth) {
  if (!auth) return key ? HostAuth{KeyAuth{std::move(*key)}} : HostAuth{NoAuth{}};
  if (*auth == "key") {
    if (!key) return fail(name + " has auth = \"key\" but no key");
    return HostAuth{KeyAuth{std::move(*key)}};
  }
  if (*auth == "forge" || *auth == "none") {
    if (key) return fail(name + " has a key and auth = \"forge\" or \"none\": which one?");
    return *auth == "forge" ? HostAuth{ForgeAuth{}} : HostAuth{NoAuth{}};
  }
  return fail(name + ": unknown auth " + quoted_text(*auth) + " (\"forge\", or a key)");
}

Result<std::optional<std::string>> string_field(const std::string& name, const toml::table& table,
                                                std::string_view field) {
  const auto* node = table.get(field);
  if (!node) return std::optional<std::string>{};
  if (!node->is_string()) return fail(name + "." + std::string(field) + " must be a string");
  return std::optional<std::string>(node->as_string()->get());
}

Result<RemoteHost> read_entry(const std::string& name, const toml::node& value) {
  std::string address;
  HostAuth auth = NoAuth{};
  if (const auto* text = value.as_string()) {
    address = text->get();
  } else if (const auto* table = value.as_table()) {
    if (!table->get("url")) return fail(name + " has no url");
    auto url = string_field(name, *table, "url");
    if (!url) return std::unexpected(std::move(url.error()));
    auto key = string_field(name, *table, "key");
    if (!key) return std::unexpected(std::move(key.error()));
    auto kind = string_field(name, *table, "auth");
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*key && (*key)->empty()) key->reset();
    auto read = read_auth(name, std::move(*key), std::move(*kind));
    if (!read) return std::unexpected(std::move(read.error()));
    address = std::move(**url);
    auth = std::move(*read);
  } else {
    return fail(name + " must be an address or a table");
  }
  auto url = host_url(address);
  if (!url) return std::unexpected(std::move(url.error()));
  return RemoteHost{std::move(*url), std::move(auth)};
}

Result<HostList> parse_hosts(const std::string& text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string message;
    for (char c : e.description()) message += c == '\n' ? std::string(": ") : std::string(1, c);
    return fail(message + " (line " + std::to_string(e.source().begin.line) + ")");
  }
  HostList out;
  const auto* hosts = document.get("hosts");
  if (!hosts) return out;
  if (!hosts->is_table()) return fail("`hosts` must be a table");
  // The entries are read in name order, the table's own, so the first bad
  // one by name is the one reported; where they stand in the file gives
  // the list its order.
  struct Read {
    std::pair<std::uint32_t, std::uint32_t> at;
    std::string name;
    RemoteHost host;
  };
  std::vector<Read> entries;
  for (const auto& [key, value] : *hosts->as_table()) {
    std::string name(key.str());
    if (name == kLocalHost) continue;
    auto entry = read_entry(name, value);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const auto& begin = key.source().begin;
    entries.push_back({{begin.line, begin.column}, std::move(name), std::move(*entry)});
  }
  std::ranges::stable_sort(entries, {}, &Read::at);
  for (auto& entry : entries) out.emplace_back(std::move(entry.name), std::move(entry.host));
  return out;
}

// The file holds API keys of other hosts: a copy that others may read is
// made the owner's alone.
Result<void> keep_private(const std::filesystem::path& path) {
  auto made = fs::make_owner_only(path);
  if (!made) return std::unexpected(std::move(made.error()));
  if (*made) {
    log::warn("velmoran_service::server", path.string() + " was readable by others: it is the owner's alone now");
  }
  return {};
}

}  // namespace

std::string to_string(const SshTarget& target) {
  std::string out(kSsh);
  if (target.user) out += *target.user + "@";
  out += target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  if (target.ssh_port) out += ":" + std::to_string(*target.ssh_port);
  if (target.port != kDefaultServicePort) out += "/" + std::to_string(target.port);
  return out;
}

Result<SshTarget> parse_ssh_target(std::string_view address) {
  const std::string given(address);
  auto text = text::trim(address);
  if (!text.starts_with(kSsh)) return fail("not an ssh:// url");
  text.remove_prefix(kSsh.size());
  while (text.ends_with('/')) text.remove_suffix(1);

  SshTarget target;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    auto port_text = text.substr(slash + 1);
    auto port = read_port(port_text);
    if (!port) return std::unexpected(std::move(port.error()).context("bad service port " + quoted_text(port_text) + " in " + given));
    target.port = *port;
    text = text.substr(0, slash);
  }
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    target.user = std::string(text.substr(0, at));
    text = text.substr(at + 1);
  }
  std::optional<std::string_view> ssh_port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("unclosed [ in host");
    target.host = std::string(text.substr(1, close - 1));
    if (text.substr(close + 1).starts_with(':')) ssh_port = text.substr(close + 2);
  } else if (auto colon = text.find(':'); colon == std::string_view::npos ||
                                            text.substr(colon + 1).find(':') != std::string_view::npos) {
    target.host = std::string(text);
  } else {
    target.host = std::string(text.substr(0, colon));
    ssh_port = text.substr(colon + 1);
  }
  if (ssh_port) {
    auto port = read_port(*ssh_port);
    if (!port) return std::unexpected(std::move(port.error()).context("bad ssh port " + quoted_text(*ssh_port) + " in " + given));
    target.ssh_port = *port;
  }
  // ssh takes a destination that begins with "-" as an option.
  if (!usable_name(target.host)) return fail("bad host in " + given);
  if (target.user && !usable_name(*target.user)) return fail("bad user in " + given);
  return target;
}

Result<std::string> host_url(std::string_view address) {
  auto text = text::trim(address);
  if (text.empty()) return fail("empty host address");
  if (text.starts_with(kSsh)) {
    auto target = parse_ssh_target(text);
    if (!target) return std::unexpected(std::move(target.error()));
    return to_string(*target);
  }
  std::string scheme = "ws";
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    scheme = text::ascii_lower(text.substr(0, sep));
    if (scheme != "ws" && scheme != "wss") return fail("unsupported scheme " + scheme + "://");
    text = text.substr(sep + 3);
  }
  auto slash = text.find('/');
  std::string path = slash == std::string_view::npos ? "/ws" : std::string(text.substr(slash));
  auto authority = text::ascii_lower(text.substr(0, slash));
  if (authority.empty()) return fail("missing host name");
  auto colon = authority.rfind(':');
  bool has_port = colon != std::string::npos && colon + 1 < authority.size() &&
                  authority.find(']', colon) == std::string::npos;
  if (scheme == "wss" && authority.ends_with(":443")) {
    authority.resize(authority.size() - 4);
  } else if (!has_port && scheme == "ws") {
    authority += ":" + std::to_string(kDefaultServicePort);
  }
  return scheme + "://" + authority + path;
}

Result<HostTable> load_hosts(const std::filesystem::path& config_dir) {
  auto list = load_host_list(config_dir);
  if (!list) return std::unexpected(std::move(list.error()));
  HostTable table;
  for (auto& [name, host] : *list) table.emplace(std::move(name), std::move(host));
  return table;
}

Result<HostList> load_host_list(const std::filesystem::path& config_dir) {
  const auto path = config_dir / "hosts.toml";
  // Checked before it is read: a link is refused, never read through.
  if (auto kept = keep_private(path); !kept) return std::unexpected(std::move(kept.error()));
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return HostList{};
  if (!text::is_valid_utf8(**text)) return std::unexpected(Error("it is not UTF-8").context("read " + path.string()));
  auto table = parse_hosts(**text);
  if (!table) return std::unexpected(std::move(table.error()).context("parse " + path.string()));
  return table;
}

std::string hosts_toml_text(const HostTable& hosts) {
  const auto quoted = [](std::string_view text) { return toml_text::quoted(text); };
  std::string out =
      "# Velmoran remote hosts. `local` is implicit.\n"
      "# name = \"host[:port]\", a full \"ws://host:port/ws\" / \"wss://\u2026\" url, or\n"
      "# \"ssh://[user@]host[:ssh port][/service port]\" (an ssh_config alias works; service port\n"
      "# default 7777). A public service, with an API key: name = { url = \"wss://\u2026/ws\", key = \"vk_\u2026\" }\n"
      "# or with this machine's forge account (the service signed in to the same one):\n"
      "# name = { url = \"wss://\u2026/ws\", auth = \"forge\" }\n"
      "\n"
      "[hosts]\n";
  for (const auto& [name, host] : hosts) {
    if (name == kLocalHost) continue;
    const bool bare = !name.empty() && std::ranges::all_of(name, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    out += (bare ? name : quoted(name)) + " = ";
    if (std::holds_alternative<NoAuth>(host.auth)) {
      out += quoted(host.url);
    } else if (const auto* key = std::get_if<KeyAuth>(&host.auth)) {
      out += "{ url = " + quoted(host.url) + ", key = " + quoted(key->key) + " }";
    } else {
      out += "{ url = " + quoted(host.url) + ", auth = \"forge\" }";
    }
    out += "\n";
  }
  return out;
}

Result<void> write_hosts_toml(const std::filesystem::path& config_dir, const HostTable& hosts) {
  // API keys live here: the owner's alone.
  return fs::write_file_atomically(config_dir / "hosts.toml", hosts_toml_text(hosts), fs::kPrivate);
}

}  // namespace velmoran::service::hosts
