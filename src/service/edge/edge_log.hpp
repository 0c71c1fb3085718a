#pragma once

// The edge's log lines: a level, a target, a message and name=value fields.
// A sink is injected so tests can read what the edge logs.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran::service::edge {

enum class Level { debug, info, warn };

struct Field {
  std::string name;
  std::string value;
};

using LogSink = std::function<void(Level, std::string_view target, std::string_view message,
                                   const std::vector<Field>& fields)>;

inline constexpr std::string_view kServerTarget = "velmoran_service::server";
inline constexpr std::string_view kRequestTarget = "velmoran_service";
inline constexpr std::string_view kScreenTarget = "velmoran_service::screen";
inline constexpr std::string_view kMcpTarget = "velmoran_service::mcp";

// Writes "LEVEL target: message name=value ..." lines to standard error.
LogSink stderr_log(Level least = Level::info);

}  // namespace velmoran::service::edge
