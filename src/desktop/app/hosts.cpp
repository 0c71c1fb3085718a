// Settings › Hosts: the host form's checks and its entry put in the table
// hosts.toml is written from.

#include <algorithm>

#include "base/text.hpp"
#include "desktop/settings/hosts_tab.hpp"
#include "service/hosts/hosts_file.hpp"

namespace velmoran::desktop::app {

// Fields are trimmed before the checks, and the first check that fails gives the message. The key
// is required just when key sign-in is chosen; text left in that field under another choice is
// ignored.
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
  // Returns a message when the name is taken, none on success. This test comes before the erase,
  // so a refused rename leaves the table as it was: with "a" and "b" present, renaming "a" to "b"
  // is refused, while saving "a" as "a" replaces its address.
  if ((!old_name || *old_name != name) && hosts.contains(name)) return "There's already a host named " + name;
  if (old_name) hosts.erase(*old_name);
  hosts.insert_or_assign(name, std::move(address));
  return std::nullopt;
}

}  // namespace velmoran::desktop::app
