#pragma once

// A simulated browser platform for tests: an attested binary that need not
// exist, launches that fail with a text of the test's unless the test
// scripts them, no processes or windows, and the existing-profile setup and
// consent prompt scripted by the test. Tests only.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/time.hpp"

#include "driver/browser/platform.hpp"

namespace quv::browser::testing {

class SimBrowserPlatform final : public BrowserPlatform {
 public:
  std::string executable = "/usr/lib/chromium/chromium";
  std::string launch_failure = "could not launch an isolated browser process: simulated";
  std::atomic<int> launches{0};
  // Set: what a launch starts instead of failing.
  using Launcher = std::function<BrowserResult<std::unique_ptr<IsolatedBrowserProcess>>(
      const ProcessCommand&, const std::filesystem::path& profile)>;
  Launcher launcher;
  // The loopback listener the launched process tree is found to own.
  std::optional<SpawnedEndpoint> spawned;

  BrowserResult<std::string> attest_browser_binary() override { return executable; }
  std::optional<std::string> browser_managed_policy(const std::string&) override { return std::nullopt; }
  // Whether a password prompt shows; a test's launcher may raise it.
  std::atomic<bool> security_prompt{false};
  bool security_prompt_present() override { return security_prompt; }
  BrowserResult<std::unique_ptr<IsolatedBrowserProcess>> launch_standard_user_browser(
      const ProcessCommand& command, const std::filesystem::path& profile) override {
    ++launches;
    if (launcher) return launcher(command, profile);
    return std::unexpected(cdp::browser_error(BrowserErrorKind::browser_route_unavailable, launch_failure));
  }
  // Whether the process reads as an approved application embedding the browser.
  bool embedded_host = false;
  boost::asio::awaitable<BrowserResult<BrowserIdentity>> identify_browser_process(std::int64_t) override {
    co_return BrowserIdentity{true, EngineFamily::chromium, BrowserProduct::chromium, "", embedded_host};
  }
  // Set: the browser restarts while its setup runs, so it reads as a new process after it.
  bool restarts_during_setup = false;
  boost::asio::awaitable<BrowserResult<ProcessFingerprint>> browser_process_fingerprint(std::int64_t pid) override {
    co_return ProcessFingerprint{pid, restarts_during_setup && setups > 0 ? 2 : 1, executable};
  }
  // Where the native window is, and whether it is its process's one
  // browser window.
  Bounds native_bounds;
  bool single_browser_window = false;
  boost::asio::awaitable<BrowserResult<NativeWindowProof>> read_native_window(std::int64_t pid,
                                                                              std::uint64_t) override {
    co_return NativeWindowProof{"", pid, native_bounds};
  }
  boost::asio::awaitable<BrowserResult<bool>> enumerate_browser_windows(std::int64_t, std::uint64_t) override {
    co_return single_browser_window;
  }
  // The loopback listener the process is proven to own; none by default.
  std::optional<EndpointProof> owned_listener;
  boost::asio::awaitable<BrowserResult<std::optional<EndpointProof>>> prove_listener_owner(std::int64_t) override {
    co_return owned_listener;
  }
  boost::asio::awaitable<BrowserResult<std::optional<SpawnedEndpoint>>> discover_spawned_browser_endpoint(
      std::int64_t, std::string) override {
    co_return spawned;
  }
  // What a reconnect finds listening; none: the endpoint is gone.
  std::optional<EndpointProof> rediscovered;
  boost::asio::awaitable<BrowserResult<std::optional<EndpointProof>>> rediscover_existing_profile_endpoint(
      std::int64_t, std::string) override {
    co_return rediscovered;
  }

  // The listener the browser has before any setup; none: setup is needed.
  std::optional<EndpointProof> listener;
  // What the approved setup gives; none: it is not implemented.
  std::optional<ExistingProfileSetup> setup;
  std::string rollback_failure;  // empty: rollbacks succeed
  std::string commit_failure;
  std::atomic<int> setups{0}, commits{0}, endpoint_searches{0};
  // The causes rollbacks were given, in order.
  std::vector<std::string> rollbacks() const {
    std::lock_guard lock(mutex_);
    return rollbacks_;
  }
  // The setups rolled back, in the same order.
  std::vector<BrowserSetupRequest> rolled_back_setups() const {
    std::lock_guard lock(mutex_);
    return rolled_back_setups_;
  }
  // The consent prompt: none appears, or it is pressed after `prompt_after`
  // and the outcome is confirmed or not, `verdict_after` later.
  enum class Prompt : std::uint8_t { none, confirmed, unconfirmed };
  Prompt prompt = Prompt::none;
  std::shared_ptr<velmoran::time::Clock> clock;  // for the prompt's delays
  velmoran::time::Clock::Duration prompt_after = std::chrono::milliseconds(300);
  velmoran::time::Clock::Duration verdict_after{};
  // Set: the search ends with it instead (after pressing, when it presses).
  std::optional<BrowserError> search_failure;
  // Run once the prompt is pressed, before the verdict: what the browser
  // does when the person consents.
  std::function<boost::asio::awaitable<void>()> on_press;
  std::vector<int> prompt_attempts;
  std::atomic<int> presses{0};

  // Clean-ups of the user's browser, in order, and the failure texts the
  // next ones give (an empty text succeeds).
  std::vector<std::uint64_t> cleaned_windows;
  std::vector<std::string> cleanup_failures;
  velmoran::Result<void> clean_up_existing_profile(std::int64_t, std::uint64_t window, BrowserProduct) override {
    cleaned_windows.push_back(window);
    if (cleanup_failures.empty()) return {};
    std::string failure = cleanup_failures.front();
    cleanup_failures.erase(cleanup_failures.begin());
    if (failure.empty()) return {};
    return velmoran::fail(failure);
  }

  boost::asio::awaitable<BrowserResult<std::optional<EndpointProof>>> find_existing_profile_endpoint(
      std::int64_t) override {
    ++endpoint_searches;
    co_return listener;
  }
  boost::asio::awaitable<BrowserResult<ExistingProfileSetup>> find_browser_listener(
      BrowserSetupRequest request) override {
    ++setups;
    if (!setup) co_return co_await BrowserPlatform::find_browser_listener(request);
    co_return *setup;
  }
  boost::asio::awaitable<BrowserResult<bool>> commit_browser_setup(BrowserSetupRequest, bool) override {
    ++commits;
    if (!commit_failure.empty()) {
      co_return std::unexpected(
          cdp::browser_error(BrowserErrorKind::browser_requires_setup,
                             "could not commit exact browser setup cleanup: " + commit_failure));
    }
    co_return true;
  }
  boost::asio::awaitable<BrowserError> roll_back_browser_setup(BrowserSetupRequest setup, BrowserError failure) override {
    {
      std::lock_guard lock(mutex_);
      rollbacks_.push_back(failure.message);
      rolled_back_setups_.push_back(setup);
    }
    if (!rollback_failure.empty()) {
      co_return cdp::browser_error(BrowserErrorKind::browser_requires_setup,
                                   "could not roll back exact browser setup: " + rollback_failure);
    }
    co_return failure;
  }
  boost::asio::awaitable<BrowserResult<bool>> find_consent_prompt(std::shared_ptr<bool> pressed, std::int64_t pid,
                                                                  std::uint64_t window,
                                                                  std::uint8_t attempt) override {
    prompt_attempts.push_back(attempt);
    if (prompt == Prompt::none) {
      if (search_failure) co_return std::unexpected(*search_failure);
      co_return co_await BrowserPlatform::find_consent_prompt(pressed, pid, window, attempt);
    }
    co_await velmoran::async::sleep(*clock, prompt_after);
    ++presses;
    *pressed = true;
    if (on_press) {
      auto consenting = on_press();
      co_await std::move(consenting);
    }
    if (verdict_after > velmoran::time::Clock::Duration::zero()) co_await velmoran::async::sleep(*clock, verdict_after);
    if (search_failure) co_return std::unexpected(*search_failure);
    co_return prompt == Prompt::unconfirmed;
  }
  // Set: closing an abandoned consent prompt fails with it.
  std::optional<BrowserError> close_failure;
  boost::asio::awaitable<BrowserResult<bool>> close_abandoned_consent_prompt(std::int64_t pid,
                                                                             std::uint64_t window) override {
    if (close_failure) co_return std::unexpected(*close_failure);
    co_return co_await BrowserPlatform::close_abandoned_consent_prompt(pid, window);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> rollbacks_;
  std::vector<BrowserSetupRequest> rolled_back_setups_;
};

}  // namespace quv::browser::testing
