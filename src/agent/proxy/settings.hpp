#pragma once

// proxy.json: where the user's model proxy is and the keys that open it. Read
// afresh by every exchange, written whole under the settings lock.

#include <functional>
#include <string>

#include "base/result.hpp"
#include "base/settings_file.hpp"

namespace velmoran::agent::proxy {

using settings::Directories;

struct Proxy {
  std::string url;
  std::string api_key;
  std::string management_key;
  friend bool operator==(const Proxy&, const Proxy&) = default;
};

// A missing file reads as empty settings.
Result<Proxy> load_proxy_settings(const Directories& dirs);
// Writes the file (0600, its directory 0700), or removes it when all three
// texts are empty. The caller holds the settings lock.
Result<void> save_proxy_settings(const Proxy& proxy, const Directories& dirs);
// The file's text: two-space indented, `url` always, the keys when set.
std::string proxy_settings_text(const Proxy& proxy);

// One whole read-change-write under the settings lock. A file that cannot be
// read or parsed stops the change with that error, so the user's keys are
// never replaced by a change made to empty settings. Saves only when the
// change altered something.
Result<Proxy> change_proxy_settings(const Directories& dirs,
                                    const std::function<void(Proxy&)>& change);

}  // namespace velmoran::agent::proxy
