/*
 * Gives BrowserPlatform's optional operations their neutral answers, so a platform overrides just
 * those it can carry out. Setup, detection and consent lookup refuse with an error, while commit,
 * rollback and closing an abandoned prompt report that nothing was done. The two that do more hand
 * over: endpoint lookup to the platform's own listener proof, the cursor to the installed hook.
 */
#include "driver/browser/platform.hpp"

#include "driver/browser/records.hpp"

namespace quv::browser {

// A signal wins over a code; with neither set the text is "exit code: -1".
std::string exit_status_text(const ExitStatus& status) {
  if (status.signal) return "killed by signal " + std::to_string(*status.signal);
  return "exit code: " + std::to_string(status.code.value_or(-1));
}

// Both cases refuse with the same kind; whether the request carries a pid only selects the
// wording.
boost::asio::awaitable<BrowserResult<PrepareOutcome>> BrowserPlatform::detect_owned_endpoint(
    const PrepareRequest& request) {
  co_return std::unexpected(cdp::browser_error(
      BrowserErrorKind::browser_requires_setup,
      request.pid ? "No owned endpoint is available. Acting setup is handled by shared core only for a verified "
                    "driver-owned isolated profile."
                  : "pid-free isolated launch is handled by shared core"));
}

// Goes through the virtual prove_listener_owner, so a platform that implements that proof gets
// this lookup without overriding it.
boost::asio::awaitable<BrowserResult<std::optional<EndpointProof>>> BrowserPlatform::find_existing_profile_endpoint(
    std::int64_t pid) {
  co_return co_await prove_listener_owner(pid);
}

boost::asio::awaitable<BrowserResult<ExistingProfileSetup>> BrowserPlatform::find_browser_listener(
    BrowserSetupRequest request) {
  co_return std::unexpected(
      cdp::browser_error(BrowserErrorKind::browser_requires_setup,
                         "approved existing-profile setup is not implemented for " +
                             std::string(browser_product_display(request.product))));
}

boost::asio::awaitable<BrowserResult<bool>> BrowserPlatform::commit_browser_setup(BrowserSetupRequest, bool) {
  co_return false;
}

// The caller's error comes back unchanged, since the default setup alters nothing that could need
// undoing.
boost::asio::awaitable<BrowserError> BrowserPlatform::roll_back_browser_setup(BrowserSetupRequest,
                                                                              BrowserError failure) {
  co_return failure;
}

boost::asio::awaitable<BrowserResult<bool>> BrowserPlatform::find_consent_prompt(std::shared_ptr<bool>, std::int64_t,
                                                                                 std::uint64_t, std::uint8_t attempt) {
  co_return std::unexpected(cdp::browser_error(
      BrowserErrorKind::browser_wrong_target_refused,
      "no exact Chromium remote-debugging consent prompt appeared for reconnect attempt " + std::to_string(attempt)));
}

boost::asio::awaitable<BrowserResult<bool>> BrowserPlatform::close_abandoned_consent_prompt(std::int64_t,
                                                                                            std::uint64_t) {
  co_return false;
}

// With no hook the request is dropped; otherwise the caller resumes when the hook's move has
// finished.
boost::asio::awaitable<void> BrowserPlatform::browser_action_cursor(BrowserCursorRequest request) {
  if (!action_cursor) co_return;
  auto moving = action_cursor(std::move(request));
  co_await std::move(moving);
}

}  // namespace quv::browser
