#pragma once

// A simulated browser platform for tests: an attested binary that need not
// exist, launches that fail with a text of the test's, and no processes,
// windows or listeners. Tests only.

#include <atomic>
#include <string>

#include "driver/browser/platform.hpp"

namespace quv::browser::testing {

class SimBrowserPlatform final : public BrowserPlatform {
 public:
  std::string executable = "/usr/lib/chromium/chromium";
  std::string launch_failure = "could not launch an isolated browser process: simulated";
  std::atomic<int> launches{0};

  BrowserResult<std::string> attest_browser_binary() override { return executable; }
  std::optional<std::string> browser_managed_policy(const std::string&) override { return std::nullopt; }
  BrowserResult<std::unique_ptr<IsolatedBrowserProcess>> launch_standard_user_browser(
      const ProcessCommand&, const std::filesystem::path&) override {
    ++launches;
    return std::unexpected(cdp::browser_error(BrowserErrorKind::browser_route_unavailable, launch_failure));
  }
  boost::asio::awaitable<BrowserResult<BrowserIdentity>> identify_browser_process(std::int64_t) override {
    co_return BrowserIdentity{true, EngineFamily::chromium, BrowserProduct::chromium, ""};
  }
  boost::asio::awaitable<BrowserResult<ProcessFingerprint>> browser_process_fingerprint(std::int64_t pid) override {
    co_return ProcessFingerprint{pid, 1, executable};
  }
  boost::asio::awaitable<BrowserResult<NativeWindowProof>> read_native_window(std::int64_t pid,
                                                                              std::uint64_t) override {
    co_return NativeWindowProof{"", pid, {}};
  }
  boost::asio::awaitable<BrowserResult<bool>> enumerate_browser_windows(std::int64_t, std::uint64_t) override {
    co_return false;
  }
  boost::asio::awaitable<BrowserResult<std::optional<EndpointProof>>> prove_listener_owner(std::int64_t) override {
    co_return std::optional<EndpointProof>{};
  }
  boost::asio::awaitable<BrowserResult<std::optional<SpawnedEndpoint>>> discover_spawned_browser_endpoint(
      std::int64_t, std::string) override {
    co_return std::optional<SpawnedEndpoint>{};
  }
  boost::asio::awaitable<BrowserResult<std::optional<EndpointProof>>> rediscover_existing_profile_endpoint(
      std::int64_t, std::string) override {
    co_return std::optional<EndpointProof>{};
  }
};

}  // namespace quv::browser::testing
