// The explanations of refusal codes: one sentence each of what to do, and
// the call that usually starts the recovery.

#include "driver/engine/recovery_hint.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/json_integers.hpp"

namespace quv::engine {

using boost::json::object;
using boost::json::value;

namespace {

// Turns a refusal code into a sentence of advice and, where one can be built, the call to make
// next. explain_refusal looks the code up first among fixed sentences and then among builder
// functions, which choose their wording from the tool name, the target hints and the result's
// JSON, reached through member, text_at and count_at. The next-call functions declared in the
// header may return none, so a hint can end up with its sentence alone. The result is only read
// here, and both tables are built on first use and stay unchanged afterwards.
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  // The pieces are only viewed while they are copied, so a caller may pass a std::string that
  // lives no longer than the call expression.
  for (auto p : pieces) out += p;
  return out;
}

// A clause, not a sentence: it has no capital and no final period, so each user supplies the words
// before it and the punctuation after it. Entry 14 puts it inside parentheses, for example. Being
// constexpr, it is ready before any run-time initialisation, kU's included.
constexpr std::string_view kA = "only if the user allows the window to come forward";
// A whole sentence with its period but no space on either side. Text in front of it must end with
// a space, and text after it must start with one, or the words run together. It is built during
// this file's static initialisation, so the builders that use it must not run before that.
const std::string kU = cat({R"~(Retry with delivery_mode:"foreground" )~", kA, "."});

using NextCallBuilder = std::optional<NextCall> (*)(const HintContext&);
using Builder = RecoveryHint (*)(const HintContext&);

// Follows the path one key at a time and returns the value at its end, or null when a key is
// missing, when a value on the way is not an object, or when the path is empty. The pointer leads
// into `o`, so it holds only while `o` lives unchanged.
const value* member(const object& o, std::initializer_list<std::string_view> path) {
  const object* at = &o;
  const value* v = nullptr;
  for (auto key : path) {
    // Tested at the start of the next step, not when `at` is set, so that the last value may be of
    // any type. With "detail" holding a string, the path refusal, detail still finds it, while
    // refusal, detail, reason stops here and gives null.
    if (!at) return nullptr;
    v = at->if_contains(key);
    if (!v) return nullptr;
    // Null when the value is not an object, which matters only if another key follows.
    at = v->if_object();
  }
  return v;
}

// Returns a copy of the text, so it outlives the JSON. A missing path and a value that is not a
// string both give none. Callers compare the optional directly with a literal: none is equal to no
// text, so `==` is false and `!=` is true for it.
std::optional<std::string> text_at(const object& o, std::initializer_list<std::string_view> path) {
  const value* v = member(o, path);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// A missing path is handed on as a null pointer. The callers take none to mean that there is no
// number to report, and leave the counts out of their sentence.
std::optional<std::uint64_t> count_at(const object& o, std::initializer_list<std::string_view> path) {
  return velmoran::json::unsigned_integer(member(o, path));
}

RecoveryHint made(std::string hint, std::optional<NextCall> next) { return {std::move(hint), std::move(next)}; }

// Entry 1: an action that cannot be delivered without taking the user's
// pointer or focus.
RecoveryHint background_unavailable(const HintContext& c) {
  // The tests of this function run from the most specific cause to the most general, and the first
  // match wins, so their order decides the advice. Here the mere presence of the member counts,
  // whatever its value.
  if (c.result.contains("window")) {
    return made(R"~(That desktop point is over a background app, so the action would use the user's pointer. Target the window instead: target {kind:"window", pid, window_id} with pixels from its own screenshot.)~",
                screenshot_only_read_call(c));
  }
  // Comes before the reasons, since most sentences below speak of a window the call was already
  // aimed at, while this call was aimed at the desktop.
  if (c.hints.desktop_scope) {
    return made(R"~(Desktop input uses the real pointer, so it has no background mode. To stay in the background, act inside the window: target {kind:"window", pid, window_id} with pixels from its screenshot. Foreground only if the user allows the pointer to move.)~",
                screenshot_only_read_call(c));
  }
  // None when the result gives no reason. Every comparison with it below is then false, and the
  // tool name or the recommended escalation decides instead.
  const auto reason = text_at(c.result, {"reason"});
  if (reason == "drag_and_drop_session") {
    return made(cat({R"~(No drop landed: the drag-and-drop session did not end at the drop point. Try a route that is not a drag first (Move button, menu item, shortcut). )~", kU}),
                window_read_call(c));
  }
  if (reason == "pointer_reading_toolkit") {
    return made(cat({R"~(This app's toolkit reads the real pointer, so background pixel clicks miss. Act by element (get_window_state, then element_token) or invoke_menu. )~", kU}),
                window_read_call(c));
  }
  // Gives no next call, because the remedy is to run the daemon in another way, which no read of
  // the window would bring about.
  if (reason == "windowserver_connection_invalid") {
    return made(R"~(The daemon has no valid WindowServer connection. Run the app-bundle daemon (not a bare `quv-driver serve`) and retry.)~",
                std::nullopt);
  }
  if (reason == "electron_main_process_unavailable") {
    return made(cat({R"~(This Electron window cannot take a background drag. Use the app's own controls (button, menu item or keyboard route). )~", kU}),
                window_read_call(c));
  }
  // The search is case-sensitive and looks anywhere in the reason, so it finds "Electron" inside a
  // longer text. The code electron_main_process_unavailable, in lower case, would not match and
  // needs its own test above.
  if (reason && reason->find("Electron") != std::string::npos) {
    // Scrolling and typing each have their own way round; every other tool gets the keystroke
    // wording. Each text ends with a space because kU is appended to it. An Electron scroll is
    // answered here and so never reaches the general scroll advice below.
    std::string_view text =
        c.tool == "scroll"
            ? R"~(Electron windows drop background scrolling. Query get_window_state for the item and act by element_token, or enlarge the window with set_window_frame. )~"
        : c.tool == "type_text"
            ? R"~(Electron windows drop background typing into web fields. Write the field with set_value(element_token, text), or type_text with the field's x,y. )~"
            : R"~(Electron windows drop background keystrokes. Act by element_token, write fields with set_value, and run menu commands with invoke_menu. )~";
    return made(cat({text, kU}), window_read_call(c));
  }
  // The closing sentence of this function suggests invoke_menu, which would send this tool back to
  // the call that was just refused, so it is answered before that. The advice ends in kA and not
  // kU, because it relies on bring_to_front and not on a delivery_mode.
  if (c.tool == "invoke_menu") {
    return made(cat({R"~(macOS keeps this menu item disabled while the app is behind the user's window. Use the same control in the window (get_window_state, then click by element_token). bring_to_front first )~", kA, "."}),
                window_read_call(c));
  }
  if (c.tool == "browser_prepare") {
    return made(cat({R"~(Not blocked: read the page through the window's accessibility tree with get_window_state and act by element_token. Use foreground delivery )~", kA, "."}),
                window_read_call(c));
  }
  // Reached only for a scroll whose reason matched nothing above. It also comes before the
  // recommended escalation, so a scroll recommended "page" still gets this sentence and not the
  // one about browser tools.
  if (c.tool == "scroll") {
    return made(cat({R"~(This window drops background wheel events. Find the item with a get_window_state query and act on it by element_token, with no scroll. )~", kU}),
                window_read_call(c));
  }
  // Looked at last, after the reasons and the tool names. A value other than "page" or "px", or
  // none at all, falls through to the general advice.
  const auto recommended = text_at(c.result, {"escalation", "recommended"});
  if (recommended == "page") {
    // Filled only when the window's arguments could be built. A NextCall without arguments is
    // written as {}, which would ask get_browser_state to read no window in particular, so in that
    // case there is no next call.
    std::optional<NextCall> next;
    if (auto arguments = window_target_call_arguments(c)) next = NextCall{"get_browser_state", std::move(arguments)};
    return made(R"~(This is a web page: use the browser tools, which leave the user's pointer alone. Read it with get_browser_state, then browser_click, browser_type or browser_pointer.)~",
                std::move(next));
  }
  // The pixels have to be taken from a picture, so the next call is the screenshot read and not
  // the full window read used by most branches here.
  if (recommended == "px") {
    return made(R"~(Use the pixel form instead: x,y from a fresh screenshot of this window (get_window_state).)~",
                screenshot_only_read_call(c));
  }
  // The catch-all for every refusal that nothing above recognised. The last piece starts with a
  // space because kU ends without one.
  return made(cat({R"~(No background route for this action. Try an element action, invoke_menu, a shortcut or the browser tools first. )~", kU, " Otherwise report the step as blocked."}),
              window_read_call(c));
}

// Entry 7.
RecoveryHint desktop_changed(const HintContext& c) {
  // A window read is preferred even for a call with desktop scope, as long as it can be built. The
  // whole desktop is read only when it cannot and the call was aimed at the desktop. With neither,
  // the sentence goes out without a next call.
  std::optional<NextCall> next = window_read_call(c);
  if (!next && c.hints.desktop_scope) next = desktop_state_call(c);
  return made(R"~(The screen changed since your last read, so nothing was sent. Read it again and aim from the fresh state.)~",
              std::move(next));
}

// Entry 23.
RecoveryHint type_text_incomplete(const HintContext& c) {
  // Kept apart from the count so that the advice is complete when the result carries no number.
  constexpr std::string_view rest = "Read the field to confirm, then type only the missing rest; do not resend it all.";
  std::string hint(rest);
  // Tests that a count is present, not that it is above zero, so a count of 0 is still reported.
  // With delivered_chars 12 the hint starts "Only the first 12 characters landed. Read the field
  // to confirm".
  if (auto n = count_at(c.result, {"delivered_chars"})) {
    hint = "Only the first " + std::to_string(*n) + " characters landed. " + hint;
  }
  // Part of the text is already in the field, so the next call reads what changed since the latest
  // read, as the table does for other actions that may have partly run.
  return made(std::move(hint), since_latest_read_call(c));
}

// Entry 34.
RecoveryHint element_disabled(const HintContext& c) {
  // The recommended escalation tells two kinds of disabled control apart. "foreground" means the
  // control is off because the app is behind, and the advice ends in bring_to_front. Any other
  // value, or none, means the app itself has it off, where bringing the window forward would not
  // help.
  if (text_at(c.result, {"escalation", "recommended"}) == "foreground") {
    return made(cat({R"~(The app disables this control while it is behind the user's window. Use the same control by element_token or invoke_menu. bring_to_front first )~", kA, "."}),
                window_read_call(c));
  }
  return made(R"~(The app disables this control for now, so nothing was sent. Read the window: it usually enables after you select a row or fill a required field. Do that first, or use a menu item or shortcut for the same action.)~",
              window_read_call(c));
}

// Entry 56: three refusals share the code.
RecoveryHint session_unavailable(const HintContext& c) {
  // This case is known only by how the refusal's message begins, so the text here must stay equal
  // to the wording of that message. If they drift apart, the case silently falls through to the
  // label advice. A missing message becomes an empty text, which does not match. The test precedes
  // the tool name, so a start_session over the limit is told to end sessions and not to pick
  // another label.
  if (text_at(c.result, {"refusal", "message"}).value_or("").starts_with("too many live sessions")) {
    return made(R"~(This connection holds as many sessions as it may. End the ones you no longer need with end_session (list_sessions shows them), then retry.)~",
                std::nullopt);
  }
  // Starting a session with the same label would meet the same refusal, so no next call is offered
  // and the sentence asks for a new label or a later retry.
  if (c.tool == "start_session") {
    return made(R"~(That label is held by another connection, or its end is still being cleaned up. Use a new session label, or retry once the connection that holds it has closed.)~",
                std::nullopt);
  }
  // Any tool other than start_session gets here, so starting a session is a step it has not just
  // tried.
  return made(R"~(This call reached no session. Name one with a session label, or start one with start_session first.)~",
              start_session_call(c));
}

// Entry 40.
RecoveryHint browser_consent_required(const HintContext& c) {
  // The tool decides what the missing consent means: browser_prepare was itself the attempt to
  // attach, browser_download needs a host that asks its user, and every other tool still has to
  // attach first.
  if (c.tool == "browser_prepare") {
    // A prompt that ran out of time can be answered on a second try, so this case repeats
    // browser_prepare. For every other reason a retry changes nothing, and the next call reads the
    // window instead.
    if (text_at(c.result, {"refusal", "detail", "reason"}) == "browser_consent_unanswered") {
      return made(R"~(Nobody answered the browser's "Allow remote debugging?" prompt in time, so the driver closed it. Ask the user to click Allow, then retry browser_prepare once. Meanwhile read the page with get_window_state.)~",
                  existing_profile_prepare_call(c));
    }
    return made(R"~(Attaching to this browser needs authorization from the user or the host. Retrying will not change that. Read the page through get_window_state and the accessibility tree instead, or ask the user to authorize it.)~",
                window_read_call(c));
  }
  // No next call is given, since repeating the tool over the same route would be refused again.
  if (c.tool == "browser_download") {
    return made(R"~(browser_download saves a file only when an MCP host sends it, which asks its user before it does. Call it through the driver's MCP server (quv-driver mcp) from a host that confirms destructive tools; retrying from here will not change that.)~",
                std::nullopt);
  }
  // The call taken from the refusal comes first, and the one for an existing profile is only a
  // fallback when the first cannot be built.
  auto next = refusal_prepare_call(c);
  if (!next) next = existing_profile_prepare_call(c);
  return made(R"~(Attach to this browser window first: make the browser_prepare call in next_call. It attaches, or refuses with nothing changed and says why. Do not switch to desktop pointer tools; they move the user's pointer.)~",
              std::move(next));
}

// Entry 41.
RecoveryHint browser_requires_setup(const HintContext& c) {
  // This sentence points at next_call, so it is used only once refusal_prepare_call has produced
  // one. The other sentence names the arguments to pass and still makes sense when
  // existing_profile_prepare_call gives none.
  if (auto next = refusal_prepare_call(c)) {
    return made(R"~(No browser endpoint is attached to this window yet. Make the browser_prepare call in next_call; it attaches, or refuses with nothing changed and says why. Do not switch to desktop pointer tools.)~",
                std::move(next));
  }
  return made(R"~(No browser endpoint is attached to this window yet. Call browser_prepare with this pid and window_id; it attaches, or refuses with nothing changed and says why. Do not switch to desktop pointer tools.)~",
              existing_profile_prepare_call(c));
}

// Entry 48.
RecoveryHint browser_input_trust_unavailable(const HintContext& c) {
  // The route is copied into the sentence between quotes, so a value R reads as input_route:"R".
  // There is no next call: the retry would need the ref and the other arguments of the refused
  // call, and the context keeps only those that name the target.
  if (auto route = text_at(c.result, {"refusal", "detail", "alternative_route"})) {
    return made(cat({R"~(Trusted input is not available in the background here. For a ref, retry with input_route:")~", *route,
                     R"~(" (a synthetic click). Foreground delivery )~", kA, "."}),
                std::nullopt);
  }
  // Without a named route, the page is read again before the single retry.
  return made(cat({R"~(Trusted browser input is not available right now. Read the page again with get_browser_state and retry once, or act through the accessibility tree. Foreground delivery )~", kA, "."}),
              browser_state_call(c));
}

// Entry 49.
RecoveryHint browser_input_incomplete(const HintContext& c) {
  // Complete advice by itself; the counts are only put in front of it.
  std::string hint = "Read the field with get_browser_state, then type only what is missing.";
  const auto delivered = count_at(c.result, {"refusal", "detail", "delivered_chars"});
  const auto requested = count_at(c.result, {"refusal", "detail", "requested_chars"});
  // Both numbers are needed, because "5 of" without a total says nothing. With 5 delivered and 20
  // requested the hint starts "Typing stopped after 5 of 20 characters. Read the field". These
  // counts sit under the refusal's detail, whereas type_text_incomplete finds its own at the top
  // of the result.
  if (delivered && requested) {
    hint = "Typing stopped after " + std::to_string(*delivered) + " of " + std::to_string(*requested) +
           " characters. " + hint;
  }
  return made(std::move(hint), browser_state_call(c));
}

// A tab whose page crashed: its refusal's reason says so, and an action's
// answer, which keeps only the refusal's message, says so there.
bool page_crashed(const HintContext& c) {
  // The reason is a code and must match exactly. The error's hint is a sentence, so only its
  // beginning is compared, and that beginning must stay in step with the text that writes it.
  // Either place is enough.
  return text_at(c.result, {"refusal", "detail", "reason"}) == "page_crashed" ||
         text_at(c.result, {"error", "hint"}).value_or("").starts_with("the tab's page crashed");
}

// Entry 47. A bound tab that did not answer, whose page crashed, or a page
// too large to read, is not a window without a browser route.
RecoveryHint browser_route_unavailable(const HintContext& c) {
  // Must come first: a crashed page in a bound tab would otherwise reach the branch for a tab that
  // did not answer, whose advice to read it again fails until the page has been loaded anew.
  if (page_crashed(c)) {
    // Without an address there is nothing to navigate to, so the next call is dropped. It is also
    // dropped when the call did not name its target_id and tab_id, since bound_tab_call needs
    // both.
    const auto url = text_at(c.result, {"refusal", "detail", "url"});
    return made(R"~(The tab's page crashed, so it answers nothing until it loads again. Reload it with browser_navigate to its address (or go elsewhere), then read it with get_browser_state.)~",
                url ? bound_tab_call(c, "browser_navigate", object{{"url", *url}}) : std::nullopt);
  }
  // Only a semantic read can be retried in the other format. A page_too_large refusal with any
  // other format, or with none stated, skips this branch and the next one and ends at the
  // accessibility advice.
  if (text_at(c.result, {"refusal", "detail", "reason"}) == "page_too_large" &&
      text_at(c.result, {"refusal", "detail", "format"}) == "semantic_v2") {
    return made(R"~(This page is too large for a semantic read. Read it with format:"dom_refs_v1", which lists refs of its own elements; a query or scope_ref does not make the semantic read smaller.)~",
                bound_tab_call(c, "get_browser_state", object{{"format", "dom_refs_v1"}}));
  }
  // The tab counts as bound only when the call named both ids. A refusal without a reason passes
  // the last test, since none differs from every text, and is treated as a tab that was slow to
  // answer.
  if (c.hints.target_id && c.hints.tab_id && text_at(c.result, {"refusal", "detail", "reason"}) != "page_too_large") {
    // The navigation may have gone through after all, so the tab is read first and the address
    // sent again only if the tab is not there.
    if (c.tool == "browser_navigate") {
      return made(R"~(The page did not finish loading in time, or the browser did not take the address. Read the tab with get_browser_state to see where it is, then retry browser_navigate once if it is not there.)~",
                  browser_state_call(c));
    }
    return made(R"~(The bound tab did not answer in time. Read it again with get_browser_state; if that is refused too, bind the window again with get_browser_state (pid and window_id).)~",
                browser_state_call(c));
  }
  // Reached without a bound tab, or for a page too large in a format that has no smaller
  // alternative here. Both are sent to the window's accessibility tree.
  return made(R"~(This window has no browser-tool route. Act on it through the accessibility tree instead: get_window_state, then click or set_value by element_token.)~",
              window_read_call(c));
}

// What browser_download answers, by the refusal's reason, when the
// download it started ended unfinished; nothing of it is left in the
// approved folder.
struct ReasonHint {
  std::string_view reason;
  std::string_view hint;
  // Null when no next call fits the advice; it is tested before it is called.
  NextCallBuilder next;
};
// Each reason stands here once, so the order of the rows does not matter. Only the canceled
// download has a next call, because its advice begins with reading the page again.
constexpr ReasonHint kUnfinishedDownloads[] = {
    {"download_timed_out", R"~(The download did not finish within the 30 seconds browser_download waits, so it was stopped and nothing of it was kept. It would take as long again: tell the user that this file needs another way to be fetched.)~", nullptr},
    {"driver_stopping", R"~(The driver stopped while the download ran, so the download was stopped and nothing of it was kept. Once the driver runs again, bind the browser window with get_browser_state and call browser_download again.)~", nullptr},
    {"download_canceled", R"~(The browser or the site canceled the download, and nothing of it was kept. Read the page with get_browser_state for what it says, and call browser_download again only if the page still offers the file.)~", &browser_state_call},
    {"connection_closed", R"~(The browser's connection closed during the download, and nothing of it was kept. Bind the browser window again with get_browser_state (pid and window_id from list_windows), then call browser_download again.)~", nullptr},
};

// Entry 50. A page-owned dialog, not the ref, is what stops the call when
// the refusal carries one.
RecoveryHint browser_action_unavailable(const HintContext& c) {
  const auto reason = text_at(c.result, {"refusal", "detail", "reason"});
  // This reason and the next are tested before the tool name, so they get the same answer from
  // every tool, browser_download included.
  if (reason == "navigation_pending") {
    return made(R"~(The tab is between two pages: its navigation waits to commit behind a dialog of the page being left, which the browser no longer answers. Navigate the tab again with browser_navigate, which closes the dialog; if that is refused too, ask the user to close the dialog in the browser window.)~",
                std::nullopt);
  }
  // The tab did not move, so the page that was open before can be read for the link.
  if (reason == "download_address") {
    return made(R"~(That address is a download, not a page, so the tab did not move. To save the file, read the page with get_browser_state for the ref of a link to it, then call browser_download with that ref and a destination_root the host approved.)~",
                browser_state_call(c));
  }
  if (c.tool == "browser_download") {
    // A download refused without a reason matches no row, because an empty optional equals no
    // text, and goes on to the general sentence below. Either way browser_download returns here
    // and never reaches the dialog branches.
    for (const auto& unfinished : kUnfinishedDownloads) {
      if (reason == unfinished.reason) {
        return made(std::string(unfinished.hint), unfinished.next ? unfinished.next(c) : std::nullopt);
      }
    }
    return made(R"~(The file was not saved, for the reason the refusal gives. Read the page again with get_browser_state and call browser_download with the ref of the link or button that starts the download.)~",
                browser_state_call(c));
  }
  // Only a dialog that is an object is examined; a missing or null one leaves the decision to the
  // tool name below.
  if (const value* dialog = member(c.result, {"refusal", "detail", "dialog"}); dialog && dialog->is_object()) {
    const object& d = dialog->get_object();
    const value* present = d.if_contains("present");
    // Only an explicit true counts as open. A "present" that is missing or not a boolean is read
    // as closed, so an empty dialog object leads to a new read of the page.
    if (!present || !present->is_bool() || !present->get_bool()) {
      return made(R"~(The dialog is no longer open. Read the page again with get_browser_state before acting.)~",
                  browser_state_call(c));
    }
    const value* resolvable = d.if_contains("resolvable");
    // The default is the opposite of the one for "present": only an explicit false means that the
    // driver cannot answer the dialog. {"present":true} goes on to the inspect advice, while
    // {"present":true,"resolvable":false} asks the user to close it.
    if (resolvable && resolvable->is_bool() && !resolvable->get_bool()) {
      return made(R"~(A page dialog blocks the tab, but it opened on a browser connection that has since closed, so the driver cannot answer it. Ask the user to close it in the browser window, then read the page again with get_browser_state.)~",
                  browser_state_call(c));
    }
    // The dialog_id needed to accept or dismiss comes from the inspect call, so that call has to
    // be first.
    return made(R"~(A page-owned JavaScript dialog blocks the tab. Inspect it with browser_dialog (action:"inspect"), accept or dismiss it with that dialog_id, then read the page again with get_browser_state.)~",
                dialog_inspect_call(c));
  }
  // Reached when the refusal carries no dialog object, so the sentence has to cover both a wrong
  // id and no open dialog.
  if (c.tool == "browser_dialog") {
    return made(R"~(That is not the tab's current dialog, or no dialog is open. Inspect the tab with browser_dialog (action:"inspect") for its current dialog_id, then resolve that one.)~",
                dialog_inspect_call(c));
  }
  return made(R"~(That ref does not support this action. Read the page again with get_browser_state and pick a ref that lists it, or use another browser tool such as browser_pointer.)~",
              browser_state_call(c));
}

// Entry 15, for a protected call nobody is there to confirm: this program
// has no confirmation provider, so only its start-up can allow the call.
RecoveryHint authorization_required(const HintContext& c) {
  // Ends with a colon and a space because a command description always follows, for either tool.
  constexpr std::string_view kNobody =
      "Nobody can confirm this call here: this quv-driver runs without a confirmation provider, so retrying will "
      "not help. Tell the user what was refused. The person who owns this computer can allow it at start-up: ";
  // Has no period of its own, because the callers below close the sentence after it.
  constexpr std::string_view kBounded =
      "quv-driver serve --permission-mode bounded --capability-manifest <file> --approve-capability-manifest, "
      "with a manifest that lists this operation";
  // browser_prepare has one more way to be allowed, the existing-profile grant, so its sentence
  // offers two start-up choices where the other tools get one. Neither has a next call: only a
  // restart with other options changes the answer.
  if (c.tool == "browser_prepare") {
    return made(cat({kNobody, "add --grant existing-profile to the quv-driver mcp (or serve) command, or run ",
                     kBounded, "."}),
                std::nullopt);
  }
  return made(cat({kNobody, "run ", kBounded, "."}), std::nullopt);
}

// A code whose sentence does not depend on the context. The hint is a std::string because some are
// joined with kA at run time, while the codes are views of literals. `next` may be null for advice
// that no call can start, and the lookup never reads `number`.
struct FixedEntry {
  int number;
  std::vector<std::string_view> codes;
  std::string hint;
  NextCallBuilder next;
};

// A code whose sentence depends on the context. `build` is called without a null test, so each
// entry must set it. A number may appear in both tables, as 15 does, since only the codes are
// matched.
struct BuiltEntry {
  int number;
  std::vector<std::string_view> codes;
  Builder build;
};

// The entries are numbered as they are documented; every code is listed
// once, so their order decides nothing.
const std::vector<FixedEntry>& fixed_entries() {
  // Built on the first call, once even if several threads arrive together, and only read from then
  // on. Entries whose action may already have run, such as 29, 30, 39 and 57, use
  // since_latest_read_call, so that the agent sees what changed before it repeats anything.
  static const std::vector<FixedEntry> entries{
      {2, {"foreground_unavailable"}, R"~(The window could not be brought forward, so nothing was sent. List the app's windows, check the window still exists, then retry or act by element instead.)~", &list_windows_call},
      {3, {"target_occluded"}, cat({R"~(Another window covers that point, so a background click would land on it. Act by element (get_window_state, then element_token). Bring the window forward )~", kA, R"~(.)~"}), &window_read_call},
      {4, {"stale_element_token"}, R"~(That element_token comes from an older read. Read the window again for fresh tokens, then act with the new one.)~", &window_read_call},
      {5, {"element_not_visible", "element_bounds_unavailable"}, R"~(The element has no on-screen bounds right now. Scroll it into view, or read the window again and pick a visible element. Use pixel x,y only if it is missing from the tree.)~", &window_read_call},
      {6, {"target_changed", "stale_target", "stale_observation"}, R"~(The window changed since your last read, so nothing was sent. Read it again and aim from the fresh state.)~", &window_read_call},
      {8, {"point_outside_window"}, R"~(x,y are pixels of that window's latest screenshot, and this point falls outside it. Look at the window to see its size, then aim inside it.)~", &screenshot_only_read_call},
      {9, {"px_frame_mismatch"}, R"~(The window's screenshot does not match its on-screen size, so no pixel was sent. Read the window again, or act by element_token instead of pixels.)~", &window_read_call},
      {10, {"px_capture_unavailable"}, R"~(The window could not be captured. Check Screen Recording with check_permissions, and act by element_token while it is missing.)~", &check_permissions_call},
      {11, {"window_target_not_found", "window_id_not_found", "px_window_not_found"}, R"~(No window matches that target now. List the app's windows and use a current window_id; launch or restore the app if it has none.)~", &list_windows_call},
      {12, {"window_id_required"}, R"~(This action is addressed to one exact window. Take its window_id from list_windows for this pid and retry with it.)~", &list_windows_call},
      {13, {"ambiguous_window_target"}, R"~(The app has several windows. Choose the window_id you mean from the candidates (or list_windows) and retry with it.)~", &list_windows_call},
      {14, {"window_minimized"}, cat({R"~(The window is minimized, so input would miss. Restore it (bring_to_front )~", kA, R"~(), then list the windows and retry.)~"}), &list_windows_call},
      {15, {"permission_denied", "authorization_declined", "authorization_canceled", "authorization_expired", "authorization_scope_mismatch", "authorization_host_failed", "authorization_suspended", "authorization_revoked", "bounded_resource_outside_manifest", "foreign_process_termination_denied", "unbounded_operation_requires_unrestricted", "pending_operator_approval"}, R"~(This session's permission rules, or the user, refused the call. Do not retry it or work around it. Tell the user what was refused and ask them to allow it if the task needs it.)~", nullptr},
      {16, {"security_prompt_protected"}, R"~(That is a system security or consent prompt, and answering it is the user's call. Do not click, type into or work around it: tell the user what it asks and wait.)~", nullptr},
      {17, {"os_permission_prompt_requires_trusted_host"}, R"~(Operating-system permission prompts are raised by the user or the host, not by tools. Check which grants are missing with check_permissions (prompt:false) and ask the user to grant them.)~", &check_permissions_call},
      {18, {"permission_required"}, R"~(A permission is still pending. Ask the user to approve it, check what is missing with check_permissions (prompt:false), then retry.)~", &check_permissions_call},
      {19, {"session_ended"}, R"~(That session has ended. Start it again with start_session (same label), or use a new session label.)~", &start_session_call},
      {20, {"session_owned_by_other_transport"}, R"~(That session is live on another connection, so it has not ended and start_session with its label is refused too. Make the call from that connection, or use a new session label.)~", nullptr},
      {21, {"session_not_started", "session_required"}, R"~(This call needs a started session. Call start_session with a short label, then repeat that label on later calls.)~", &start_session_call},
      {22, {"menu_path_unavailable", "option_not_found"}, R"~(That menu path or option does not exist in the app right now. Read the window to see the exact menu titles, then retry with them.)~", &window_read_call},
      {24, {"write_not_applied", "set_value_unavailable"}, cat({R"~(The control did not take that value. Click it and use type_text, or use a keyboard shortcut. Bring the window forward )~", kA, R"~(.)~"}), nullptr},
      {25, {"select_menu_would_raise_window"}, cat({R"~(Choose the option with set_value(element_token, option text); it never opens the menu. Open the menu with delivery_mode:"foreground" )~", kA, R"~(.)~"}), nullptr},
      {26, {"paste_target_is_browser_chrome"}, R"~(The focused field is the browser's own address bar, not the page. Focus the page field first (click it by element_token), or use browser_type for page text.)~", nullptr},
      {27, {"popup_keyboard_grab"}, R"~(A popup holds the keyboard. Dismiss it (click an item in it, or outside it), then send the keys again.)~", &window_read_call},
      {28, {"target_focus_unconfirmed"}, R"~(The window did not confirm keyboard focus, so no key was sent. Read the window, click a field in it by element_token, then send the keys.)~", &window_read_call},
      {29, {"delivery_failed", "foreground_partial_unknown"}, R"~(The input may have partly landed. Read the window before repeating anything.)~", &since_latest_read_call},
      {30, {"typed_output_mismatch", "action_outcome_mismatch", "tool_output_invalid"}, R"~(The driver could not confirm its own result, so the action may have run. Read the window before repeating it.)~", &since_latest_read_call},
      {31, {"lane_busy", "primary_target_busy"}, R"~(Another action is using this window's input. Wait a moment and retry once; do not fire parallel actions at one window.)~", nullptr},
      {32, {"desktop_coordinate_scope_required"}, R"~(x,y with no pid or window_id mean screen pixels, which need scope:"desktop". To act in one window, pass its pid and window_id with that window's screenshot pixels.)~", nullptr},
      {33, {"invalid_arguments"}, R"~(An argument is missing, misspelled or the wrong type. Check the tool's input schema (tools/list, or `quv-driver describe <tool>`) and resend valid arguments.)~", nullptr},
      {35, {"invalid_element_token"}, R"~(Use element_token exactly as <snapshot_id>:<row> from the latest read of this window. Read it again to get current tokens.)~", &window_read_call},
      {36, {"window_target_mismatch", "window_owner_pid_mismatch", "window_scope_unproven", "surface_identity_unproven", "bring_to_front_window_not_found", "bring_to_front_window_pid_mismatch", "bring_to_front_window_id_out_of_range", "bring_to_front_pid_out_of_range"}, R"~(That window could not be matched to the app. List the app's windows and use a current pid and window_id.)~", &list_windows_call},
      {37, {"input_delivery_unavailable"}, R"~(This window cannot take typed text reliably, so nothing was sent. Run the command in a process or terminal session instead, or open a terminal app whose input can be read back.)~", nullptr},
      {38, {"modified_pointer_unavailable"}, R"~(This pointer route cannot hold Shift, Ctrl or Alt during a drag. Drag without the modifier, or use the app's own menu item or keyboard shortcut for the same action.)~", &window_read_call},
      {39, {"ax_timeout"}, R"~(The app did not answer in time, so the effect is unknown. Read what changed before repeating, then retry once or aim by pixel x,y from a fresh screenshot.)~", &since_latest_read_call},
      {42, {"browser_ref_stale"}, R"~(That page ref no longer matches the live page. Read the page again with get_browser_state for fresh refs, then act on a new one.)~", &browser_state_call},
      {43, {"browser_binding_stale"}, R"~(The browser window or process changed since you bound it. Bind again with get_browser_state (pid and window_id from list_windows) and use the new target_id and tab_id.)~", &browser_window_state_call},
      {44, {"browser_binding_ambiguous"}, R"~(Several browser pages match this window, so none was chosen. Bind again with get_browser_state once the page you mean is the only match, or tell the user.)~", nullptr},
      {45, {"browser_tab_required", "browser_tab_not_found"}, R"~(This call needs a current tab_id. Bind the window with get_browser_state (pid and window_id); it returns target_id and tab_id.)~", &browser_window_state_call},
      {46, {"browser_wrong_target_refused"}, R"~(The driver could not prove this page belongs to that window, so it did nothing. Bind again with get_browser_state, using the browser's main window and pid, not a helper.)~", &browser_window_state_call},
      {51, {"browser_reconnect_exhausted"}, R"~(The browser connection dropped and did not come back. Bind again with get_browser_state; if it refuses, run browser_prepare from its next_call.)~", &browser_window_state_call},
      {52, {"browser_endpoint_owner_mismatch"}, R"~(The DevTools endpoint found is not provably this browser's, so it was refused. Act through get_window_state and the accessibility tree instead.)~", &window_read_call},
      {53, {"browser_consent_revoked", "browser_origin_outside_scope"}, R"~(Browser access was turned off or the page left the approved sites. Do not work around it. Tell the user, and continue without browser tools or ask them to allow it.)~", nullptr},
      {54, {"no_foreground_window"}, R"~(No window has the keyboard, so nothing was sent. Look at the screen with get_desktop_state; if the app you launched shows no window, launch it again with launch_app by its path, then click into its window and send the keys again.)~", &desktop_state_call},
      {57, {"action_interrupted"}, R"~(The driver stopped while this call ran, so it may have partly run. Once the driver is back, read the window before repeating it.)~", &since_latest_read_call},
      {55, {"window_input_unavailable"}, R"~(This screen takes input by its pixels only. Look at it with get_desktop_state, then aim with target {kind:"desktop", display_id:"primary"} and x,y from that picture.)~", &desktop_state_call},
  };
  return entries;
}

// Built once on first use, like the fixed table. A code that moves here because its sentence now
// depends on the context must leave the fixed table, which is searched first and would hide it.
const std::vector<BuiltEntry>& built_entries() {
  static const std::vector<BuiltEntry> entries{
      {1, {"background_unavailable", "background_occluded"}, &background_unavailable},
      {15, {"authorization_required"}, &authorization_required},
      {7, {"desktop_changed"}, &desktop_changed},
      {23, {"type_text_incomplete"}, &type_text_incomplete},
      {34, {"element_disabled"}, &element_disabled},
      {56, {"session_unavailable"}, &session_unavailable},
      {40, {"browser_consent_required"}, &browser_consent_required},
      {41, {"browser_requires_setup"}, &browser_requires_setup},
      {48, {"browser_input_trust_unavailable"}, &browser_input_trust_unavailable},
      {49, {"browser_input_incomplete"}, &browser_input_incomplete},
      {47, {"browser_route_unavailable"}, &browser_route_unavailable},
      {50, {"browser_action_unavailable"}, &browser_action_unavailable},
  };
  return entries;
}

// Compares whole codes, with case: a code that merely starts like a listed one is not found.
bool lists(const std::vector<std::string_view>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

// Returns texts of its own, so the hint stays valid after the context and the result it views are
// gone.
std::optional<RecoveryHint> explain_refusal(std::string_view code, const HintContext& context) {
  for (const auto& e : fixed_entries()) {
    // The sentence is copied because the table must keep it for later calls. A next-call function
    // may still return none here, and the hint then has only its sentence.
    if (lists(e.codes, code)) return RecoveryHint{e.hint, e.next ? e.next(context) : std::nullopt};
  }
  for (const auto& e : built_entries()) {
    // The builder makes both the sentence and the next call, since the two depend on the same
    // choice.
    if (lists(e.codes, code)) return e.build(context);
  }
  // A code in neither table has no explanation, which callers must tell apart from a hint without
  // a next call.
  return std::nullopt;
}

}  // namespace quv::engine
