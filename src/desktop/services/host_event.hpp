#pragma once

// What a host's connection tells the UI thread: a change of its state, or
// a message it received (already written to the cache).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "protocol/server_message.hpp"
#include "service/hosts/hosts_file.hpp"

namespace velmoran::desktop::services {

// A host's address and how the desktop proves itself there, as hosts.toml
// gives them.
using HostAddress = service::hosts::RemoteHost;

// The codes are fixed: the UI keeps them as the host's state.
enum class HostStatus : std::uint8_t { Disconnected = 0, Connecting = 1, Connected = 2 };

struct HostEvent {
  struct Status {
    std::string host;
    HostStatus state = HostStatus::Disconnected;
    std::optional<std::string> detail;  // why, with Disconnected
  };
  struct Message {
    std::string host;
    std::unique_ptr<protocol::ServerMessage> message;
    bool big = false;  // read from a frame of several MiB, most of it cut
  };
  std::variant<Status, Message> event;

  [[nodiscard]] const std::string& host() const {
    return std::visit([](const auto& e) -> const std::string& { return e.host; }, event);
  }
};

}  // namespace velmoran::desktop::services
