#pragma once

// The update menu's model: each host's offer and install (kept on the
// host's entry in the shared state), asked on connecting and every 300
// ticks, installed now or, while the host is busy, once it has been idle
// three whole seconds; and the wait of the desktop's own restart for an
// idle "local". The root keeps the desktop's update worker and the restart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/host_routes.hpp"
#include "desktop/app/shared_state.hpp"

namespace velmoran::desktop::app {

class UpdatesPane {
 public:
  void check_host(SharedState& shared, const std::string& name);
  void on_offer(SharedState& shared, const std::string& name, std::uint64_t reply_to,
                std::optional<std::string> version);
  // An ok (no error) or an error answering a check or an install; whether it was one.
  bool take_reply(SharedState& shared, const std::string& name, std::uint64_t reply_to,
                  std::optional<std::string_view> error, RootCx& cx);
  void update_host(SharedState& shared, const std::string& name, RootCx& cx);
  void cancel_host(SharedState& shared, const std::string& name, RootCx& cx);
  // Its check ends; an install waiting for idle waits on for the host's return.
  void host_disconnected(SharedState& shared, const std::string& name);
  // The hosts' timed part, on the one-second clock.
  void host_tick(SharedState& shared, std::uint64_t tick, std::int64_t now);

  // The desktop's restart waits afresh for "local" to be idle.
  void restart_waits() { idle_since_.reset(); }
  // One tick of a restart's wait; whether it is due now.
  bool restart_due(bool local_busy, std::int64_t now);

 private:
  void install(SharedState& shared, const std::string& name);

  std::optional<std::int64_t> idle_since_;  // of the restart when idle, wall ms
};

}  // namespace velmoran::desktop::app
