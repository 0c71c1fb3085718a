#include "driver/browser/cdp/emulation.hpp"

#include <boost/json/value.hpp>

#include "driver/browser/cdp/command.hpp"

namespace quv::browser::cdp {

boost::asio::awaitable<EmulationOutcome> set_reduced_motion_emulation(std::string session_id, CdpSocketRef socket,
                                                                      std::string key, bool clear) {
  boost::json::array features;
  if (!clear) features.push_back(boost::json::object{{"name", "prefers-reduced-motion"}, {"value", "reduce"}});
  boost::json::object params{{"media", ""}, {"features", std::move(features)}};
  auto sent = co_await call_cdp(socket, "Emulation.setEmulatedMedia", std::move(params), session_id);
  if (sent) {
    if (clear) forget_emulated_media_if_session(*socket, key, session_id);
    co_return EmulationOutcome{};
  }
  const bool missing = sent.error().message.find("(-32001)") != std::string::npos;
  if (missing) forget_emulated_media_if_session(*socket, key, session_id);
  co_return EmulationOutcome{std::move(sent.error()), missing};
}

}  // namespace quv::browser::cdp
