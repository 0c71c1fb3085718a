#include "driver/browser/cdp/command.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/async.hpp"
#include "base/json.hpp"
#include "driver/browser/cdp/socket_state.hpp"

namespace quv::browser::cdp {

namespace asio = boost::asio;
using velmoran::Result;
using velmoran::fail;

namespace {

// Reviewed for the user's own profile: reading pages and acting in them as
// the person would, nothing that changes the browser or leaves it.
constexpr std::array<std::string_view, 34> kExistingProfileMethods{
    "Accessibility.getFullAXTree",
    "Browser.cancelDownload",
    "Browser.getWindowBounds",
    "Browser.getWindowForTarget",
    "Browser.setDownloadBehavior",
    "DOM.describeNode",
    "DOM.focus",
    "DOM.getBoxModel",
    "DOM.getDocument",
    "DOM.getNodeForLocation",
    "DOM.resolveNode",
    "DOM.scrollIntoViewIfNeeded",
    "DOM.setFileInputFiles",
    "DOMSnapshot.captureSnapshot",
    "Emulation.setFocusEmulationEnabled",
    "Input.dispatchKeyEvent",
    "Input.dispatchMouseEvent",
    "Input.insertText",
    "Page.bringToFront",
    "Page.captureScreenshot",
    "Page.enable",
    "Page.getFrameTree",
    "Page.getLayoutMetrics",
    "Page.handleJavaScriptDialog",
    "Page.navigate",
    "Page.stopLoading",
    "Runtime.callFunctionOn",
    "Runtime.evaluate",
    "Target.activateTarget",
    "Target.attachToTarget",
    "Target.detachFromTarget",
    "Target.getTargetInfo",
    "Target.getTargets",
    "Target.setAutoAttach",
};
static_assert(std::is_sorted(kExistingProfileMethods.begin(), kExistingProfileMethods.end()));

std::string command_text(std::uint64_t id, const std::string& method, const boost::json::value& params,
                         const std::optional<std::string>& session_id) {
  velmoran::json::Writer w(64 + method.size());
  w.begin_object();
  w.key("id");
  w.u64(id);
  w.key("method");
  w.string(method);
  w.key("params");
  w.value(params);
  if (session_id) {
    w.key("sessionId");
    w.string(*session_id);
  }
  w.end_object();
  return std::move(w).str();
}

asio::awaitable<Result<void>> write_message(std::shared_ptr<velmoran::ws::Socket> ws, std::string text) {
  co_return co_await ws->write_text(std::move(text));
}

void forget_pending(CdpSocketShared& shared, std::uint64_t id) {
  std::lock_guard lock(shared.pending_mutex);
  shared.pending.erase(id);
}

}  // namespace

std::span<const std::string_view> existing_profile_methods() { return kExistingProfileMethods; }

bool existing_profile_allows(std::string_view method) {
  return std::binary_search(kExistingProfileMethods.begin(), kExistingProfileMethods.end(), method);
}

std::string duration_text(velmoran::time::Clock::Duration duration) {
  using std::chrono::nanoseconds;
  const auto ns = std::chrono::duration_cast<nanoseconds>(duration).count();
  const bool seconds = ns >= 1'000'000'000;
  const std::int64_t unit = seconds ? 1'000'000'000 : 1'000'000;
  std::string out = std::to_string(ns / unit);
  if (auto rest = ns % unit) {
    std::string fraction = std::to_string(rest);
    fraction.insert(0, (seconds ? 9 : 6) - fraction.size(), '0');
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + (seconds ? "s" : "ms");
}

asio::awaitable<Result<boost::json::value>> send_cdp_command(CdpSocketRef socket, std::string method,
                                                             boost::json::value params,
                                                             std::optional<std::string> session_id,
                                                             velmoran::time::Clock::Duration timeout) {
  auto& state = socket->state();
  auto& shared = *state.shared;
  if (state.existing_profile && !existing_profile_allows(method)) {
    co_return fail("existing-profile CDP policy refused method " + method +
                   "; the reviewed personal-profile command set cannot be bypassed");
  }
  if (shared.closed) co_return fail("CDP socket closed before " + method);
  // A crashed page answers nothing on its sessions until a navigation
  // brings a renderer back.
  const bool page_bound = session_id && method != "Page.navigate";
  if (page_bound && session_target_crashed(*socket, *session_id)) co_return fail("CDP target crashed before " + method);
  const auto id = state.next_id.fetch_add(1);
  ReplySlot slot(state.strand);
  {
    std::lock_guard lock(shared.pending_mutex);
    shared.pending.emplace(id, PendingCommand{slot, session_id});
  }
  // The reader may have emptied the table, or failed the session's
  // commands, between the checks.
  if (shared.closed) {
    forget_pending(shared, id);
    co_return fail("CDP socket closed before " + method);
  }
  if (page_bound && session_target_crashed(*socket, *session_id)) {
    forget_pending(shared, id);
    co_return fail("CDP target crashed before " + method);
  }
  auto text = command_text(id, method, params, session_id);
  co_await state.writer.lock();
  // On the socket's strand, handed back by run_on: the caller's loop (a
  // daemon connection's, freed as the daemon stops) is let go of on that
  // loop, not on the strand's thread after the caller has resumed.
  auto writing = write_message(state.ws, std::move(text));
  auto written = co_await velmoran::async::run_on<Result<void>>(state.strand, std::move(writing));
  state.writer.unlock();
  if (!written) {
    forget_pending(shared, id);
    co_return fail("CDP send failed during " + method + ": " + written.error().message);
  }
  auto outcome = co_await slot.wait_for(*state.clock, timeout);
  if (!outcome) {
    forget_pending(shared, id);
    co_return fail("CDP " + method + " timed out after " + duration_text(timeout));
  }
  if (auto* value = std::get_if<boost::json::value>(&*outcome)) co_return std::move(*value);
  if (auto* error = std::get_if<CdpErrorReply>(&*outcome)) {
    if (error->code) co_return fail("CDP " + method + " failed (" + std::to_string(*error->code) + "): " + error->message);
    co_return fail("CDP " + method + " failed: " + error->message);
  }
  if (auto* lost = std::get_if<SessionLost>(&*outcome)) {
    co_return fail(std::string(lost->crashed ? "CDP target crashed during " : "CDP session detached during ") + method);
  }
  co_return fail("CDP socket closed during " + method);
}

asio::awaitable<Result<boost::json::value>> call_cdp(CdpSocketRef socket, std::string method,
                                                     boost::json::value params, std::optional<std::string> session_id) {
  return send_cdp_command(std::move(socket), std::move(method), std::move(params), std::move(session_id),
                          kCdpCommandTimeout);
}

}  // namespace quv::browser::cdp
