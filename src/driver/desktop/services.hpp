#pragma once

// The desktop services of one process: the port, the monotonic clock every
// wait runs on, and the two single-flight gates of the accessibility calls
// that may hang (a provider's enumeration and invocations; the focused
// document write), and whether a focused document write is under way.

#include <atomic>
#include <memory>

#include "base/time.hpp"
#include "driver/desktop/port.hpp"
#include "driver/desktop/single_flight.hpp"

namespace quv::desktop {

class DesktopServices {
 public:
  DesktopServices(std::shared_ptr<DesktopPort> port, std::shared_ptr<velmoran::time::Clock> clock);

  [[nodiscard]] DesktopPort& port() const { return *port_; }
  // For work that may outlive its caller (a bounded call's thread).
  [[nodiscard]] const std::shared_ptr<DesktopPort>& shared_port() const { return port_; }
  [[nodiscard]] const DesktopWords& words() const { return port_->words(); }
  [[nodiscard]] velmoran::time::Clock& clock() const { return *clock_; }
  [[nodiscard]] const std::shared_ptr<SingleFlightGate>& uia_provider_gate() const { return uia_provider_gate_; }
  [[nodiscard]] const std::shared_ptr<SingleFlightGate>& focused_typing_gate() const { return focused_typing_gate_; }
  // Set from a focused document write's last check until it ends, also
  // after its caller stopped waiting: no one types the text again meanwhile.
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& focused_write_in_flight() const {
    return focused_write_in_flight_;
  }

 private:
  std::shared_ptr<DesktopPort> port_;
  std::shared_ptr<velmoran::time::Clock> clock_;
  std::shared_ptr<SingleFlightGate> uia_provider_gate_;
  std::shared_ptr<SingleFlightGate> focused_typing_gate_;
  std::shared_ptr<std::atomic<bool>> focused_write_in_flight_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quv::desktop
