#pragma once

// What Settings › Forge providers keeps: the sign-in as forge.json last
// read, and the browser sign-in under way.

#include <optional>
#include <string>
#include <string_view>

#include "base/signal.hpp"
#include "service/forge/record.hpp"

namespace velmoran::desktop::app {

struct ForgeState {
  service::forge::ForgeStatus status;
  // Set on Cancel; the background wait reads it. Present while waiting.
  std::optional<async::Signal> signing_in;
};

// The forge's address without its scheme, for the row.
std::string forge_host_label(std::string_view base);
// The address without its query: what the log may show of a sign-in page.
std::string_view without_query(std::string_view address);

}  // namespace velmoran::desktop::app
