#pragma once

// The proofs a binding rests on: which page targets an endpoint shows and
// in which browser windows, that a native window and an endpoint belong to
// the named process, and how a page correlates with the native window.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "driver/browser/cdp/socket.hpp"
#include "driver/browser/platform.hpp"

namespace quv::browser {

inline constexpr double kExactBoundsTolerance = 8.0;

struct PageTargetCandidate {
  std::optional<std::int64_t> cdp_window_id;
  std::optional<Bounds> cdp_bounds;  // present exactly when the window id is
  std::string cdp_target_id;
  std::string title;
  std::string url;
};

boost::asio::awaitable<BrowserResult<std::vector<PageTargetCandidate>>> discover_page_targets(cdp::CdpSocketRef socket);

boost::asio::awaitable<BrowserResult<NativeWindowProof>> prove_native_window_owner(BrowserPlatform& platform,
                                                                                   std::int64_t pid,
                                                                                   std::uint64_t window);
boost::asio::awaitable<BrowserResult<EndpointProof>> prove_owned_endpoint(BrowserPlatform& platform, std::int64_t pid);
boost::asio::awaitable<BrowserResult<EndpointProof>> prove_existing_profile_endpoint(BrowserPlatform& platform,
                                                                                     std::string url, std::int64_t pid);

bool bounds_match_exactly(const PageTargetCandidate& candidate, const Bounds& native);

BrowserError unsupported_engine_refusal(EngineFamily family, BrowserProduct product, std::string_view operation);

// One candidate per CDP window, first seen first; a page whose title the
// native title holds wins its window.
std::vector<PageTargetCandidate> group_candidates_by_window(const std::string& native_title,
                                                            const std::vector<PageTargetCandidate>& candidates);
// The single page of a single browser window, when the platform says the
// native window is the process's only one.
std::optional<PageTargetCandidate> correlate_native_window(const std::string& native_title,
                                                           const std::vector<PageTargetCandidate>& candidates,
                                                           bool single_window);

}  // namespace quv::browser
