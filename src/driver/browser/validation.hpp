#pragma once

// Before a browser tool changes a page, every fact its binding recorded is
// proven again against the live system: the grant and its generation, the
// process, the native window, the endpoint, the page target and its window.
// Exact or refused: a binding is never repaired and no other page is picked.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "base/time.hpp"
#include "driver/authorization/context.hpp"
#include "driver/browser/engine.hpp"
#include "driver/browser/targets.hpp"

namespace quv::browser {

struct ValidatedTab {
  BrowserBinding binding;
  TabEntry tab;
  NativeWindowProof native_window;
  std::string session_id;  // a fresh flat session on the tab's page target
  cdp::CdpSocketRef socket;
  // The native window whose input posture a trusted click must respect.
  std::optional<std::uint64_t> posture_subject;
};

BrowserResult<std::string> require_tab_id(const std::optional<std::string>& tab_id);

bool correlation_confirms_window(const std::optional<PageTargetCandidate>& correlated,
                                 std::optional<std::int64_t> bound_window);

// How long a navigation waits for a frame tree: of the page it replaces,
// or of the page it commits, which may be too busy in its script to answer.
inline constexpr std::chrono::seconds kNavigationFrameTreeLimit{2};

// The page's live top-level document URL; while a dialog of the page is
// open, or opens during the ask, the target's URL. So too before the tab's
// first navigation commits (its first document has no URL), and, for a
// `navigation`, when the page shows no frame tree within two seconds: the
// browser holds a page's own commands while a navigation to a new document
// is in flight, and the target's URL is then the one the tab is loading,
// which the navigation replaces.
boost::asio::awaitable<BrowserResult<std::string>> prove_live_document_url(velmoran::time::Clock& clock,
                                                                           cdp::CdpSocketRef socket,
                                                                           std::string target_id,
                                                                           std::string session_id,
                                                                           bool navigation = false);

// `authorization`: the call's context (none outside a call).
boost::asio::awaitable<BrowserResult<ValidatedTab>> validate_browser_binding(
    BrowserEngine& engine, std::string session, std::string target_id, std::optional<std::string> tab_id,
    const authorization::AuthorizationContext* authorization);

}  // namespace quv::browser
