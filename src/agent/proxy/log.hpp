#pragma once

// The few records this folder logs, through a sink the program (or a test)
// installs; until the service's logger takes them they go to stderr.

#include <functional>
#include <string_view>

namespace velmoran::agent::proxy {

enum class Level { debug, info, warn };
using LogSink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink; returns the one it replaced.
LogSink set_log_sink(LogSink sink);
void log_record(Level level, std::string_view target, std::string_view message);

}  // namespace velmoran::agent::proxy
