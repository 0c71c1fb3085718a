/*
 * Turns a stored binding into a tab that can be acted on, by running a fixed chain of proofs in
 * which the first failure ends the call with a typed refusal. Cheap checks of the binding and tab
 * records come first, then the grant, process, native window and endpoint, and only then is the
 * socket connected and the page targets listed. Each stage feeds later ones: the native proof
 * supplies the title and bounds used to confirm the browser window, and the socket carries target
 * discovery, the session attach and the URL proof. The URL proof asks the page for its frame tree
 * and falls back to the browser's target record when the page cannot answer.
 */
#include "driver/browser/validation.hpp"

#include <boost/json/object.hpp>

#include "driver/authorization/manifest_checks.hpp"
#include "driver/authorization/process_fingerprint.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/cdp/socket.hpp"
#include "driver/browser/dialogs.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using Kind = BrowserErrorKind;

// Refuses a call that names no tab instead of choosing one for it. Just absence is tested here: an
// empty string passes and must still be found among the binding's tabs by the caller.
BrowserResult<std::string> require_tab_id(const std::optional<std::string>& tab_id) {
  if (!tab_id) {
    return std::unexpected(
        cdp::browser_error(Kind::browser_tab_required, "this operation requires an explicit tab_id from get_browser_state"));
  }
  return *tab_id;
}

// True when both window ids are present and equal. Two missing ids do not confirm anything: a
// correlated window 7 against a bound 7 passes, while 7 against none, or none against none, fails.
bool correlation_confirms_window(const std::optional<PageTargetCandidate>& correlated,
                                 std::optional<std::int64_t> bound_window) {
  return correlated && correlated->cdp_window_id && bound_window && *correlated->cdp_window_id == *bound_window;
}

namespace {

// Gives an empty view for a failed reply, a missing path and a non-string value alike, so callers
// need one test. The view points into the reply, which must stay alive and unassigned while the
// view is used.
std::string_view url_at(const velmoran::Result<value>& reply, std::string_view pointer) {
  boost::system::error_code ec;
  const value* url = reply ? reply->find_pointer(pointer, ec) : nullptr;
  return url && url->is_string() ? std::string_view(url->get_string()) : std::string_view();
}

}  // namespace

// Tries the page first and the target record second, then falls back to the address kept with a
// dialog. An empty URL is never returned as a success from the frame tree or the record.
asio::awaitable<BrowserResult<std::string>> prove_live_document_url(velmoran::time::Clock& clock,
                                                                    cdp::CdpSocketRef socket, std::string target_id,
                                                                    std::string session_id, bool navigation) {
  std::optional<cdp::PendingDialog> dialog = cdp::pending_dialog_for_target(*socket, target_id);
  // Not filled when an open dialog or a crash skips the page command; the same condition then
  // selects the target record below, which assigns it before it is read.
  velmoran::Result<value> reply;
  // The page answers its frame tree without a URL, or not in the time a
  // navigation gives it.
  bool held = false;
  if (!dialog && !cdp::target_crashed(*socket, target_id)) {
    // A page that shows a dialog answers nothing until it goes, so one that
    // opens meanwhile ends the wait for the frame tree.
    const auto limit = navigation ? velmoran::time::Clock::Duration(kNavigationFrameTreeLimit) : cdp::kCdpCommandTimeout;
    auto sending = cdp::send_cdp_command(socket, "Page.getFrameTree", object{}, session_id, limit);
    auto watching = run_watching_dialog(clock, socket, target_id, std::move(sending));
    auto watched = co_await std::move(watching);
    dialog = std::move(watched.dialog);
    // The outcome is taken only when no dialog ended the wait, since it is dereferenced without a
    // test.
    if (!dialog) reply = std::move(*watched.outcome);
    // A timeout is recognised by its exact message, so this text must stay equal to the one the
    // command layer produces. If they drift apart, a slow navigation fails instead of falling back
    // to the target record.
    const std::string timed_out = "CDP Page.getFrameTree timed out after " + cdp::duration_text(limit);
    // A successful reply with no URL counts as held for each caller, but a timeout does so only
    // for a navigation. Other failures keep their error and are refused below, unless a dialog or
    // crash selects the record.
    held = !dialog && (reply ? url_at(reply, "/frameTree/frame/url").empty()
                             : navigation && reply.error().message == timed_out);
  }
  // The target's own record answers while a dialog or a navigation holds the
  // page, and once its page crashed, at the address it crashed at.
  const bool from_record = dialog || held || cdp::target_crashed(*socket, target_id);
  if (from_record) {
    // Sent without the page's session id, so the answer does not depend on a page that is blocked
    // or crashed.
    auto asked = cdp::call_cdp(socket, "Target.getTargetInfo", object{{"targetId", target_id}});
    reply = co_await std::move(asked);
  }
  if (!reply) {
    co_return std::unexpected(cdp::browser_error(Kind::browser_route_unavailable,
                                      "could not prove the live top-level browser document: " + reply.error().message));
  }
  // The two replies keep the URL under different paths, so the pointer must follow the same choice
  // that picked the reply.
  const std::string_view url = url_at(reply, from_record ? "/targetInfo/url" : "/frameTree/frame/url");
  if (!url.empty()) co_return std::string(url);
  if (dialog) {
    // A navigation that waits to commit behind the dialog leaves the target
    // without an address; the page that opened the dialog still shows.
    if (!dialog->page_url.empty()) co_return dialog->page_url;
    co_return std::unexpected(cdp::browser_error(
        Kind::browser_route_unavailable,
        "could not prove the live top-level browser document: a navigation of the tab has not committed yet"));
  }
  co_return std::unexpected(
      cdp::browser_error(Kind::browser_origin_outside_scope, "the live top-level browser origin could not be proven"));
}

// Runs the proofs in order and returns a tab with a newly attached session. Nothing is retried,
// and a stale binding is reported to the caller, who has to bind again.
asio::awaitable<BrowserResult<ValidatedTab>> validate_browser_binding(
    BrowserEngine& engine, std::string session, std::string target_id, std::optional<std::string> tab_id,
    const authorization::AuthorizationContext* authorization) {
  auto refuse = [](Kind kind, std::string message) -> BrowserResult<ValidatedTab> {
    return std::unexpected(cdp::browser_error(kind, std::move(message)));
  };
  BrowserPlatform& platform = *engine.platform;
  // The mode of the call's own authorization wins; the engine's startup mode serves calls that
  // carry none.
  const std::optional<PermissionMode> mode =
      authorization ? std::optional<PermissionMode>(authorization->mode) : engine.startup_mode;
  auto found = engine.bindings.lookup_binding(session, target_id);
  if (!found) co_return std::unexpected(found.error());
  const BrowserBinding& binding = *found;
  // A binding matched by title alone could point at a different window with the same title, so it
  // is refused before any live check is made.
  if (binding.heuristic) {
    co_return refuse(Kind::browser_wrong_target_refused,
                     "this binding is heuristic (title-only) \xE2\x80\x94 mutations require an exact bounds- or "
                     "cardinality-correlated binding");
  }
  auto required = require_tab_id(tab_id);
  if (!required) co_return std::unexpected(required.error());
  const TabEntry* tab = find_tab(binding, *required);
  if (!tab) co_return std::unexpected(tab_not_known_error(*required, target_id));
  // A tab recorded under generation 3 is refused once its binding is at generation 4, even if its
  // target id is still listed.
  if (tab->generation != binding.connection_generation) {
    co_return refuse(Kind::browser_binding_stale, "the tab capability belongs to an older browser connection generation");
  }
  const auto upid = static_cast<std::uint64_t>(binding.pid);
  // The grant must still hold the binding's generation, before and after the
  // socket is connected: a reconnect moves it, and the call that caused one
  // must not act through the new connection.
  auto grant_holds = [&]() -> asio::awaitable<std::optional<BrowserError>> {
    auto grant = co_await check_browser_grant(engine, session, binding.transport_session, upid, mode);
    if (!grant) co_return grant.error();
    if (!*grant) {
      co_return cdp::browser_error(Kind::browser_consent_required,
                        "the existing-profile grant ended; approve and bind the browser again");
    }
    if ((*grant)->connection_generation != binding.connection_generation) {
      co_return cdp::browser_error(Kind::browser_binding_stale,
                        "the browser connection generation changed; re-run get_browser_state");
    }
    co_return std::nullopt;
  };
  // Generation zero marks a binding without a grant to check; such bindings have to prove
  // themselves through their access class below.
  if (binding.connection_generation != 0) {
    if (auto stale = co_await grant_holds()) co_return std::unexpected(*stale);
  }
  switch (binding.endpoint_access_class) {
    case AccessClass::existing_profile_approved:
      // A zero generation skipped the grant check above, so letting it through here would accept
      // an existing profile with no proof of consent.
      if (binding.connection_generation == 0) {
        co_return refuse(Kind::browser_binding_stale,
                         "the approved existing-profile binding has no live connection generation");
      }
      break;
    case AccessClass::embedded_application: {
      // The process is identified afresh, and a failed lookup counts the same as a process that no
      // longer hosts an embedded browser.
      auto identity = co_await platform.identify_browser_process(binding.pid);
      if (!identity || !identity->embedded_host) {
        co_return refuse(Kind::browser_binding_stale,
                         "the process is no longer proven to be the approved embedded browser host");
      }
      break;
    }
    // Refused whatever the binding's generation is.
    case AccessClass::external_consumer_browser:
      co_return refuse(Kind::browser_consent_required,
                       "a standalone consumer browser cannot use the generation-zero endpoint route");
    case AccessClass::driver_owned: {
      // Ownership may be recorded under the calling session or under the transport session that
      // the binding kept, so the second is tried when the first does not own the browser.
      bool owned = co_await is_owned_isolated_browser(engine, session, binding.pid);
      if (!owned && binding.transport_session) {
        owned = co_await is_owned_isolated_browser(engine, *binding.transport_session, binding.pid);
      }
      if (!owned) {
        co_return refuse(Kind::browser_consent_required,
                         "the driver-owned browser lifecycle ended; prepare and bind it again");
      }
      break;
    }
  }
  // A pid alone does not identify a process, because the system can hand it to a new one after the
  // old one exits.
  auto fingerprint = co_await platform.browser_process_fingerprint(binding.pid);
  if (!fingerprint) co_return std::unexpected(fingerprint.error());
  if (!authorization::same_process(binding.fingerprint, *fingerprint)) {
    co_return refuse(Kind::browser_binding_stale, "process fingerprint for pid " + std::to_string(binding.pid) +
                                                      " changed since binding \xE2\x80\x94 the browser restarted or "
                                                      "the pid was reused");
  }
  auto native = co_await prove_native_window_owner(platform, binding.pid, binding.window_id);
  if (!native) co_return std::unexpected(native.error());
  BrowserResult<EndpointProof> endpoint;
  // The two routes prove different things: a granted profile checks the recorded URL against the
  // process, while the other finds the endpoint from the pid alone. Both results must then equal
  // the recorded URL and transport.
  if (binding.connection_generation != 0) {
    auto proving = prove_existing_profile_endpoint(platform, binding.endpoint_url, binding.pid);
    endpoint = co_await std::move(proving);
  } else {
    endpoint = co_await prove_owned_endpoint(platform, binding.pid);
  }
  if (!endpoint) co_return std::unexpected(endpoint.error());
  if (endpoint->url != binding.endpoint_url) {
    co_return refuse(Kind::browser_binding_stale,
                     "the owned DevTools endpoint changed since binding \xE2\x80\x94 re-run get_browser_state");
  }
  if (endpoint->transport != binding.endpoint_transport) {
    co_return refuse(Kind::browser_binding_stale,
                     "the DevTools endpoint transport changed since binding; prepare and bind again");
  }
  auto connecting = connect_binding_socket(engine, session, binding, mode);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return std::unexpected(socket.error());
  if (binding.connection_generation != 0) {
    if (auto stale = co_await grant_holds()) co_return std::unexpected(*stale);
  }
  auto discovering = discover_page_targets(*socket);
  auto candidates = co_await std::move(discovering);
  if (!candidates) co_return std::unexpected(candidates.error());
  const PageTargetCandidate* candidate = nullptr;
  // The tab is matched by its exact target id. The pointer kept here refers into the candidate
  // list, which must not change while it is used.
  for (const auto& c : *candidates) {
    if (c.cdp_target_id == tab->cdp_target_id) {
      candidate = &c;
      break;
    }
  }
  if (!candidate) {
    co_return std::unexpected(tab_closed_error(*required));
  }
  if (binding.cdp_window_id) {
    // A candidate that reports no window id is also unequal to a recorded one. With window 7
    // bound, both window 9 and a missing id are refused.
    if (candidate->cdp_window_id != binding.cdp_window_id) {
      co_return refuse(Kind::browser_wrong_target_refused, "the tab moved to a different browser window since binding");
    }
    // Differing bounds are not yet a refusal. The title, the page targets and the platform's
    // window enumeration are correlated afresh, and the result must name the very window id that
    // was bound.
    if (!bounds_match_exactly(*candidate, native->bounds)) {
      auto single = co_await platform.enumerate_browser_windows(binding.pid, binding.window_id);
      if (!single) co_return std::unexpected(single.error());
      if (!correlation_confirms_window(correlate_native_window(native->title, *candidates, *single),
                                       binding.cdp_window_id)) {
        co_return refuse(Kind::browser_wrong_target_refused,
                         "CDP window no longer has an exact geometry or singleton-cardinality correlation with the "
                         "native window \xE2\x80\x94 refusing to mutate it");
      }
    }
  } else {
    // Without a window id, being the sole candidate is the proof. Two page targets, or one that
    // now reports a window id, fail here and the platform is not asked; otherwise it must confirm
    // the single window too.
    bool single_page = candidates->size() == 1 && !candidates->front().cdp_window_id;
    if (single_page) {
      auto single = co_await platform.enumerate_browser_windows(binding.pid, binding.window_id);
      if (!single) co_return std::unexpected(single.error());
      single_page = *single;
    }
    if (!single_page) {
      co_return refuse(Kind::browser_wrong_target_refused,
                       "the embedded browser is no longer provably single-page and single-window");
    }
  }
  // Attached after the window checks, so a refusal above opens no page session. The URL proof
  // below needs this session.
  auto attaching = attach_page_target(*socket, tab->cdp_target_id);
  auto page_session = co_await std::move(attaching);
  if (!page_session) co_return std::unexpected(page_session.error());
  // The origin is checked only for a call whose authorization carries a manifest. The URL is read
  // live because the tab may have navigated since it was bound, and a URL that cannot be proven
  // refuses the call.
  if (authorization && authorization->manifest) {
    auto proving = prove_live_document_url(*engine.clock, *socket, tab->cdp_target_id, *page_session);
    auto url = co_await std::move(proving);
    if (!url) co_return std::unexpected(url.error());
    if (auto outside = authorization::check_browser_origin_scope(*authorization->manifest, *url)) {
      co_return refuse(Kind::browser_origin_outside_scope, *outside);
    }
  }
  // Binding, tab and window proof are held by value, so the result does not depend on this call's
  // locals.
  ValidatedTab validated{binding, *tab, *native, std::move(*page_session), *socket, binding.window_id};
  co_return validated;
}

}  // namespace quv::browser
