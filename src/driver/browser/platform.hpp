#pragma once

// What the browser code asks of the operating system, through one shared
// platform object: which browser binary may be launched and how, who owns a
// process, a window and a DevTools listener. Linux answers in
// browser/linux; a simulated platform in browser/testing pins the texts and
// timings that no real browser reaches. An operation a platform does not
// offer keeps its neutral answer.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/authorization/process_fingerprint.hpp"
#include "driver/browser/cdp/browser_error.hpp"

namespace quv::browser {

using authorization::ProcessFingerprint;
using cdp::BrowserError;
using cdp::BrowserErrorKind;
template <class T>
using BrowserResult = std::expected<T, BrowserError>;

enum class EngineFamily : std::uint8_t { chromium, gecko, webkit, unknown };
enum class BrowserProduct : std::uint8_t {
  google_chrome,
  chromium,
  microsoft_edge,
  brave,
  vivaldi,
  opera,
  arc,
  electron,
  firefox,
  safari,
  other,
};
std::string_view engine_family_value(EngineFamily family);
std::string_view browser_product_value(BrowserProduct product);
// As texts name it: "Chromium", "MicrosoftEdge".
std::string_view browser_product_display(BrowserProduct product);

struct BrowserIdentity {
  bool supported = false;
  EngineFamily engine = EngineFamily::unknown;
  BrowserProduct product = BrowserProduct::other;
  std::string channel;
  bool embedded_host = false;  // an approved application that embeds the browser
};

// Left, top, width, height.
struct Bounds {
  double left = 0, top = 0, width = 0, height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct NativeWindowProof {
  std::string title;
  std::int64_t owner_pid = 0;
  Bounds bounds;
};

enum class EndpointTransport : std::uint8_t {
  spawned_exact,
  dev_tools_active_port,
  legacy_json_version,
  embedded_descendant
};
std::string_view endpoint_transport_value(EndpointTransport transport);

struct EndpointProof {
  std::string url;
  std::int64_t owner_pid = 0;
  EndpointTransport transport = EndpointTransport::legacy_json_version;
};

// A live loopback DevTools listener of a launched process tree.
struct SpawnedEndpoint {
  std::string url;
  std::uint16_t port = 0;
  std::int64_t owner_pid = 0;
};

struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;
  bool inherit_stderr = false;  // else standard error goes to the null device
};

// How a process ended.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  [[nodiscard]] bool success() const { return code && *code == 0; }
};
// "exit code: N" or "killed by signal N".
std::string exit_status_text(const ExitStatus& status);

// A launched browser. Dropping the handle does not end the process.
class IsolatedBrowserProcess {
 public:
  virtual ~IsolatedBrowserProcess() = default;
  [[nodiscard]] virtual std::int64_t id() const = 0;
  // None while it runs.
  virtual velmoran::Result<std::optional<ExitStatus>> try_wait() = 0;
  virtual void kill() = 0;
  virtual ExitStatus wait() = 0;
  // Runs `work` with the file access of the browser's user.
  virtual velmoran::Result<void> run_with_browser_token(const std::function<void()>& work) = 0;
};

struct PrepareRequest;
struct PrepareOutcome;

// The approved browser an existing-profile setup works on.
struct BrowserSetupRequest {
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
  BrowserProduct product = BrowserProduct::chromium;
  friend bool operator==(const BrowserSetupRequest&, const BrowserSetupRequest&) = default;
};

// What an approved remote-debugging setup did to the user's browser.
struct ExistingProfileSetup {
  std::optional<EndpointProof> endpoint;
  bool opened_setup_page = false, closed_setup_page = false, enabled_remote_debugging = false,
       used_bounded_pixel_fallback = false, focused_setup_address_field = false, foregrounded_window = false,
       injected_global_input = false;
  [[nodiscard]] bool any() const {
    return opened_setup_page || closed_setup_page || enabled_remote_debugging || used_bounded_pixel_fallback ||
           focused_setup_address_field || foregrounded_window || injected_global_input;
  }
};

// Where a browser action's agent cursor should go: a desktop point inside
// the bound window (when `position_valid`), and whether the page shows.
struct BrowserCursorRequest {
  bool position_valid = false;
  double x = 0, y = 0;
  std::string session_key;
  std::int64_t pid = 0;
  std::string native_title;
  std::uint8_t motion_kind = 0;  // 0 click, 1 typing, 2-6 hover, right click, double click, scroll, drag
  bool page_visible = false;
};

class BrowserPlatform {
 public:
  virtual ~BrowserPlatform() = default;

  // The executable of an installed, attested browser.
  virtual BrowserResult<std::string> attest_browser_binary() = 0;
  // The managed policy that forces extensions on `executable`, if any.
  virtual std::optional<std::string> browser_managed_policy(const std::string& executable) = 0;
  virtual BrowserResult<std::unique_ptr<IsolatedBrowserProcess>> launch_standard_user_browser(
      const ProcessCommand& command, const std::filesystem::path& profile) = 0;
  // A system keychain or password prompt is showing.
  virtual bool security_prompt_present() { return false; }

  virtual boost::asio::awaitable<BrowserResult<BrowserIdentity>> identify_browser_process(std::int64_t pid) = 0;
  virtual boost::asio::awaitable<BrowserResult<ProcessFingerprint>> browser_process_fingerprint(std::int64_t pid) = 0;
  virtual boost::asio::awaitable<BrowserResult<NativeWindowProof>> read_native_window(std::int64_t pid,
                                                                                      std::uint64_t window) = 0;
  // Whether `window` is the process's single browser window.
  virtual boost::asio::awaitable<BrowserResult<bool>> enumerate_browser_windows(std::int64_t pid,
                                                                                std::uint64_t window) = 0;
  virtual boost::asio::awaitable<BrowserResult<std::optional<EndpointProof>>> prove_listener_owner(
      std::int64_t pid) = 0;
  // An owned endpoint a running process already exposes, without side
  // effects; the neutral answer is the refusal that lets the launch go on.
  virtual boost::asio::awaitable<BrowserResult<PrepareOutcome>> detect_owned_endpoint(const PrepareRequest& request);
  virtual boost::asio::awaitable<BrowserResult<std::optional<SpawnedEndpoint>>> discover_spawned_browser_endpoint(
      std::int64_t pid, std::string expected_url) = 0;
  virtual boost::asio::awaitable<BrowserResult<std::optional<EndpointProof>>> rediscover_existing_profile_endpoint(
      std::int64_t pid, std::string approved_url) = 0;
  // The pid's own loopback DevTools listener, exactly one; none: no listener.
  virtual boost::asio::awaitable<BrowserResult<std::optional<EndpointProof>>> find_existing_profile_endpoint(
      std::int64_t pid);
  // Enables remote debugging through the browser's own setup page.
  virtual boost::asio::awaitable<BrowserResult<ExistingProfileSetup>> find_browser_listener(
      BrowserSetupRequest request);
  // Finishes a setup that led to an attachment: whether its page was closed.
  virtual boost::asio::awaitable<BrowserResult<bool>> commit_browser_setup(BrowserSetupRequest request,
                                                                           bool displayed_consent_prompt);
  // Undoes a setup; the error to report: `failure`, or the rollback's own.
  virtual boost::asio::awaitable<BrowserError> roll_back_browser_setup(BrowserSetupRequest request,
                                                                       BrowserError failure);
  // Why trusted DevTools input would activate the browser window; none: it
  // stays in the background.
  virtual std::optional<std::string> trusted_input_posture_limitation() { return std::nullopt; }
  // Why attaching now would bring the browser to the front; none: it would not.
  virtual std::optional<std::string> background_attach_limitation(std::int64_t) { return std::nullopt; }
  virtual std::optional<std::int64_t> frontmost_pid() { return std::nullopt; }
  // Undoes remote debugging the driver enabled in a user's browser.
  virtual velmoran::Result<void> clean_up_existing_profile(std::int64_t, std::uint64_t, BrowserProduct) { return {}; }
  // Looks for and answers the browser's remote-debugging consent prompt,
  // setting `pressed` once it pressed its button; whether the outcome stayed
  // unconfirmed.
  virtual boost::asio::awaitable<BrowserResult<bool>> find_consent_prompt(std::shared_ptr<bool> pressed,
                                                                          std::int64_t pid, std::uint64_t window,
                                                                          std::uint8_t attempt);
  virtual boost::asio::awaitable<BrowserResult<bool>> close_abandoned_consent_prompt(std::int64_t, std::uint64_t);
  // Moves the session's agent cursor for a browser action; done when it is.
  virtual boost::asio::awaitable<void> browser_action_cursor(BrowserCursorRequest request);

  // What browser_action_cursor runs: the runtime sets the overlay's move
  // here before the first call; unset, the request is dropped.
  std::function<boost::asio::awaitable<void>(BrowserCursorRequest)> action_cursor;
};

using BrowserPlatformRef = std::shared_ptr<BrowserPlatform>;

}  // namespace quv::browser
