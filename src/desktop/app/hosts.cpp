// Settings › Hosts: the host form's checks, hosts.toml written whole, and
// the host list brought in line with the file.

#include <algorithm>

#include "base/text.hpp"
#include "desktop/app/hosts_tab.hpp"
#include "service/hosts/hosts_file.hpp"

namespace velmoran::desktop::app {

Result<std::pair<std::string, services::HostAddress>> validate_host_form(const HostForm& form) {
  const std::string name(text::trim(form.name));
  const std::string address(text::trim(form.address));
  const std::string key(text::trim(form.key));
  if (name == services::kLocalHost) return fail("`local` is this machine: pick another name");
  if (name.empty()) return fail("Give the host a name");
  if (address.empty()) return fail("Enter the host's address");
  auto url = service::hosts::host_url(address);
  if (!url) return fail("Address: " + url.error().full());
  if (form.auth == HostAuthChoice::Key && key.empty()) return fail("Paste the host's API key");
  service::hosts::HostAuth auth = service::hosts::NoAuth{};
  if (form.auth == HostAuthChoice::Key) auth = service::hosts::KeyAuth{key};
  if (form.auth == HostAuthChoice::Forge) auth = service::hosts::ForgeAuth{};
  return std::pair(name, services::HostAddress{std::move(*url), std::move(auth)});
}

std::optional<std::string> put_host_entry(service::hosts::HostTable& hosts, const std::optional<std::string>& old_name,
                                          const std::string& name, services::HostAddress address) {
  if ((!old_name || *old_name != name) && hosts.contains(name)) return "There's already a host named " + name;
  if (old_name) hosts.erase(*old_name);
  hosts.insert_or_assign(name, std::move(address));
  return std::nullopt;
}

void HostsTab::remove_host(SharedState& shared, const std::string& name, RootCx& cx) {
  auto hosts = service::hosts::load_hosts(shared.config_dir);
  if (!hosts) return shared.push_toast(hosts.error().full(), std::nullopt, cx);
  hosts->erase(name);
  if (auto written = service::hosts::write_hosts_toml(shared.config_dir, *hosts); !written) {
    return shared.push_toast(written.error().full(), std::nullopt, cx);
  }
  apply_hosts_file(shared, cx);
}

void HostsTab::apply_hosts_file(SharedState& shared, RootCx& cx, const std::optional<std::string>& keep_rows) {
  auto hosts = service::hosts::load_hosts(shared.config_dir);
  if (!hosts) return shared.push_toast(hosts.error().full(), std::nullopt, cx);
  std::vector<std::string> down;
  for (const auto& entry : shared.hosts) {
    if (entry.name == services::kLocalHost) continue;
    const auto listed = hosts->find(entry.name);
    if (listed == hosts->end() || listed->second != entry.address) down.push_back(entry.name);
  }
  for (const auto& name : down) {
    if (shared.net) shared.net->remove_host(name);
    std::erase_if(shared.hosts, [&](const HostEntry& h) { return h.name == name; });
    // A host whose settings changed keeps its cached data.
    if (hosts->contains(name) || keep_rows == name) continue;
    (void)shared.cache->with([&](services::DesktopCache& c) { return c.delete_host_rows(name); });
  }
  for (const auto& [name, address] : *hosts) {
    if (shared.find_host(name)) continue;
    shared.cache->with([&](services::DesktopCache& c) { shared.hosts.push_back(host_entry_from_cache(name, address, c)); });
    if (shared.net) shared.net->add_host(name, address);
  }
  cx.notify();
}

}  // namespace velmoran::desktop::app
