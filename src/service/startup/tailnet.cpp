#include "base/proc.hpp"
#include "service/startup/network.hpp"

namespace velmoran::service::startup {

std::optional<std::string> tailscale_ip_output(std::chrono::milliseconds limit) {
  // Most machines have no tailnet: a missing client is no news.
  if (!proc::find_on_path("tailscale")) return std::nullopt;
  // One that cannot run or fails leaves the tailnet out, as a missing one.
  // Only its standard output lists addresses: its warnings, on standard
  // error, could otherwise land inside an address line.
  proc::SpawnOptions split;
  split.pipe_error = true;
  auto run = proc::run_capture({"tailscale", "ip"}, limit, split);
  if (!run || run->exit_code != 0) return std::nullopt;
  return std::move(run->output);
}

}  // namespace velmoran::service::startup
