#pragma once

// Attaching to the user's own running Chromium: one exact process and
// window, proven to be a supported browser whose DevTools listener that
// process owns, approved by a launch grant, a capability manifest or the
// person at the computer, then claimed under a fresh grant generation. The
// browser's "Allow remote debugging?" prompt, when it shows one, is waited
// for; a setup that had to change the browser is committed or rolled back.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "driver/authorization/consent_request.hpp"
#include "driver/browser/engine.hpp"

namespace quv::browser {

inline constexpr std::chrono::milliseconds kFirstClaimWait{500};
inline constexpr std::chrono::seconds kPromptWindow{4};
inline constexpr std::chrono::seconds kConsentDeadline{120};

// The authority the attachment runs under.
struct AttachAuthority {
  std::optional<PermissionMode> mode;  // none: unavailable, with `mode_error`
  std::string mode_error;
  const authorization::AuthorizationContext* context = nullptr;  // the call's live context
  // Who asks the person; its provider may be missing.
  const authorization::ConsentContext* consent = nullptr;
  bool launch_grant = false;  // the driver was started with the existing-profile grant
};

struct ExistingProfileAttachRequest {
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window_id;
  std::string session;
  std::optional<std::string> transport_session;
  std::string public_session;
  bool profile_given = false;
  bool allow_launch = false;
  bool skip_background_check = false;
  bool background_only = false;
  AttachAuthority authority;
};

// A setup that changed the user's browser and is neither committed nor
// rolled back yet. Dropped while pending, it rolls the setup back on the
// executor it was armed on, when that executor runs the dropping thread.
class ExistingProfileSetupGuard {
 public:
  ExistingProfileSetupGuard(BrowserSetupRequest setup, BrowserPlatformRef platform,
                            boost::asio::any_io_executor executor);
  ExistingProfileSetupGuard(const ExistingProfileSetupGuard&) = delete;
  ExistingProfileSetupGuard& operator=(const ExistingProfileSetupGuard&) = delete;
  ~ExistingProfileSetupGuard();
  void settle() { settled_ = true; }

 private:
  BrowserSetupRequest setup_;
  BrowserPlatformRef platform_;
  boost::asio::any_io_executor executor_;
  bool settled_ = false;
};

inline constexpr std::string_view kDroppedSetupMessage =
    "the existing-profile setup request ended before commit; rolling back its exact pending setup";

boost::asio::awaitable<BrowserResult<PrepareOutcome>> attach_existing_profile(BrowserEngine& engine,
                                                                              ExistingProfileAttachRequest request);

// The consent request an authorization host shows for the attachment; its
// transport session is the connection's, else the public session's text.
authorization::ProtectedConsentRequest browser_consent_request(
    const authorization::ConsentContext& consent, const authorization::AuthorizationContext& context,
    const std::string& public_session, const std::optional<std::string>& transport_session,
    boost::json::value resource, std::string summary);

// The unanswered-prompt refusal after `waited`.
BrowserError remote_debugging_prompt_timeout(std::chrono::nanoseconds waited,
                                             const std::optional<BrowserError>& driver_cause);

}  // namespace quv::browser
