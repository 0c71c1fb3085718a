#pragma once

// The edge logs through an injected sink (the service's logger by default),
// so tests can read what it logs.

#include <functional>
#include <initializer_list>
#include <string_view>

#include "base/log.hpp"

namespace velmoran::service::edge {

using LogSink = std::function<void(log::Level, std::string_view target, std::string_view message,
                                   std::initializer_list<log::Field> fields)>;

inline LogSink service_log() {
  return [](log::Level level, std::string_view target, std::string_view message,
            std::initializer_list<log::Field> fields) { log::write(level, target, message, fields); };
}

inline constexpr std::string_view kServerTarget = "velmoran_service::server";
inline constexpr std::string_view kRequestTarget = "velmoran_service";
inline constexpr std::string_view kScreenTarget = "velmoran_service::screen";
inline constexpr std::string_view kMcpTarget = "velmoran_service::mcp";

}  // namespace velmoran::service::edge
