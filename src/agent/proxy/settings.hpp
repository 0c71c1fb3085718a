#pragma once

// proxy.json: where the user's model proxy is and the keys that open it,
// written whole under the settings lock (agent/settings).

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/settings/files.hpp"
#include "base/result.hpp"

namespace velmoran::agent::proxy {

using settings::Directories;

struct ProxySettings {
  std::string url;
  std::string api_key;
  std::string management_key;
  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// A missing file reads as empty settings.
Result<ProxySettings> load_proxy_settings(const Directories& dirs);
// Writes the file (0600, its directory 0700), or removes it when all three
// texts are empty. The caller holds the settings lock.
Result<void> save_proxy_settings(const ProxySettings& proxy, const Directories& dirs);
// The file's text: two-space indented, `url` always, the keys when set.
std::string proxy_settings_text(const ProxySettings& proxy);

// As load_proxy_settings, for the exchanges with the proxy: the file holds
// its keys, so one that others may read is made the owner's first. Blocks:
// call it on the blocking pool.
Result<ProxySettings> load_owner_only_proxy_settings(const Directories& dirs);

// A desktop's change of the settings, checked and merged in place: the
// address trimmed and without trailing "/", the keys kept only for the same
// address. On error the settings are left as they were.
Result<void> apply_proxy_update(ProxySettings& settings, std::string_view url, std::string_view key,
                                std::string_view management_key);
// That change made to proxy.json under the settings lock. A file that cannot
// be read is replaced, since the request brings whole settings; one the
// change leaves as it was is not rewritten.
Result<void> set_proxy_settings(const Directories& dirs, std::string_view url, std::string_view key,
                                std::string_view management_key);

}  // namespace velmoran::agent::proxy
