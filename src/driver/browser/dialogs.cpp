#include "driver/browser/dialogs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "driver/browser/action_steps.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/page_state.hpp"
#include "driver/engine/results.hpp"
#include "driver/input/readers.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;
using Kind = BrowserErrorKind;

object dialog_summary(const cdp::PendingDialog& dialog) {
  return object{{"present", true},
                {"kind", dialog.kind},
                {"dialog_id", cdp::dialog_id(dialog)},
                {"resolvable", !dialog.session_detached}};
}

object dialog_escalation() {
  return object{{"recommended", "page"},
                {"reason",
                 "the click opened a page-owned JavaScript dialog; resolve it with browser_dialog, then refresh page "
                 "state"}};
}

asio::awaitable<WatchedCommand> send_watching_dialog(velmoran::time::Clock& clock, cdp::CdpSocketRef socket,
                                                     std::string target_id, std::string method, value params,
                                                     std::string session_id, HeldCheck held) {
  auto sending = cdp::call_cdp(socket, std::move(method), std::move(params), std::move(session_id));
  auto watching = run_watching_dialog(clock, std::move(socket), std::move(target_id), std::move(sending),
                                      std::nullopt, std::move(held));
  co_return co_await std::move(watching);
}

BrowserError dialog_blocks_read(const cdp::PendingDialog& dialog) {
  return cdp::with_browser_error_detail(
      cdp::browser_error(BrowserErrorKind::browser_action_unavailable,
                         "a page-owned " + dialog.kind + " dialog (dialog_id " + cdp::dialog_id(dialog) +
                             ") is open on the exact tab and blocks the page, so it cannot be read; inspect and "
                             "resolve it with browser_dialog, then read the page again"),
      object{{"dialog", dialog_summary(dialog)}});
}

asio::awaitable<BrowserError> navigation_held_by_dialog(const ValidatedTab& tab, cdp::PendingDialog dialog) {
  const std::string opened = dialog.kind + " dialog (dialog_id " + cdp::dialog_id(dialog) + ")";
  object detail{{"dialog", dialog_summary(dialog)}};
  auto held = [&](std::string message) {
    return cdp::with_browser_error_detail(cdp::browser_error(Kind::browser_action_unavailable, std::move(message)),
                                          std::move(detail));
  };
  if (dialog.kind == "beforeunload") {
    co_return held("leaving the page opened its " + opened +
                   ", and the navigation waits on it: accept it with browser_dialog to leave the page, or dismiss it "
                   "to stay");
  }
  // Once the new page is committing, the page being left keeps its dialog
  // and the browser no longer answers it: only another navigation moves on.
  auto stopping = cdp::call_cdp(tab.socket, "Page.stopLoading", object{}, tab.session_id);
  if (co_await std::move(stopping)) {
    co_return held("the page opened a " + opened +
                   " before the navigation could leave it, so the navigation was stopped and the tab still shows "
                   "that page: resolve the dialog with browser_dialog, then navigate again");
  }
  detail["reason"] = kNavigationPending;
  co_return held("the page opened a " + opened +
                 " while the navigation was committing, and the browser can no longer answer it: navigate again with "
                 "browser_navigate, which closes the dialog");
}

namespace {

ToolResult ok_result(std::string text, object structured) {
  ToolResult r = engine::text_tool_result(std::move(text));
  r.structured = value(std::move(structured));
  return r;
}

BrowserError unavailable(std::string message) { return cdp::browser_error(Kind::browser_action_unavailable, std::move(message)); }

// The tab's dialog events reach the connection; the refusal when they cannot.
asio::awaitable<std::optional<BrowserError>> watch_dialog_events(const ValidatedTab& tab) {
  const auto& target = tab.tab.cdp_target_id;
  if (cdp::pending_dialog_for_target(*tab.socket, target) || cdp::target_has_cdp_session(*tab.socket, target)) {
    co_return std::nullopt;
  }
  cdp::register_cdp_session(*tab.socket, tab.session_id, target);
  auto enabling = cdp::send_cdp_command(tab.socket, "Page.enable", object{}, tab.session_id, std::chrono::seconds(2));
  auto enabled = co_await std::move(enabling);
  if (!enabled && !cdp::pending_dialog_for_target(*tab.socket, target)) {
    cdp::forget_cdp_session(*tab.socket, tab.session_id, target);
    co_return unavailable("the exact tab does not expose JavaScript dialog events: " + enabled.error().message);
  }
  // Events the reader has already received are recorded before the read.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<ToolResult> browser_dialog_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                value arguments) {
  auto read = required_strings(arguments, {"target_id", "tab_id", "action"});
  if (!read) co_return std::move(read.error());
  const std::vector<std::string>& fields = *read;
  const std::string& target_id = fields[0];
  const std::string& tab_id = fields[1];
  const std::string& action = fields[2];
  if (action != "inspect" && action != "accept" && action != "dismiss") {
    co_return engine::tool_error_result("action must be inspect, accept, or dismiss");
  }
  const std::string mode = input::string_arg(arguments, "delivery_mode").value_or("background");
  if (mode != "background" && mode != "foreground") {
    co_return engine::tool_error_result("delivery_mode must be background or foreground");
  }
  auto session = require_session_scope(scope);
  if (!session) co_return std::move(session.error());
  auto entering = enter_bound_tab(engine, *session, target_id, tab_id, scope ? &scope->authorization : nullptr);
  auto bound = co_await std::move(entering);
  if (!bound) co_return browser_refusal_result(bound.error());
  const ValidatedTab& tab = bound->tab;
  const std::string& target = tab.tab.cdp_target_id;
  {
    auto watching = watch_dialog_events(tab);
    if (auto refused = co_await std::move(watching)) co_return browser_refusal_result(*refused);
  }
  const auto dialog = cdp::pending_dialog_for_target(*tab.socket, target);
  object echo{{"status", "ok"}, {"target_id", target_id}, {"tab_id", tab_id}};
  if (!dialog) {
    if (action != "inspect") {
      co_return browser_refusal_result(unavailable("no current page-owned JavaScript dialog exists on the exact tab"));
    }
    echo["present"] = false;
    co_return ok_result("no page-owned JavaScript dialog is open in " + tab_id, std::move(echo));
  }
  const std::string id = cdp::dialog_id(*dialog);
  if (action == "inspect") {
    echo["present"] = true;
    echo["dialog_id"] = id;
    echo["kind"] = dialog->kind;
    echo["resolvable"] = !dialog->session_detached;
    co_return ok_result(dialog->kind + " dialog is open in " + tab_id, std::move(echo));
  }
  if (dialog->session_detached) {
    co_return browser_refusal_result(cdp::with_browser_error_detail(
        unavailable("the dialog's CDP session was detached, so the driver cannot resolve it; close it in the browser"),
        object{{"dialog", dialog_summary(*dialog)}}));
  }
  auto given_id = input::get_string_arg(arguments, "dialog_id");
  if (!given_id) co_return std::move(given_id.error());
  if (*given_id != id) {
    co_return browser_refusal_result(unavailable("the dialog capability is stale or belongs to another dialog"));
  }
  const auto prompt_text = input::string_arg(arguments, "prompt_text");
  const bool accept = action == "accept";
  if (prompt_text && !(accept && dialog->kind == "prompt")) {
    co_return engine::tool_error_result("prompt_text is valid only when accepting a prompt dialog");
  }
  object params{{"accept", accept}};
  if (prompt_text) params["promptText"] = *prompt_text;
  auto resolving = cdp::call_cdp(tab.socket, "Page.handleJavaScriptDialog", std::move(params), dialog->session_id);
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    const std::string& text = resolved.error().message;
    if (text.find("(-32602)") != std::string::npos && text.find("No dialog is showing") != std::string::npos) {
      cdp::clear_dialog_if_sequence(*tab.socket, target, dialog->sequence);
      co_return browser_refusal_result(cdp::with_browser_error_detail(
          unavailable("the dialog is no longer showing on the exact tab; refresh page state"),
          object{{"dialog", object{{"present", false}}}}));
    }
    // The page is being replaced by a navigation that waits behind its
    // dialog: the browser has the dialog no more for DevTools.
    if (text.find("(-32000)") != std::string::npos && text.find("Not attached to an active page") != std::string::npos) {
      cdp::clear_dialog_if_sequence(*tab.socket, target, dialog->sequence);
      co_return browser_refusal_result(cdp::with_browser_error_detail(
          unavailable("the dialog's page is being replaced by a navigation that waits behind the dialog, so the "
                      "browser can no longer answer it; navigate the tab again with browser_navigate, which closes "
                      "it"),
          object{{"dialog", object{{"present", false}}}, {"reason", kNavigationPending}}));
    }
    co_return browser_refusal_result(unavailable("the exact JavaScript dialog could not be resolved: " + text));
  }
  cdp::clear_dialog_if_sequence(*tab.socket, target, dialog->sequence);
  echo["dialog_id"] = id;
  echo["kind"] = dialog->kind;
  echo["action"] = action;
  co_return ok_result(action + "ed " + dialog->kind + " dialog in " + tab_id, std::move(echo));
}

}  // namespace quv::browser
