// Settings › Hosts' save: the host form's checks, hosts.toml written whole,
// and a renamed host's rows and open thread moved along.

#include <algorithm>

#include "base/text.hpp"
#include "desktop/app/thread_root.hpp"
#include "desktop/app/velmoran.hpp"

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

std::optional<std::string> Velmoran::save_host_form(const HostForm& form, ui::Context<Velmoran>& cx) {
  auto host = validate_host_form(form);
  if (!host) return std::move(host.error().message);
  auto hosts = service::hosts::load_hosts(shared_.config_dir);
  if (!hosts) return hosts.error().full();
  if (auto refused = put_host_entry(*hosts, form.editing, host->first, host->second)) return refused;
  if (auto written = service::hosts::write_hosts_toml(shared_.config_dir, *hosts); !written) return written.error().full();
  std::optional<std::string> keep_rows, reopen;
  if (form.editing && *form.editing != host->first) {
    const std::string& old_name = *form.editing;
    // The open thread is left while its host changes name, and opened again after.
    if (const ThreadPane* open = ThreadRoot::pane(*this); open && open->host == old_name) {
      reopen = open->thread_id;
      set_pane(pane::Inbox{}, cx);
    }
    if (auto last = composer_.form().read_last_target(*shared_.cache); last && last->host == old_name) {
      last->host = host->first;
      composer_.form().write_last_target(*last, *shared_.cache);
    }
    if (auto* form_pane = std::get_if<pane::NewThread>(&pane_); form_pane && form_pane->target &&
                                                                 form_pane->target->host == old_name) {
      form_pane->target->host = host->first;
    }
    // The host's cached data follows it to its new name before the list
    // takes the old one down; rows that could not move stay under the old
    // name rather than go with it.
    auto moved = shared_.cache->with([&](services::DesktopCache& c) { return c.rename_host_rows(*form.editing, host->first); });
    if (!moved) {
      shared_.push_toast(moved.error().full(), std::nullopt, cx);
      keep_rows = form.editing;
    }
  }
  HostsTab::apply_hosts_file(shared_, cx, keep_rows);
  if (reopen) ThreadRoot::open(*this, host->first, *reopen, cx);
  return std::nullopt;
}

}  // namespace velmoran::desktop::app
