#pragma once

// The browser engine's shared context, one per driver state: the platform,
// the socket registry, the binding store, the grants, the keyed gates, the
// driver-owned isolated browsers with the launch backoff. And what hands a
// bound tab its DevTools socket, its gate and its page session.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "driver/browser/bindings.hpp"
#include "driver/browser/cdp/registry.hpp"
#include "driver/browser/gates.hpp"
#include "driver/browser/grants.hpp"
#include "driver/browser/records.hpp"

namespace quv::authorization {
class ProcessTerminationTable;
}

namespace quv::browser {

struct LaunchBackoff {
  std::optional<std::string> last_failure;
  std::optional<velmoran::time::Clock::Instant> retry_after;
  std::uint32_t consecutive_failures = 0;
};

struct OwnedIsolatedBrowser {
  std::optional<ProcessFingerprint> fingerprint;
  OwnedProfile profile;
  std::vector<std::string> sessions;
  std::shared_ptr<IsolatedBrowserProcess> process;
  std::int64_t pid = 0;
};

// The process's start-up permission mode; none when it did not resolve.
std::optional<PermissionMode> driver_startup_mode();

struct BrowserEngine {
  BrowserEngine(BrowserPlatformRef platform, std::shared_ptr<velmoran::time::Clock> clock,
                cdp::CdpSocketRegistryRef registry, boost::asio::any_io_executor blocking)
      : platform(std::move(platform)), clock(std::move(clock)), registry(std::move(registry)),
        blocking(std::move(blocking)) {}
  ~BrowserEngine();

  BrowserPlatformRef platform;
  std::shared_ptr<velmoran::time::Clock> clock;
  cdp::CdpSocketRegistryRef registry;
  boost::asio::any_io_executor blocking;
  BindingStore bindings;
  BrowserGrantStore grants;
  std::shared_ptr<KeyedGates> gates = std::make_shared<KeyedGates>();
  std::mutex owned_mutex;
  std::vector<OwnedIsolatedBrowser> owned;
  std::mutex backoff_mutex;
  LaunchBackoff backoff;
  // The mode grants are recorded and checked under when the call has none:
  // the driver's start-up mode, none when that did not resolve.
  std::optional<PermissionMode> startup_mode = driver_startup_mode();
  // The runtime's records of the processes its sessions launched: an
  // isolated browser that ends goes from every session it was recorded for.
  std::weak_ptr<authorization::ProcessTerminationTable> launched_processes;
};

using BrowserEngineRef = std::shared_ptr<BrowserEngine>;

// Whether `pid` is a driver-launched isolated browser of `session`, still
// the same process.
boost::asio::awaitable<bool> is_owned_isolated_browser(BrowserEngine& engine, const std::string& session,
                                                       std::int64_t pid);

boost::asio::awaitable<BrowserResult<cdp::CdpSocketRef>> connect_owned_endpoint(BrowserEngine& engine, std::string url);
// The gate that serialises reconnects of one approved browser endpoint.
GateKey grant_gate_key(const BrowserGrant& grant);
// The grant's socket, re-established under a bounded budget when it broke.
boost::asio::awaitable<BrowserResult<std::pair<cdp::CdpSocketRef, BrowserGrant>>> reconnect_browser(
    BrowserEngine& engine, std::string session, std::optional<std::string> transport, std::uint64_t pid,
    std::optional<PermissionMode> mode);
boost::asio::awaitable<BrowserResult<cdp::CdpSocketRef>> connect_binding_socket(BrowserEngine& engine,
                                                                                std::string session,
                                                                                BrowserBinding binding,
                                                                                std::optional<PermissionMode> mode);

// The page's gate for a bound tab.
boost::asio::awaitable<BrowserResult<GateGuard>> acquire_keyed_gate(BrowserEngine& engine, std::string session,
                                                                    std::string target_id, std::string tab_id);

// The time-out of the page domain's enable right after an attach; a page
// that misses it is still handed out.
inline constexpr std::chrono::seconds kPageEnableTimeout{2};
// A flat-mode session on the page target, its page domain enabled unless a
// dialog is open.
boost::asio::awaitable<BrowserResult<std::string>> attach_page_target(cdp::CdpSocketRef socket, std::string target_id);

// A bound tab ready to read: copies of its binding and tab, the binding's
// live socket and a fresh page session on the tab.
struct TabPage {
  BrowserBinding binding;
  TabEntry tab;
  cdp::CdpSocketRef socket;
  std::string session_id;
};
boost::asio::awaitable<BrowserResult<TabPage>> open_tab_page(BrowserEngine& engine, std::string session,
                                                             std::string target_id, std::string tab_id,
                                                             std::optional<PermissionMode> mode);

// What a call on a tab answers once the tab was closed.
BrowserError tab_closed_error(const std::string& tab_id);
// The refusal of a call on a tab whose page crashed (with the address it
// crashed at, to load it again), or which is gone; none while it is there.
boost::asio::awaitable<std::optional<BrowserError>> lost_tab_refusal(cdp::CdpSocketRef socket, TabEntry tab);

// What an ended session leaves: its bindings, its grants with their
// sockets, the isolated browsers it launched (ended, their ephemeral
// profiles removed) and the clean-ups of the user's browser it owes. Failed
// clean-ups are kept under the key, tried first when it ends again, and
// their texts joined by "; " are the result.
boost::asio::awaitable<std::optional<std::string>> end_browser_session(BrowserEngine& engine, std::string session);
// The sessions' end hook for the browser code: a blocking call on the
// caller's thread, which returns what end_browser_session does. It holds the
// engine weakly; once the engine is gone there is nothing left to end.
std::function<std::optional<std::string>(const std::string& session)> browser_session_end_hook(
    std::weak_ptr<BrowserEngine> engine);
// What a revoked runtime held: every grant and owned browser of sessions
// under `prefix`.
boost::asio::awaitable<void> release_runtime_browser_connections(BrowserEngine& engine, std::string prefix);

}  // namespace quv::browser
