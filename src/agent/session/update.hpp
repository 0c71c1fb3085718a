#pragma once

// What a session hands the service: one SessionUpdate at a time, with its
// thread id, through the agent's one ordered channel.

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <variant>

#include "agent/tools/session.hpp"
#include "protocol/ask.hpp"
#include "protocol/entry.hpp"
#include "protocol/event.hpp"

namespace velmoran::agent::session {

// Running jobs that will tell the thread when they end, and those that won't.
struct JobCountsUpdate {
  std::uint32_t notify = 0;
  std::uint32_t silent = 0;
  friend bool operator==(const JobCountsUpdate&, const JobCountsUpdate&) = default;
};

// One boolean state of the thread that the service keeps live.
struct ThreadFlag {
  std::string name;
  bool on = false;
  friend bool operator==(const ThreadFlag&, const ThreadFlag&) = default;
};

// A screen update of the computer tool; its fields are the tool's own.
struct ScreenUpdate {
  tools::ScreenFrame frame;
  friend bool operator==(const ScreenUpdate&, const ScreenUpdate&) = default;
};

using SessionUpdate =
    std::variant<protocol::Entry, protocol::Event, protocol::Ask, JobCountsUpdate, ThreadFlag, ScreenUpdate>;

}  // namespace velmoran::agent::session
