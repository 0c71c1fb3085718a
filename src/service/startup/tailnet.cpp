#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "service/startup/network.hpp"

namespace velmoran::service::startup {
namespace {

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> tailscale_ip_output(std::chrono::milliseconds limit) {
  // Most machines have no tailnet: a missing client is no news.
  if (!on_path("tailscale")) return std::nullopt;
  auto run = proc::run_capture({"tailscale", "ip"}, limit);
  if (!run) {
    log::warn("velmoran_service", fmt::format("no tailnet addresses: {}", run.error().full()));
    return std::nullopt;
  }
  if (run->exit_code != 0) return std::nullopt;
  return std::move(run->output);
}

}  // namespace velmoran::service::startup
