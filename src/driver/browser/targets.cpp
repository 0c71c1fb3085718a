/*
 * Lists a browser's page targets over CDP, relates them to native windows, and checks that windows
 * and DevTools endpoints belong to the expected process. Discovery gives each page a candidate,
 * with a window id and bounds where the browser can report them. Grouping reduces the candidates
 * to one per window, and correlation accepts a result only when a single one is left. The
 * ownership proofs ask the platform and then compare the pid in its answer with the requested one.
 * Failures travel back as a BrowserError in the result, and no state is kept between calls.
 */
#include "driver/browser/targets.hpp"

#include <boost/json/object.hpp>

#include <cmath>
#include <limits>

#include "base/json_tree.hpp"
#include "driver/browser/cdp/command.hpp"

namespace quv::browser {

using boost::json::object;
using boost::json::value;

namespace {

// Discovery reports each of its own failures through this, so its callers see one error kind and
// tell the causes apart by message.
BrowserError route(std::string message) {
  return cdp::browser_error(BrowserErrorKind::browser_route_unavailable, std::move(message));
}

// A missing key and a value of another type both read as empty. That suits url and title; targetId
// is checked separately because a page can't be used without it.
std::string string_or_empty(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Boost.JSON stores a number as one of three kinds depending on how it was written: 10 is an int64
// and 10.5 a double. Window bounds may arrive as either, so all kinds are accepted.
std::optional<double> number(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

std::string_view engine_family_value(EngineFamily family) {
  switch (family) {
    case EngineFamily::chromium:
      return "chromium";
    case EngineFamily::gecko:
      return "gecko";
    case EngineFamily::webkit:
      return "webkit";
    case EngineFamily::unknown:
      break;
  }
  return "unknown";
}

// The enum value is the index, so the entries must stand in the order of BrowserProduct's
// enumerators. A new product needs an entry here and in browser_product_display.
std::string_view browser_product_value(BrowserProduct product) {
  static constexpr std::string_view kNames[] = {"google_chrome", "chromium", "microsoft_edge", "brave",   "vivaldi",
                                                "opera",         "arc",      "electron",       "firefox", "safari",
                                                "other"};
  return kNames[static_cast<std::size_t>(product)];
}

// Indexed in the same way as browser_product_value, so the two tables must keep the same order.
std::string_view browser_product_display(BrowserProduct product) {
  static constexpr std::string_view kNames[] = {"GoogleChrome", "Chromium", "MicrosoftEdge", "Brave",   "Vivaldi",
                                                "Opera",        "Arc",      "Electron",      "Firefox", "Safari",
                                                "Other"};
  return kNames[static_cast<std::size_t>(product)];
}

std::string_view endpoint_transport_value(EndpointTransport transport) {
  switch (transport) {
    case EndpointTransport::spawned_exact:
      return "spawned_exact";
    case EndpointTransport::dev_tools_active_port:
      return "dev_tools_active_port";
    case EndpointTransport::legacy_json_version:
      return "legacy_json_version";
    case EndpointTransport::embedded_descendant:
      break;
  }
  return "embedded_descendant";
}

// Asks for the target list, then for each page's window and that window's bounds, one call after
// another. A failure on one page fails the whole discovery, so a caller never takes a partial list
// for a full one. The two exceptions are a browser that lacks the window command and a page that
// has no window.
boost::asio::awaitable<BrowserResult<std::vector<PageTargetCandidate>>> discover_page_targets(
    cdp::CdpSocketRef socket) {
  auto listed_call = cdp::call_cdp(socket, "Target.getTargets", object{});
  auto listed = co_await std::move(listed_call);
  if (!listed) co_return std::unexpected(route("Target.getTargets failed: " + listed.error().message));
  const value* infos = listed->is_object() ? listed->get_object().if_contains("targetInfos") : nullptr;
  if (!infos || !infos->is_array()) co_return std::unexpected(route("Target.getTargets returned no targetInfos array"));
  std::vector<PageTargetCandidate> out;
  for (const auto& info : infos->get_array()) {
    if (!info.is_object()) continue;
    const object& o = info.get_object();
    const value* type = o.if_contains("type");
    if (!type || !type->is_string() || type->get_string() != "page") continue;
    PageTargetCandidate candidate;
    candidate.url = string_or_empty(o, "url");
    // Tested before targetId, so a DevTools page is passed over even when its id is missing.
    if (candidate.url.starts_with("devtools://")) continue;
    const value* id = o.if_contains("targetId");
    if (!id || !id->is_string()) co_return std::unexpected(route("Target.getTargets returned a page without targetId"));
    candidate.cdp_target_id = std::string(id->get_string());
    candidate.title = string_or_empty(o, "title");
    auto window_call =
        cdp::call_cdp(socket, "Browser.getWindowForTarget", object{{"targetId", candidate.cdp_target_id}});
    auto window = co_await std::move(window_call);
    if (!window) {
      const std::string& text = window.error().message;
      // The JSON-RPC code for an unknown method: this browser can't report windows at all. The
      // page is kept without id and bounds, and correlate_native_window can still accept it if it
      // is the only candidate.
      if (contains(text, "(-32601)")) {
        out.push_back(std::move(candidate));
        continue;
      }
      // The code alone is a general server error, so the text must match as well. Such a page has
      // no window to correlate and is left out; other errors end discovery.
      if (contains(text, "(-32000)") && contains(text, "Browser window not found")) continue;
      co_return std::unexpected(route("Browser.getWindowForTarget failed while proving the native window: " + text));
    }
    const value* window_id = window->is_object() ? window->get_object().if_contains("windowId") : nullptr;
    // Either integer kind will do, but an unsigned id must fit in int64 for the cast below to keep
    // its value: 2^63 is refused.
    if (!window_id ||
        !(window_id->is_int64() ||
          (window_id->is_uint64() && window_id->get_uint64() <= std::numeric_limits<std::int64_t>::max()))) {
      co_return std::unexpected(route("Browser.getWindowForTarget returned no windowId"));
    }
    const std::int64_t wid =
        window_id->is_int64() ? window_id->get_int64() : static_cast<std::int64_t>(window_id->get_uint64());
    auto bounds_call = cdp::call_cdp(socket, "Browser.getWindowBounds", object{{"windowId", wid}});
    auto bounds = co_await std::move(bounds_call);
    if (!bounds) {
      co_return std::unexpected(
          route("Browser.getWindowBounds failed while proving the native window: " + bounds.error().message));
    }
    const value* b = bounds->is_object() ? bounds->get_object().if_contains("bounds") : nullptr;
    if (!b || !b->is_object()) co_return std::unexpected(route("Browser.getWindowBounds returned no bounds object"));
    Bounds read;
    // Pairs each JSON key with the field it fills, so the error can name the missing one, as in
    // "returned no numeric width".
    for (auto [name, slot] : {std::pair{"left", &read.left}, std::pair{"top", &read.top},
                              std::pair{"width", &read.width}, std::pair{"height", &read.height}}) {
      auto n = number(b->get_object().if_contains(name));
      if (!n) co_return std::unexpected(route(std::string("Browser.getWindowBounds returned no numeric ") + name));
      *slot = *n;
    }
    // Set only once both calls have succeeded, so a candidate has both a window id and bounds or
    // neither.
    candidate.cdp_window_id = wid;
    candidate.cdp_bounds = read;
    out.push_back(std::move(candidate));
  }
  co_return out;
}

// Platform errors pass through unchanged. An answer that names another pid is refused, so a window
// number alone is not enough to claim a window.
boost::asio::awaitable<BrowserResult<NativeWindowProof>> prove_native_window_owner(BrowserPlatform& platform,
                                                                                   std::int64_t pid,
                                                                                   std::uint64_t window) {
  auto proof = co_await platform.read_native_window(pid, window);
  if (!proof) co_return std::unexpected(proof.error());
  if (proof->owner_pid != pid) {
    co_return std::unexpected(cdp::browser_error(BrowserErrorKind::browser_wrong_target_refused,
                                                 "native ownership proof attributes window " + std::to_string(window) +
                                                     " to pid " + std::to_string(proof->owner_pid) +
                                                     " \xE2\x80\x94 not the requested pid " + std::to_string(pid)));
  }
  co_return *proof;
}

// The answer has two layers: an outer result that carries a platform error, and an inner optional
// that is empty when no endpoint was found. Both must be checked, in this order, before the owner
// is read. An empty answer asks for setup, while another owner is a mismatch, so callers can tell
// "nothing there" from "someone else's".
boost::asio::awaitable<BrowserResult<EndpointProof>> prove_owned_endpoint(BrowserPlatform& platform, std::int64_t pid) {
  auto proof = co_await platform.prove_listener_owner(pid);
  if (!proof) co_return std::unexpected(proof.error());
  if (!*proof) {
    co_return std::unexpected(cdp::browser_error(BrowserErrorKind::browser_requires_setup,
                                                 "no owned DevTools endpoint for pid " + std::to_string(pid) +
                                                     " \xE2\x80\x94 run browser_prepare explicitly to set one up"));
  }
  if ((*proof)->owner_pid != pid) {
    co_return std::unexpected(cdp::browser_error(BrowserErrorKind::browser_endpoint_owner_mismatch,
                                                 "endpoint ownership proof attributes the endpoint to pid " +
                                                     std::to_string((*proof)->owner_pid) + " but the target is pid " +
                                                     std::to_string(pid)));
  }
  co_return **proof;
}

// Follows the same steps as prove_owned_endpoint, but for an endpoint whose URL is already known.
// The URL is taken by value, so the coroutine owns it even if it starts after the caller's string
// is gone; the platform is held by reference and must outlive the await.
boost::asio::awaitable<BrowserResult<EndpointProof>> prove_existing_profile_endpoint(BrowserPlatform& platform,
                                                                                     std::string url,
                                                                                     std::int64_t pid) {
  auto rediscover = platform.rediscover_existing_profile_endpoint(pid, std::move(url));
  auto proof = co_await std::move(rediscover);
  if (!proof) co_return std::unexpected(proof.error());
  if (!*proof) {
    co_return std::unexpected(
        cdp::browser_error(BrowserErrorKind::browser_requires_setup,
                           "the approved existing-profile DevTools endpoint is no longer available"));
  }
  // Finding the endpoint again is not enough, since another process may be listening there by now.
  if ((*proof)->owner_pid != pid) {
    co_return std::unexpected(cdp::browser_error(BrowserErrorKind::browser_endpoint_owner_mismatch,
                                                 "the existing-profile endpoint is not owned by the approved browser "
                                                 "process"));
  }
  co_return **proof;
}

// Without CDP bounds there is nothing to compare, so the answer is false. Each of the four values
// must lie within the tolerance by itself, with the limit included; small differences are not
// added up.
bool bounds_match_exactly(const PageTargetCandidate& candidate, const Bounds& native) {
  if (!candidate.cdp_bounds) return false;
  const Bounds& b = *candidate.cdp_bounds;
  auto near = [](double a, double c) { return std::fabs(a - c) <= kExactBoundsTolerance; };
  return near(b.left, native.left) && near(b.top, native.top) && near(b.width, native.width) &&
         near(b.height, native.height);
}

// Builds the refusal for an engine that has no usable route. The message is for people; the detail
// object carries the same reason as fixed codes, together with the operation and product, so a
// client can branch on it without parsing text.
BrowserError unsupported_engine_refusal(EngineFamily family, BrowserProduct product, std::string_view operation) {
  std::string message, protocol, limitation;
  switch (family) {
    case EngineFamily::chromium:
      message = "this Chromium-family browser does not expose a supported CDP route";
      protocol = "cdp";
      limitation = "cdp_unavailable";
      break;
    case EngineFamily::gecko:
      message =
          "Firefox browser tools require a WebDriver BiDi or Remote Agent route; attaching to an ordinary "
          "running profile is not supported";
      protocol = "webdriver_bidi";
      limitation = "remote_agent_requires_launch_time_enablement";
      break;
    case EngineFamily::webkit:
      message =
          "Safari browser tools require a WebKit-native automation route; Safari does not expose an attachable "
          "CDP endpoint for an ordinary running profile";
      protocol = "webkit_automation";
      limitation = "no_attachable_runtime_endpoint";
      break;
    case EngineFamily::unknown:
      message = "this browser engine has no supported typed browser route";
      protocol = "unknown";
      limitation = "engine_route_unavailable";
      break;
  }
  value detail = object{{"engine_family", engine_family_value(family)},
                        {"limitation", limitation},
                        {"operation", operation},
                        {"product", browser_product_value(product)},
                        {"required_protocol", protocol}};
  velmoran::json::sort_keys(detail);
  return cdp::with_browser_error_detail(cdp::browser_error(BrowserErrorKind::browser_route_unavailable, message),
                                        std::move(detail));
}

// Keeps one candidate per CDP window, in order of first appearance. The first tab seen stands for
// its window until a later one fits the native title better. With tabs "Inbox" and "News" in
// window 7 and the native title "News - Browser", "Inbox" is kept first and then replaced by
// "News".
std::vector<PageTargetCandidate> group_candidates_by_window(const std::string& native_title,
                                                            const std::vector<PageTargetCandidate>& candidates) {
  std::vector<PageTargetCandidate> groups;
  for (const auto& candidate : candidates) {
    // Without a window id nothing shows that two pages share a window, so each stays a group of
    // its own.
    if (!candidate.cdp_window_id) {
      groups.push_back(candidate);
      continue;
    }
    auto kept = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.cdp_window_id == candidate.cdp_window_id; });
    if (kept == groups.end()) {
      groups.push_back(candidate);
    } else if (!contains(native_title, kept->title) && contains(native_title, candidate.title)) {
      *kept = candidate;
    }
  }
  return groups;
}

// Gives a candidate only when there is no choice to make; otherwise it returns none instead of
// guessing. The caller must state through single_window that there is just one native window, as
// the candidates can't show that.
std::optional<PageTargetCandidate> correlate_native_window(const std::string& native_title,
                                                           const std::vector<PageTargetCandidate>& candidates,
                                                           bool single_window) {
  if (!single_window) return std::nullopt;
  // The case of a browser without window commands: a lone page with neither id nor bounds is
  // accepted. Two such pages form two groups below and give none.
  if (candidates.size() == 1 && !candidates[0].cdp_window_id && !candidates[0].cdp_bounds) return candidates[0];
  auto groups = group_candidates_by_window(native_title, candidates);
  // Several tabs of one window reduce to one group and pass; tabs spread over windows 7 and 9
  // leave two groups and give none.
  if (groups.size() == 1 && groups[0].cdp_window_id) return groups[0];
  return std::nullopt;
}

}  // namespace quv::browser
