#include "driver/desktop/services.hpp"

namespace quv::desktop {

DesktopServices::DesktopServices(std::shared_ptr<DesktopPort> port, std::shared_ptr<velmoran::time::Clock> clock)
    : port_(std::move(port)),
      clock_(std::move(clock)),
      uia_provider_gate_(std::make_shared<SingleFlightGate>(clock_, velmoran::time::Clock::Duration::zero())),
      focused_typing_gate_(std::make_shared<SingleFlightGate>(clock_, velmoran::time::Clock::Duration::zero())) {}

}  // namespace quv::desktop
