// browser_click, browser_pointer and browser_dialog against a real Chromium
// window under Xvfb and openbox: what the page's own event log received,
// the dialogs its handlers opened, the refusals that send nothing, and the
// window in front (xdotool) while trusted input stays in the background.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "base/proc.hpp"
#include "driver/browser/action_steps.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/cdp/endpoint.hpp"
#include "driver/browser/catalogue.hpp"
#include "driver/browser/click.hpp"
#include "driver/browser/dialogs.hpp"
#include "driver/browser/input_point.hpp"
#include "driver/browser/linux/linux_test_support.hpp"
#include "driver/browser/page_tools.hpp"
#include "driver/browser/pointer.hpp"
#include "driver/browser/semantic_snapshot.hpp"
#include "driver/browser/tools.hpp"
#include "driver/browser/typing.hpp"
#include "driver/browser/download.hpp"
#include "driver/browser/file_input.hpp"
#include "driver/browser/validation.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "base/test_paths.hpp"

namespace quv::browser {
namespace {

using boost::json::object;
using boost::json::parse;
using boost::json::value;
using engine::HookRequest;
using engine::ToolResult;
using testing::Rig;
using testing::run;
using testing::session;

// One bound Chromium tab plus everything the tests need to drive and observe it. Each test calls
// open() for a fresh page and new refs, sends tool calls through the wrappers built on call(),
// then reads the effect back with eval() or oracle(). Those two reads are separate from the tools
// under test, so a tool's own answer can be checked against what the page recorded.
struct Browser {
  Browser() {
    // The page server announces itself on its first output line: "PORTS 4000" gives word "PORTS"
    // and port 4000. Another first word throws, because without the port no page address can be
    // built.
    std::istringstream ports(pages.read_line());
    std::string word;
    ports >> word >> port;
    if (word != "PORTS") throw std::runtime_error("action_pages.mjs did not start");
    // The body runs after all members are built, so pages and rig are both ready here. The
    // binding's ids are copied because the result is local to the constructor, while the tool
    // calls and the DevTools calls need them for as long as the fixture lives.
    auto bound = rig.launch_and_bind();
    pid = bound.pid;
    window = bound.window;
    target = bound.target;
    tab = bound.tab;
    socket = bound.socket;
    page_session = bound.page_session;
    cdp_target = bound.cdp_target;
  }
  // A destructor body runs before the members are destroyed, so the engine and its io context are
  // still there to end session "s1".
  ~Browser() { run(rig.io, end_browser_session(*rig.engine, "s1")); }

  // Loads the page afresh and reads its refs by name.
  void open() {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/actions";
    ASSERT_TRUE(run(rig.io, cdp::call_cdp(socket, "Page.navigate", object{{"url", url}}, page_session)));
    // Page.navigate can answer before the document has loaded, so the state is polled. While a
    // read fails, eval() yields an error string that does not equal "complete", and the poll
    // simply tries again.
    ASSERT_TRUE(testing::eventually([&] { return eval("document.readyState") == value("complete"); }));
    // Chromium drops input until a navigated page has painted its content,
    // yet acknowledges the events: a click sent earlier never reaches it.
    ASSERT_TRUE(testing::eventually(
        [&] { return eval("performance.getEntriesByName('first-contentful-paint').length") == value(1); }));
    // Taken once the page is loaded and painted, since the refs describe the document as it stands
    // at this moment. The whole tab is asked for; the optional parts of the request stay unset.
    auto s = run(rig.io, semantic_page_snapshot(*rig.engine, SemanticRequest{"s1", target, tab, std::nullopt,
                                                                             std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_TRUE(s) << s.error().message;
    // Refs from the previous load would be stale on the new document, so none may survive in the
    // map.
    refs.clear();
    for (const auto& r : s->refs) {
      // Nodes without a name are left out, and when two nodes share a name the later one wins. A
      // control the tests look up therefore needs a name of its own on the page.
      if (r.node.name) refs[*r.node.name] = r.ref;
    }
    // Two known names stand for a usable snapshot. The check matters because refs[...] on a
    // missing name inserts an empty ref, and the failure would then surface later as a puzzling
    // refusal; the outline shows what was read instead.
    ASSERT_TRUE(refs.contains("Count") && refs.contains("List")) << s->outline;
  }

  // Evaluates an expression in the page and returns its result as JSON. It does not throw on a
  // failed call: that becomes an "error: ..." string, and an expression without a value, such as
  // undefined, becomes null. Either one then shows up in the failed comparison.
  value eval(const std::string& expression) {
    auto read = run(rig.io, cdp::call_cdp(socket, "Runtime.evaluate",
                                          object{{"expression", expression}, {"returnByValue", true}}, page_session));
    if (!read) return value("error: " + read.error().message);
    boost::system::error_code ec;
    // The error_code overload returns a null pointer for a missing path, where the throwing form
    // would end the test.
    const value* v = read->find_pointer("/result/value", ec);
    return v ? *v : value(nullptr);
  }

  // The same, read by the npm DevTools client on a connection of its own.
  value oracle(const std::string& expression) {
    // The binding supplies the browser's DevTools port and cdp_target names the page, which
    // together give the page's own websocket address. Nothing of the engine's socket or DevTools
    // session is reused.
    auto binding = rig.engine->bindings.lookup_binding("s1", target);
    const std::string url = "ws://127.0.0.1:" + std::to_string(*cdp::endpoint_port(binding->endpoint_url)) +
                            "/devtools/page/" + cdp_target;
    velmoran::proc::SpawnOptions options;
    options.pipe_error = true;
    auto ran = velmoran::proc::run_capture(
        {"node", ::velmoran::test_support::source_dir() + "/tests/peers/page_eval.mjs", url, expression},
        std::chrono::seconds(60), options);
    // A failed start or a non-zero exit reads as a string that none of the expectations uses, so
    // the comparison fails and shows it.
    if (!ran || ran->exit_code != 0) return "oracle failed";
    return parse(ran->output);
  }

  // Builds a call's arguments: the bound target, tab and session first, then extra on top. A key
  // in extra replaces the default, so {"session", "default"} or {"tab_id", 5} turns a good call
  // into the one a refusal test needs.
  object args(object extra) {
    object o{{"target_id", target}, {"tab_id", tab}, {"session", "s1"}};
    for (auto& [k, v] : extra) o[k] = v;
    return o;
  }
  // A call as the session stage leaves it: its scope names the arguments'
  // session, in the engine's own mode, outside any runtime namespace.
  template <class Call>
  ToolResult call(Call tool_call, object extra, bool download_approved = false) {
    engine::testing::TestRuntime runtime{[](engine::ToolRegistry&) {}};
    engine::AuthorizationContext authorization;
    // Without a startup mode in the engine, the authorization keeps its default mode.
    if (rig.engine->startup_mode) authorization.mode = *rig.engine->startup_mode;
    engine::CallOptions options;
    options.download_approved = download_approved;
    value arguments = args(std::move(extra));
    // The session is read from the arguments before they are moved into the tool call below, so
    // this line cannot come after it.
    const engine::CallSession who = engine::testing::naming({}, arguments);
    engine::CallScope scope{*runtime.runtime, authorization, options, nullptr};
    // The scope holds only a pointer to who, and the call gets only a pointer to the scope. Both
    // stay valid because run() drives the call to its end before these locals go away.
    scope.session = &who;
    return run(rig.io, tool_call(*rig.engine, &scope, std::move(arguments)));
  }
  // The wrappers below differ only in the tool function they pass to call(), so all tools see the
  // same session, mode and default arguments.
  ToolResult click(object extra) { return call(browser_click_call, std::move(extra)); }
  ToolResult pointer(object extra) { return call(browser_pointer_call, std::move(extra)); }
  ToolResult type(object extra) { return call(browser_type_call, std::move(extra)); }
  ToolResult files(object extra) { return call(browser_set_input_files_call, std::move(extra)); }
  // Leaves download_approved at false, so the tool answers as it would without the user's consent.
  ToolResult download(object extra) { return call(browser_download_call, std::move(extra)); }
  // The same as the MCP host approves it: through a scope whose options say so.
  ToolResult approved_download(object extra) { return call(browser_download_call, std::move(extra), true); }
  ToolResult select(object extra) { return call(browser_select_call, std::move(extra)); }
  ToolResult navigate(object extra) { return call(browser_navigate_call, std::move(extra)); }
  ToolResult motion(object extra) { return call(browser_motion_policy_call, std::move(extra)); }
  ToolResult dialog(object extra) { return call(browser_dialog_call, std::move(extra)); }

  // Members are built in this order and destroyed in reverse: the socket is released before rig,
  // and the page server goes last, so it is still serving while the browser shuts down. Keep pages
  // ahead of port and rig.
  velmoran::test_support::NodePeer pages{"action_pages.mjs"};
  int port = 0;
  Rig rig;
  std::int64_t pid = 0;
  std::uint64_t window = 0;
  // target and tab are the engine's names, used in tool arguments. page_session and cdp_target
  // identify the same page on the DevTools side, for direct protocol calls and for the oracle's
  // address.
  std::string target, tab, page_session, cdp_target;
  cdp::CdpSocketRef socket;
  // Accessible name to ref, as of the latest open(). A test that navigates away makes these refs
  // stale.
  std::map<std::string, std::string> refs;
};

// All tests share one browser, because starting Chromium and binding its tab is slow. They stay
// independent by calling open() first, and a test that breaks its page, for instance by removing
// PointerEvent, is repaired by the next load.
class Actions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = new Browser(); }
  static void TearDownTestSuite() {
    // Deleting the fixture ends the browser session and stops the page server; clearing the
    // pointer keeps a later use from reaching the freed object.
    delete shared;
    shared = nullptr;
  }
  static Browser* shared;
};
Browser* Actions::shared = nullptr;

// A result without text reads as an empty string, so a comparison fails with a readable message
// and no empty value is dereferenced.
std::string text_of(const ToolResult& r) { return r.first_text() ? *r.first_text() : std::string(); }
std::string code_of(const ToolResult& r) { return r.refusal_code().value_or(""); }
// Looks up a JSON pointer such as "/dialog/kind" in a result's structured part. A missing path or
// a missing structure gives a shared null, so tests can chain checks without guards. The reference
// points into the result: copy the value if it must outlive it.
const value& at(const ToolResult& r, std::string_view pointer) {
  static const value kNull;
  boost::system::error_code ec;
  const value* v = r.structured ? r.structured->find_pointer(pointer, ec) : nullptr;
  return v ? *v : kNull;
}

// Walks the different claims a click may make: effect unverifiable, target change confirmed, page
// changed outside the target, and refusal. Each claim is paired with the page's own counter or
// attribute.
TEST_F(Actions, TrustedAndSyntheticClicksLandAndSayWhatTheyProved) {
  auto& b = *shared;
  b.open();
  // The pair (1, 1) lies away from the button, so a count of 1 shows that the ref decided where
  // the click went. Foreground is named because a trusted click in background mode is refused on
  // X11.
  auto counted = b.click({{"ref", b.refs["Count"]}, {"delivery_mode", "foreground"}, {"x", 1}, {"y", 1}});
  EXPECT_FALSE(counted.error()) << text_of(counted);
  EXPECT_EQ(b.eval("__counts.count"), 1);
  EXPECT_EQ(at(counted, "/route"), "trusted");
  EXPECT_EQ(at(counted, "/frame"), "main");
  EXPECT_NE(at(counted, "/x"), value(1.0));  // the box centre, not the ignored pair
  // Its handler changes no state the readback sees: the answer proves nothing.
  EXPECT_TRUE(text_of(counted).starts_with("clicked (")) << text_of(counted);
  EXPECT_TRUE(text_of(counted).ends_with("; application effect is unverifiable. Refresh page state and verify the "
                                         "expected postcondition"))
      << text_of(counted);

  // The handler flips aria-pressed on the button itself, a state the readback compares, so this
  // click can claim a confirmed effect where the Count click could not.
  auto toggled = b.click({{"ref", b.refs["Toggle"]}, {"delivery_mode", "foreground"}});
  EXPECT_TRUE(text_of(toggled).ends_with("; bounded semantic readback confirmed a target-state change"))
      << text_of(toggled);
  ASSERT_TRUE(toggled.execution);
  EXPECT_EQ(toggled.execution->effect, engine::ActionEffect::confirmed);
  EXPECT_EQ(b.eval("document.getElementById('toggle').getAttribute('aria-pressed')"), "true");

  // Another element lies over the button's centre. The hit test notices this before any input is
  // sent, so the counter stays at 0 and the answer names the reason, "covered".
  auto shielded = b.click({{"ref", b.refs["Covered"]}, {"delivery_mode", "foreground"}});
  EXPECT_EQ(code_of(shielded), "browser_input_trust_unavailable") << text_of(shielded);
  EXPECT_EQ(at(shielded, "/refusal/detail/hit_test"), "covered");
  EXPECT_EQ(b.eval("__counts.covered"), 0);
  // The synthetic route dispatches on the element itself, so the cover does not matter, and no
  // delivery_mode is needed since the window need not come to the front.
  auto synthetic = b.click({{"ref", b.refs["Covered"]}, {"input_route", "dom_event"}});
  EXPECT_EQ(b.eval("__counts.covered"), 1) << text_of(synthetic);
  EXPECT_TRUE(text_of(synthetic).starts_with("dispatched synthetic DOM click on " + b.refs["Covered"]));
  EXPECT_EQ(b.eval("__log.filter((e) => e.endsWith(':covered')).join()"), "mouseover:covered,pointerdown:covered,"
                                                                           "mousedown:covered,mouseup:covered,click:covered")
      << "the synthetic events went to the element, not the shield over it";
  // Here the handler changes the page elsewhere and not in the button, which earns a third
  // wording, distinct from both the confirmed and the unverifiable one.
  auto toast = b.click({{"ref", b.refs["Toast"]}, {"input_route", "dom_event"}});
  EXPECT_TRUE(text_of(toast).ends_with("; its own handlers changed the page outside the target")) << text_of(toast);

  // The hit lands on a child, or inside the element's shadow tree: proven.
  for (const auto& [name, counter] : {std::pair{"Iconic", "iconic"}, {"Host", "host"}}) {
    auto inner = b.click({{"ref", b.refs[name]}, {"delivery_mode", "foreground"}});
    EXPECT_EQ(b.eval(std::string("__counts.") + counter), 1) << text_of(inner);
  }

  // A point: no ref, no readback, the point exact in the structure.
  const double cx = at(counted, "/x").as_double(), cy = at(counted, "/y").as_double();
  // The added 0.4 pixel keeps the point inside the Count button, so the counter goes from 1 to 2,
  // and the answer must carry the fraction unrounded.
  auto point = b.click({{"x", cx + 0.4}, {"y", cy}, {"delivery_mode", "foreground"}});
  EXPECT_EQ(b.eval("__counts.count"), 2) << text_of(point);
  EXPECT_EQ(at(point, "/x"), value(cx + 0.4));
  EXPECT_TRUE(at(point, "/ref").is_null());
  EXPECT_TRUE(at(point, "/frame").is_null());
  // The execution record reports an effect judged on a ref's element; a bare point has no such
  // element to compare before and after.
  EXPECT_FALSE(point.execution);

  // The rows also fix the order of checks. The second has a lone x together with a ref and
  // dom_event, and the answer is still about the incomplete pair. The fifth shows that route names
  // are case-sensitive.
  const std::pair<object, std::string_view> wrong[] = {
      {{{"x", 10}}, "pass both x and y, or neither"},
      {{{"x", 10}, {"input_route", "dom_event"}, {"ref", "p1:1"}}, "pass both x and y, or neither"},
      {{{"input_route", "dom_event"}}, "browser_click needs a ref or x/y coordinates"},
      {{{"input_route", "dom_event"}, {"x", 1}, {"y", 1}}, "input_route=dom_event requires a ref"},
      {{{"input_route", "Trusted"}, {"x", 1}, {"y", 1}}, R"(input_route must be "trusted" or "dom_event", got "Trusted")"},
      {{{"session", "default"}, {"x", 1}, {"y", 1}}, kSessionScopeSentence},
  };
  for (const auto& [extra, sentence] : wrong) {
    auto r = b.click(extra);
    EXPECT_TRUE(r.error());
    EXPECT_EQ(text_of(r), sentence) << boost::json::serialize(extra);
  }
  // A capital P is enough to fall outside the ref namespace, and such a ref gets the same code as
  // one whose page has gone.
  auto malformed = b.click({{"ref", "P3:17"}, {"delivery_mode", "foreground"}});
  EXPECT_EQ(text_of(malformed), "refused (browser_ref_stale): ref \"P3:17\" is not a browser page ref \xE2\x80\x94 "
                                "expected the p<snapshot>:<index> namespace from get_browser_state");
}

// The synthetic click replays what the page would see of a mouse click and
// counts only what its handlers changed outside the element.
TEST_F(Actions, SyntheticClicksFollowWhatThePageDoesWithThem) {
  auto& b = *shared;
  b.open();
  // The events of one element (by id, or by tag without one) since the mark.
  std::string mark;
  // Log entries read "type:who", so the suffix picks one element's events and the slice drops
  // those logged before the mark.
  auto since = [&](const std::string& who) {
    return b.eval("__log.slice(" + mark + ").filter((e) => e.endsWith(':" + who + "')).join()");
  };
  // The length is kept as text because it is pasted into a script: a log of 12 entries gives
  // "__log.slice(12)".
  auto set_mark = [&] { mark = boost::json::serialize(b.eval("__log.length")); };
  // Marks the log, clicks by the synthetic route and checks the common start of the answer. It
  // returns the text so that each case can judge the ending, which is where the claims differ.
  auto synthetic = [&](const std::string& name) {
    set_mark();
    auto r = b.click({{"ref", b.refs[name]}, {"input_route", "dom_event"}});
    EXPECT_FALSE(r.error()) << text_of(r);
    EXPECT_TRUE(text_of(r).starts_with("dispatched synthetic DOM click on " + b.refs[name] + " in " + b.tab))
        << text_of(r);
    return text_of(r);
  };
  const std::string unchanged =
      "; bounded semantic target state remained unchanged; application effect is unverifiable. Refresh page state "
      "and verify the expected postcondition";

  // A cancelled press: no compatibility mouse events, nothing focused, the click still sent.
  b.eval("document.getElementById('count').addEventListener('pointerdown', (e) => e.preventDefault())");
  synthetic("Count");
  // Browsers drop mousedown and mouseup after a cancelled pointerdown but still send the click,
  // and the synthetic sequence has to match. The next checks show the handler ran and focus stayed
  // on the body.
  EXPECT_EQ(since("count"), "mouseover:count,pointerdown:count,click:count");
  EXPECT_EQ(b.eval("__counts.count"), 1);
  EXPECT_EQ(b.eval("document.activeElement === document.body"), true);

  // A child at the centre receives the events, and the button hears them bubble.
  synthetic("Iconic");
  EXPECT_EQ(since("SPAN"), "mouseover:SPAN,pointerdown:SPAN,mousedown:SPAN,mouseup:SPAN,click:SPAN");
  EXPECT_EQ(b.eval("__counts.iconic"), 1);
  // The events went to the span, yet focus belongs to the nearest focusable ancestor, as with a
  // real press.
  EXPECT_EQ(b.eval("document.activeElement.id"), "iconic");

  // A class toggled on the element's parent is not counted; the readback decides.
  b.eval("document.getElementById('covered').addEventListener('click', () => "
         "document.getElementById('wrap').classList.toggle('on'))");
  EXPECT_TRUE(synthetic("Covered").ends_with(unchanged));
  // Proves the click handler did run, so the "unchanged" answer above comes from leaving the
  // parent out and not from a click that missed.
  EXPECT_EQ(b.eval("document.getElementById('wrap').className"), "on");
  // The same holds for a parent the page gave the element while it was hovered.
  b.eval("const iconic = document.getElementById('iconic');"
         "iconic.addEventListener('pointermove', () => { const box = document.createElement('span');"
         "box.id = 'box'; iconic.replaceWith(box); box.append(iconic); }, { once: true });"
         "iconic.addEventListener('click', () => document.getElementById('box').classList.toggle('on'))");
  EXPECT_TRUE(synthetic("Iconic").ends_with(unchanged));
  EXPECT_EQ(b.eval("document.getElementById('box').className"), "on");

  // Text changed inside the element only: the readback sees it.
  b.eval("document.getElementById('twice').addEventListener('click', (e) => { e.currentTarget.textContent = 'Done'; })");
  // The changed text lies inside the target, so it counts as target state. This is the counterpart
  // to the two parent cases before it.
  EXPECT_TRUE(synthetic("Twice").ends_with("; bounded semantic readback confirmed a target-state change"));

  // A page whose script cannot make the events: no refusal, the readback decides.
  b.eval("window.PointerEvent = undefined");
  EXPECT_TRUE(synthetic("Count").ends_with(unchanged));
  // No event reached the button, and the count of 1 is still the one from the first Count click.
  // This case stands last because the page stays without PointerEvent until the next load.
  EXPECT_EQ(since("count"), "");
  EXPECT_EQ(b.eval("__counts.count"), 1);
}

// Follows three dialogs through their life: an alert that is inspected and accepted, a second
// alert that outdates the first id, and a prompt that takes text. Each is closed before the test
// ends, which leaves the shared tab free to navigate.
TEST_F(Actions, DialogsBlockAndAreResolvedByTheirCurrentId) {
  auto& b = *shared;
  b.open();
  // An alert stops the page's script until it is resolved, so a click that waited for the reply to
  // its mouse release would hang. The 10 second bound below catches that.
  const auto start = std::chrono::steady_clock::now();
  auto opened = b.click({{"ref", b.refs["Alert"]}, {"delivery_mode", "foreground"}});
  // The release waits on the dialog: the click answers without its reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(at(opened, "/dialog/present"), true) << text_of(opened);
  EXPECT_EQ(at(opened, "/dialog/kind"), "alert");
  EXPECT_EQ(at(opened, "/dialog/resolvable"), true);
  EXPECT_EQ(at(opened, "/escalation/recommended"), "page");
  // Copied into a string of its own because the id is compared and reused against several later
  // results.
  const std::string first = std::string(at(opened, "/dialog/dialog_id").as_string());
  EXPECT_NE(text_of(opened).find("its handler opened a alert dialog that is blocking the page"), std::string::npos);

  auto blocked = b.click({{"ref", b.refs["Count"]}, {"delivery_mode", "foreground"}});
  EXPECT_EQ(text_of(blocked), "refused (browser_action_unavailable): a alert dialog is already open on the exact tab; "
                              "resolve it with browser_dialog before clicking");
  // The refusal carries the id of the open dialog, so a caller can resolve it without a separate
  // inspect.
  EXPECT_EQ(at(blocked, "/refusal/detail/dialog/dialog_id"), value(first));

  auto inspected = b.dialog({{"action", "inspect"}});
  EXPECT_EQ(text_of(inspected), "alert dialog is open in " + b.tab);
  ASSERT_TRUE(inspected.structured);
  // The serialized texts are compared because that also fixes the order of the keys, which
  // comparing the JSON objects would ignore.
  EXPECT_EQ(boost::json::serialize(*inspected.structured),
            boost::json::serialize(value(object{{"status", "ok"}, {"target_id", b.target}, {"tab_id", b.tab},
                                                {"present", true}, {"dialog_id", first}, {"kind", "alert"},
                                                {"resolvable", true}})));
  auto accepted = b.dialog({{"action", "accept"}, {"dialog_id", first}});
  EXPECT_EQ(text_of(accepted), "accepted alert dialog in " + b.tab);
  ASSERT_TRUE(accepted.structured);
  EXPECT_EQ(boost::json::serialize(*accepted.structured),
            boost::json::serialize(value(object{{"status", "ok"}, {"target_id", b.target}, {"tab_id", b.tab},
                                                {"dialog_id", first}, {"kind", "alert"}, {"action", "accept"}})));
  // Once the dialog is closed, its id gets "no current dialog". That differs from the stale-id
  // answer further down, where another dialog is open.
  auto again = b.dialog({{"action", "accept"}, {"dialog_id", first}});
  EXPECT_EQ(text_of(again), "refused (browser_action_unavailable): no current page-owned JavaScript dialog exists on "
                            "the exact tab");
  EXPECT_EQ(at(b.dialog({{"action", "inspect"}}), "/present"), false);

  // A newer dialog makes the first id stale.
  auto second = b.click({{"ref", b.refs["Alert"]}, {"input_route", "dom_event"}});
  EXPECT_EQ(at(second, "/route"), "dom_event") << text_of(second);
  EXPECT_NE(at(second, "/dialog/dialog_id"), value(first));
  // The refused dismissal must leave the second alert open, since the next two calls still use its
  // id.
  auto stale = b.dialog({{"action", "dismiss"}, {"dialog_id", first}});
  EXPECT_EQ(text_of(stale), "refused (browser_action_unavailable): the dialog capability is stale or belongs to "
                            "another dialog");
  // prompt_text belongs to accepting a prompt, so this call is turned down as a whole: the alert
  // remains and the plain dismissal after it succeeds.
  auto worded = b.dialog({{"action", "dismiss"}, {"dialog_id", at(second, "/dialog/dialog_id")}, {"prompt_text", "x"}});
  EXPECT_EQ(text_of(worded), "prompt_text is valid only when accepting a prompt dialog");
  auto dismissed = b.dialog({{"action", "dismiss"}, {"dialog_id", at(second, "/dialog/dialog_id")}});
  EXPECT_EQ(text_of(dismissed), "dismissed alert dialog in " + b.tab);

  auto prompted = b.click({{"ref", b.refs["Prompt"]}, {"delivery_mode", "foreground"}});
  ASSERT_EQ(at(prompted, "/dialog/kind"), "prompt") << text_of(prompted);
  auto answered =
      b.dialog({{"action", "accept"}, {"dialog_id", at(prompted, "/dialog/dialog_id")}, {"prompt_text", "hello"}});
  EXPECT_EQ(text_of(answered), "accepted prompt dialog in " + b.tab);
  // The page stores the answer after its prompt() call returns, which may be later than the tool's
  // own reply, so the value is polled.
  EXPECT_TRUE(testing::eventually([&] { return b.eval("window.__answer") == value("hello"); }));

  // Values are matched with their case, and a tab_id that is a number is treated like a missing
  // one. The last row works because args() lets it replace the bound tab.
  const std::pair<object, std::string_view> wrong[] = {
      {{{"action", "Accept"}}, "action must be inspect, accept, or dismiss"},
      {{{"action", "inspect"}, {"delivery_mode", "Foreground"}}, "delivery_mode must be background or foreground"},
      {{{"tab_id", 5}, {"action", "inspect"}}, "Missing required string field: tab_id"},
  };
  for (const auto& [extra, sentence] : wrong) EXPECT_EQ(text_of(b.dialog(extra)), sentence);
}

TEST_F(Actions, PointerGesturesReachThePage) {
  auto& b = *shared;
  b.open();
  auto drag = b.pointer({{"action", "drag"}, {"ref", b.refs["Source"]}, {"destination_ref", b.refs["Sink"]},
                         {"delivery_mode", "foreground"}});
  EXPECT_FALSE(drag.error()) << text_of(drag);
  EXPECT_EQ(text_of(drag), "dispatched trusted drag in " + b.tab);
  // The last two entries belong to this drag: the press on the source and the release on the sink.
  EXPECT_EQ(b.eval("__log.filter((e) => /^mouse(down|up)/.test(e)).slice(-2).join()"), "mousedown:source,mouseup:sink");
  auto synthetic = b.pointer({{"action", "drag"}, {"ref", b.refs["Source"]}, {"destination_ref", b.refs["Sink"]},
                              {"input_route", "dom_event"}, {"delivery_mode", "foreground"}});
  // A synthetic drag does not need the window in front, so the answer reports background although
  // the call asked for foreground.
  EXPECT_EQ(at(synthetic, "/delivery_mode"), "background") << text_of(synthetic);
  // The whole log is searched here, not just its tail, so this also shows that the trusted drag
  // before it logged neither dragstart nor drop.
  EXPECT_EQ(b.eval("__log.filter((e) => /^(dragstart|drop)/.test(e)).join()"), "dragstart:source,drop:sink");

  auto scrolled = b.pointer({{"action", "scroll"}, {"ref", b.refs["List"]}, {"delta_y", 120}, {"input_route", "dom_event"}});
  EXPECT_EQ(text_of(scrolled), "dispatched synthetic scroll in " + b.tab);
  // Read over the separate connection, so the scroll is confirmed by a client that had no part in
  // it.
  EXPECT_EQ(b.oracle("document.getElementById('list').scrollTop"), 120);
  auto wheel = b.pointer({{"action", "scroll"}, {"ref", b.refs["List"]}, {"delta_y", -120}, {"delivery_mode", "foreground"}});
  // The call left out delta_x, and the answer states the value used for it, 0.
  EXPECT_EQ(at(wheel, "/delta_x"), 0.0) << text_of(wheel);
  // A wheel event may be acknowledged before the page has scrolled, so the position is polled. The
  // list must be back at 0 before the next call, which relies on it.
  EXPECT_TRUE(testing::eventually([&] { return b.oracle("document.getElementById('list').scrollTop") == value(0); }));
  // Nothing moved, or nothing to drop on: the page says so and the call is refused.
  auto stuck = b.pointer({{"action", "scroll"}, {"ref", b.refs["List"]}, {"delta_y", -120}, {"input_route", "dom_event"}});
  // From position 0 a scroll by -120 cannot move the list, and without movement the synthetic
  // route has no proof of delivery.
  EXPECT_EQ(text_of(stuck), "refused (browser_action_unavailable): the synthetic scroll target did not move, so "
                            "delivery was not proven");
  // The point (-50, -50) lies outside the viewport, so no element is there to receive the drop.
  auto nowhere = b.pointer({{"action", "drag"}, {"ref", b.refs["Source"]}, {"to_x", -50}, {"to_y", -50},
                            {"input_route", "dom_event"}});
  EXPECT_EQ(text_of(nowhere), "refused (browser_wrong_target_refused): the drag destination did not resolve in the "
                              "origin ref's exact document");

  auto hovered = b.pointer({{"action", "hover"}, {"ref", b.refs["Hover me"]}, {"delivery_mode", "foreground"}});
  EXPECT_FALSE(hovered.error()) << text_of(hovered);
  // The :hover state follows the browser's real pointer, and scripted events do not set it, so
  // this proves that trusted input arrived.
  EXPECT_EQ(b.oracle("document.getElementById('hoverme').matches(':hover')"), true);
  auto twice = b.pointer({{"action", "double_click"}, {"ref", b.refs["Twice"]}, {"delivery_mode", "foreground"}});
  EXPECT_EQ(b.eval("__counts.twice"), 1) << text_of(twice);
  auto menu = b.pointer({{"action", "right_click"}, {"ref", b.refs["Twice"]}, {"input_route", "dom_event"}});
  EXPECT_EQ(b.eval("__counts.menu"), 1) << text_of(menu);

  // The drag starts from a bare point but ends on a ref. A point names no document the destination
  // could be matched to, and the call is refused.
  auto across = b.pointer({{"action", "drag"}, {"x", 10}, {"y", 10}, {"destination_ref", b.refs["Sink"]},
                           {"delivery_mode", "foreground"}});
  EXPECT_EQ(code_of(across), "browser_wrong_target_refused") << text_of(across);
  // Appending a digit keeps the form valid but changes the index, for example p1:4 into p1:40, so
  // the refusal is not about syntax.
  auto undeclared = b.pointer({{"action", "hover"}, {"ref", b.refs["List"] + "0"}, {"delivery_mode", "foreground"}});
  EXPECT_EQ(code_of(undeclared), "browser_ref_stale");
  auto bare = b.pointer({{"action", "hover"}, {"x", 1}, {"y", 1}, {"session", "default"}});
  EXPECT_EQ(text_of(bare), "Browser targets and page refs are session-scoped capabilities - declare an explicit "
                           "session (start_session) and pass its id on this call.");
}

// Covers the choice of an option, the motion preference and navigation. The navigation part comes
// last because it leaves the page and makes its refs stale.
TEST_F(Actions, SelectNavigateAndMotion) {
  auto& b = *shared;
  b.open();
  const std::string pick = b.refs["Pick"];
  auto by_label = b.select({{"ref", pick}, {"label", "Apple"}});
  EXPECT_EQ(text_of(by_label), "\"Apple\" was already selected in " + b.tab);
  // Apple is selected from the start. Choosing it again changes nothing, so the page must not hear
  // an input or change event.
  EXPECT_EQ(b.eval("__log.filter((e) => /^(input|change)/.test(e)).length"), 0);
  // The label is a number and reads as absent, which leaves value as the one selector given. Were
  // it counted, the call would break the rule of exactly one.
  auto by_value = b.select({{"ref", pick}, {"value", "b"}, {"label", 7}});
  EXPECT_EQ(text_of(by_value), "selected \"Banana\" in " + b.tab + " and dispatched synthetic input and change events");
  EXPECT_EQ(at(by_value, "/value"), "b");
  EXPECT_EQ(b.eval("__log.filter((e) => /^(input|change)/.test(e)).join()"), "input:pick,change:pick");
  // Two options carry the label Banana. The value "b" picked one of them above, but a label that
  // matches twice is refused and not settled by taking the first.
  auto twice = b.select({{"ref", pick}, {"label", "Banana"}});
  EXPECT_EQ(text_of(twice), "refused (browser_action_unavailable): 2 options match the requested label; exactly one must");
  auto empty = b.select({{"ref", pick}, {"value", ""}});
  EXPECT_EQ(at(empty, "/label"), "Empty") << text_of(empty);
  auto not_select = b.select({{"ref", b.refs["Count"]}, {"value", "x"}});
  EXPECT_EQ(text_of(not_select), "refused (browser_action_unavailable): the ref is not a native HTML select element");
  EXPECT_EQ(text_of(b.select({{"ref", pick}})), "pass exactly one of label or value");
  // Every refusal leaves the page as it was: no event reaches it.
  const struct {
    const char* ref;
    const char* label;
    const char* refusal;
  } refusals[] = {
      {"Pick", "Cherry", "0 options match the requested label; exactly one must"},
      {"Locked", "Only", "the select element is disabled"},
      {"Many", "Only", "multiple-selection select elements are not supported"},
      {"Grouped", "Shut", "the matching option is disabled"},
  };
  const std::string events = "__log.filter((e) => /^(input|change)/.test(e)).length";
  // Earlier selections in this test have already logged events, so the refusals are checked
  // against the current count and not against 0.
  const value before = b.eval(events);
  // Disabled after the read: a disabled control has no ref of its own.
  EXPECT_EQ(b.eval("document.getElementById('locked').disabled = true"), true);
  for (const auto& r : refusals) {
    ASSERT_TRUE(b.refs.contains(r.ref)) << r.ref;
    EXPECT_EQ(text_of(b.select({{"ref", b.refs[r.ref]}, {"label", r.label}})),
              std::string("refused (browser_action_unavailable): ") + r.refusal);
  }
  EXPECT_EQ(b.eval(events), before);

  // Confirms that the preference starts off, so the true reading after "reduce" can be put down to
  // the call.
  EXPECT_EQ(b.oracle("matchMedia('(prefers-reduced-motion: reduce)').matches"), false);
  auto reduced = b.motion({{"mode", "reduce"}});
  EXPECT_EQ(at(reduced, "/status"), "applied") << text_of(reduced);
  EXPECT_EQ(b.eval("matchMedia('(prefers-reduced-motion: reduce)').matches"), true);
  auto restored = b.motion({{"mode", "default"}});
  EXPECT_EQ(at(restored, "/mode"), "default") << text_of(restored);
  EXPECT_EQ(b.eval("matchMedia('(prefers-reduced-motion: reduce)').matches"), false);
  EXPECT_EQ(text_of(b.motion({{"mode", "Reduce"}})), R"(mode must be "reduce" or "default", got "Reduce")");

  // These schemes would reach local files, run script in the page or open browser settings. All
  // three get the same answer, before the tab has left the test page.
  for (auto refused : {"file:///etc/passwd", "javascript:alert(1)", "chrome://settings"}) {
    EXPECT_EQ(text_of(b.navigate({{"url", refused}})), "browser_navigate opens only http, https and about:blank URLs");
  }
  auto away = b.navigate({{"url", "about:blank"}});
  EXPECT_EQ(at(away, "/status"), "navigated") << text_of(away);
  EXPECT_TRUE(testing::eventually([&] { return b.eval("location.href") == value("about:blank"); }));
  // The ref is still well formed, but the document it came from is gone. It must be refused and
  // not matched to something on the new page.
  auto stale = b.click({{"ref", pick}, {"input_route", "dom_event"}});
  EXPECT_EQ(code_of(stale), "browser_ref_stale") << text_of(stale);
  std::uint16_t closed = 0;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so
    // nothing listens there and the navigation below gets a refused connection, not a timeout.
    boost::asio::ip::tcp::acceptor probe(b.rig.io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint().port();
  }
  auto unreachable = b.navigate({{"url", "http://127.0.0.1:" + std::to_string(closed) + "/"}});
  EXPECT_EQ(text_of(unreachable), "refused (browser_route_unavailable): navigation failed: net::ERR_CONNECTION_REFUSED");
}

// Exercises both typing modes on the same field, so each step depends on what the one before left
// in it. The form submission comes last because it replaces the page.
TEST_F(Actions, TypingReachesTheFocusedField) {
  auto& b = *shared;
  b.open();
  const std::string name = b.refs["Name"];
  // The accented letter takes two bytes in UTF-8, so the text is 6 bytes long but 5 characters.
  // The answer counts characters.
  auto inserted = b.type({{"ref", name}, {"text", "h\xC3\xA9llo"}});
  EXPECT_EQ(text_of(inserted), "typed 5 char(s) into " + b.tab);
  EXPECT_EQ(b.oracle("document.getElementById('name').value"), "h\xC3\xA9llo");
  EXPECT_EQ(text_of(inserted).find("llo"), std::string::npos) << "the text is never echoed";
  auto cleared = b.type({{"ref", name}, {"text", ""}, {"replace", true}});
  // The 5 replaced characters are the ones typed just before, counted in the same unit.
  EXPECT_EQ(text_of(cleared), "typed 0 char(s) into " + b.tab + ", replacing 5 char(s)");
  EXPECT_EQ(b.eval("document.getElementById('name').value"), "");
  auto notes = b.type({{"ref", b.refs["Notes"]}, {"text", "a\nb\n"}});
  // In the default insert_text mode a newline is text like the rest: both end up in the field's
  // value and no Enter key is pressed.
  EXPECT_EQ(at(notes, "/enter_pressed"), false) << text_of(notes);
  EXPECT_EQ(b.eval("document.getElementById('notes').value"), "a\nb\n");
  // This ref gets as far as the focus check and fails there, because the focused control takes no
  // text. The Count button below is refused earlier, as its ref does not declare typing at all.
  auto box = b.type({{"ref", b.refs["Agree"]}, {"text", "x"}});
  EXPECT_EQ(text_of(box), "refused (browser_input_trust_unavailable): the requested ref is not a focused editable element");
  EXPECT_EQ(text_of(b.type({{"ref", name}, {"text", "x"}, {"mode", "Keystrokes"}})),
            R"(mode must be "insert_text" or "keystrokes", got "Keystrokes")");
  EXPECT_EQ(text_of(b.type({{"ref", name}})), "Missing required string field: text");
  EXPECT_EQ(text_of(b.type({{"text", "x"}})), "Missing required string field: ref") << "read once the tab is bound";
  EXPECT_EQ(text_of(b.type({{"ref", b.refs["Count"]}, {"text", "x"}})),
            "refused (browser_action_unavailable): semantic ref " + b.refs["Count"] +
                " does not declare the type action");

  // Only JSON true replaces, and a mode of another type reads as absent.
  auto appended = b.type({{"ref", name}, {"text", "ab"}, {"replace", "true"}});
  EXPECT_EQ(text_of(appended), "typed 2 char(s) into " + b.tab);
  EXPECT_EQ(at(appended, "/replace"), false);
  auto numbered = b.type({{"ref", name}, {"text", "c"}, {"mode", 5}});
  EXPECT_EQ(at(numbered, "/mode"), "insert_text") << text_of(numbered);
  // The field was emptied above, then got "ab" and "c". Had the string "true" been taken as a
  // request to replace, or the odd mode been refused, the value would differ.
  EXPECT_EQ(b.eval("document.getElementById('name').value"), "abc");
  auto emptied = b.type({{"ref", name}, {"text", ""}, {"replace", true}, {"mode", "keystrokes"}});
  // Keystroke mode can clear a field as well: the 3 characters of "abc" are removed although there
  // is nothing new to type.
  EXPECT_EQ(at(emptied, "/replaced_chars"), 3) << text_of(emptied);
  EXPECT_EQ(at(emptied, "/chars"), 0);
  EXPECT_EQ(b.eval("document.getElementById('name').value"), "");

  // In keystrokes mode the final newline becomes the Enter key, so the count is 2 and not 3. Enter
  // submits the form, unlike the inserted newlines in Notes.
  auto typed = b.type({{"ref", name}, {"text", "ab\n"}, {"mode", "keystrokes"}});
  EXPECT_EQ(text_of(typed), "typed 2 char(s) into " + b.tab + " and pressed Enter");
  EXPECT_EQ(at(typed, "/delivered_chars"), 2);
  // The submission loads a new page, so the result is polled. The && guard yields null while the
  // element does not exist yet, where reading textContent straight away would throw.
  EXPECT_TRUE(testing::eventually([&] { return b.eval("document.getElementById('body') && document.getElementById('body').textContent") == value("name=ab"); }))
      << "the server received the submitted form";
}

TEST_F(Actions, FilesAndDownloadsStayExact) {
  auto& b = *shared;
  b.open();
  velmoran::test_support::TempDir dir;
  const auto one = dir.path() / "one.txt", two = dir.path() / "two.txt";
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // disk before the browser is given the paths.
  std::ofstream(one) << "1";
  std::ofstream(two) << "22";
  const std::string upload = b.refs["Upload"];
  auto assigned = b.files({{"ref", upload}, {"files", boost::json::array{one.string(), two.string()}}});
  EXPECT_EQ(text_of(assigned), "assigned 2 file(s) in " + b.tab);
  // A page sees file names without their directories, so joining the names checks both which files
  // arrived and in what order.
  EXPECT_EQ(b.oracle("Array.from(document.getElementById('upload').files).map((f) => f.name).join()"), "one.txt,two.txt");
  // A file named twice is sent twice; the browser keeps what it is given.
  EXPECT_EQ(text_of(b.files({{"ref", upload}, {"files", boost::json::array{two.string(), two.string()}}})),
            "assigned 2 file(s) in " + b.tab);
  EXPECT_EQ(b.oracle("Array.from(document.getElementById('upload').files).map((f) => f.name).join()"), "two.txt,two.txt");
  // Good paths reach the session check, before any browser work.
  EXPECT_EQ(text_of(b.files({{"ref", upload}, {"files", boost::json::array{one.string()}}, {"session", "default"}})),
            kSessionScopeSentence);
  std::filesystem::create_symlink(one, dir.path() / "link.txt");
  // A named pipe is neither a link nor a directory, but it is no regular file either. The
  // assertion makes sure it exists, since otherwise its row would be refused for another reason.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  boost::json::array many;
  // 33 paths is one more than the limit of 32.
  for (int i = 0; i < 33; ++i) many.emplace_back(one.string());
  const std::pair<value, std::string_view> wrong[] = {
      {boost::json::array{(dir.path() / "link.txt").string()}, "upload paths must name regular files directly, not links or directories"},
      {boost::json::array{(dir.path() / "pipe").string()}, "upload paths must name regular files directly, not links or directories"},
      {boost::json::array{dir.path().string()}, "upload paths must name regular files directly, not links or directories"},
      {boost::json::array{"one.txt"}, "every upload path must be absolute"},
      {boost::json::array{(dir.path() / "none").string()}, "an approved upload path does not exist"},
      {boost::json::array{one.string(), 5}, "every files entry must be a string"},
      {many, "files must contain between 1 and 32 paths"},
      {value("x"), "files must be a non-empty array of absolute paths"},
  };
  for (const auto& [list, sentence] : wrong) {
    // Every call here also names the "default" session, which is refused by itself. That the
    // answers speak of the files shows the list is checked before the session.
    EXPECT_EQ(text_of(b.files({{"ref", upload}, {"files", list}, {"session", "default"}})), sentence);
  }
  // The path and the session are both good this time, so the refusal comes from the element: a
  // text field takes no files.
  auto text_field = b.files({{"ref", b.refs["Name"]}, {"files", boost::json::array{one.string()}}});
  EXPECT_EQ(text_of(text_field), "refused (browser_action_unavailable): the semantic ref is not a file-upload control");

  velmoran::test_support::TempDir landing;
  // The destination must be in canonical form, and the system's temporary directory may itself be
  // reached through a link, so the path is resolved first.
  const std::string root = std::filesystem::canonical(landing.path()).string();
  const std::string fetcher = b.refs["Fetch file"];
  // The same arguments are sent twice. Without approval in the scope's options the call stops for
  // consent; the approved call after it completes.
  auto unapproved = b.download({{"ref", fetcher}, {"destination_root", root}});
  EXPECT_EQ(code_of(unapproved), "browser_consent_required") << text_of(unapproved);
  auto fetched = b.approved_download({{"ref", fetcher}, {"destination_root", root}});
  ASSERT_EQ(at(fetched, "/status"), "completed") << text_of(fetched);
  EXPECT_EQ(at(fetched, "/bytes"), 12345);
  const std::string id(at(fetched, "/download_id").as_string());
  // The file lies in the root under its download id, and its size on disk matches the 12345 bytes
  // reported.
  EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(root) / id), 12345u);
  // The last part of this path is a link itself. In the next case the last part, "sub", is a real
  // directory and the link is further up, so that path fails the canonical-form check with its own
  // sentence.
  std::filesystem::create_directory_symlink(root, dir.path() / "alias");
  EXPECT_EQ(text_of(b.approved_download({{"ref", fetcher}, {"destination_root", (dir.path() / "alias").string()}})),
            "destination_root must name the directory directly, not a symlink");
  std::filesystem::create_directory(std::filesystem::path(root) / "sub");
  EXPECT_EQ(text_of(b.approved_download({{"ref", fetcher}, {"destination_root", (dir.path() / "alias" / "sub").string()}})),
            "destination_root must already be in canonical form");
  // A session name made of spaces counts as no explicit session.
  EXPECT_EQ(text_of(b.approved_download({{"ref", fetcher}, {"destination_root", root}, {"session", "   "}})),
            "browser_download requires an explicit non-default session");
}

// What the consent layer is told of the exact tab a call acts on.
TEST_F(Actions, ToolsNameTheExactTabTheyActOn) {
  auto& b = *shared;
  b.open();
  // The tools are asked directly, without call(), because the consent questions are put to the
  // tool object before any call runs.
  const auto click = make_browser_click_tool(b.rig.engine);
  const auto dialog = make_browser_dialog_tool(b.rig.engine);
  const value arguments = b.args({{"ref", b.refs["Count"]}});
  // Asked under the session the call runs in: the label the agent wrote in
  // the arguments is not where the binding is looked up.
  const HookRequest in_s1{arguments, "s1"};
  EXPECT_TRUE(run(b.rig.io, click->is_exempt("browser_bound_input", in_s1))) << "a driver-owned isolated browser";
  EXPECT_FALSE(run(b.rig.io, click->is_exempt("process_control", in_s1)));
  // The arguments still say "s1" here, but the request runs under "s2" and the exemption is
  // refused. Going by the arguments would let one session claim another's tab.
  EXPECT_FALSE(run(b.rig.io, click->is_exempt("browser_bound_input", HookRequest{arguments, "s2"})));
  EXPECT_FALSE(run(b.rig.io, click->is_exempt("browser_bound_input", HookRequest{arguments})));
  auto unbound = run(b.rig.io, click->attest_resource("browser_bound_input", HookRequest{arguments}));
  // A successful answer that holds nothing: having no tab to name is not an error, so the two
  // layers are checked separately.
  EXPECT_TRUE(unbound && !*unbound) << "no session names no bound tab";
  auto attested = run(b.rig.io, click->attest_resource("browser_bound_input", in_s1));
  ASSERT_TRUE(attested && *attested) << (attested ? "none" : attested.error().message);
  EXPECT_EQ((*attested)->at("kind"), "page_input");
  // The origin is scheme, host and port, without the /actions path.
  EXPECT_EQ((*attested)->at("live_origin"), value("http://127.0.0.1:" + std::to_string(b.port)));
  EXPECT_EQ((*attested)->at("tab_id"), value(b.tab));
  EXPECT_EQ((*attested)->at("binding").at("cdp_target_id"), value(b.cdp_target));
  // Checks the earlier description against the tab as it is now. The page has not moved in
  // between, so it still holds.
  auto again = run(b.rig.io, click->reattest_resource("browser_bound_input", in_s1, **attested));
  EXPECT_TRUE(again) << again.error().message;
  auto other = run(b.rig.io, click->attest_resource("clipboard", in_s1));
  EXPECT_TRUE(other && !*other);

  // The page was just loaded and has no dialog open, yet the request can be described: the
  // description is drawn from the arguments, with background filled in as the delivery mode.
  const value resolve = b.args({{"action", "accept"}, {"dialog_id", "dialog-3"}, {"prompt_text", "secret words"}});
  auto judged = run(b.rig.io, dialog->attest_resource("browser_consequential_action", HookRequest{resolve, "s1"}));
  ASSERT_TRUE(judged && *judged);
  EXPECT_EQ((*judged)->at("kind"), "page_dialog_resolution");
  EXPECT_EQ((*judged)->at("dialog_action"), "accept");
  EXPECT_EQ((*judged)->at("dialog_id"), "dialog-3");
  EXPECT_EQ((*judged)->at("delivery_mode"), "background");
  EXPECT_EQ((*judged)->at("prompt_text_present"), true);
  // The description says that a prompt text is present but must not carry its words.
  EXPECT_EQ(boost::json::serialize(**judged).find("secret"), std::string::npos);
}

// Trusted background presses would raise the browser on X11: refused
// before anything is sent, while the other window stays in front.
TEST_F(Actions, BackgroundTrustedInputIsRefusedAndTheForegroundStays) {
  auto& b = *shared;
  b.open();
  // A second window has to own the foreground first, since the test is about whether browser input
  // takes it away.
  auto xterm = session().launch({"xterm"});
  ASSERT_TRUE(xterm);
  auto terminal = session().wait_for_window(*xterm);
  ASSERT_TRUE(terminal);
  // Gives the id of the active window, or 0 when xdotool fails. Zero matches neither window
  // compared here, so a failed read fails the check.
  auto active = [] {
    auto out = session().run({"xdotool", "getactivewindow"});
    return out ? std::stoull(*out) : 0;
  };
  ASSERT_TRUE(session().run({"xdotool", "windowactivate", "--sync", std::to_string(*terminal)}));
  ASSERT_TRUE(testing::eventually([&] { return active() == *terminal; }));
  const value before = b.eval("__counts.count");

  // Naming neither a route nor a delivery mode means trusted input in the background, the
  // combination refused here.
  auto refused = b.click({{"ref", b.refs["Count"]}});
  EXPECT_EQ(text_of(refused),
            "refused (browser_input_trust_unavailable): on Linux X11 a trusted DevTools mouse press activates the "
            "browser window; use input_route=\"dom_event\" with a ref for a synthetic full-background click, or "
            "delivery_mode=\"foreground\" to accept that the browser window may activate");
  EXPECT_EQ(at(refused, "/refusal/detail"),
            parse(R"({"requested_route":"trusted","limitation":"on Linux X11 a trusted DevTools mouse press activates )"
                  R"(the browser window","alternative_route":"dom_event","alternative_requires_ref":true,)"
                  R"("alternative_delivery_mode":"foreground","trusted_delivery_attempted":false})"));
  // A hover presses no button but is refused with the same code, so the rule covers the trusted
  // pointer route as well as clicks.
  auto pointed = b.pointer({{"action", "hover"}, {"ref", b.refs["Count"]}});
  EXPECT_EQ(code_of(pointed), "browser_input_trust_unavailable");
  EXPECT_EQ(b.eval("__counts.count"), before);
  EXPECT_EQ(active(), *terminal);

  auto synthetic = b.click({{"ref", b.refs["Count"]}, {"input_route", "dom_event"}});
  // The synthetic route delivers the click, one above the starting count, and the terminal keeps
  // the foreground. This is the alternative the refusal above recommends.
  EXPECT_EQ(b.eval("__counts.count"), before.as_int64() + 1) << text_of(synthetic);
  EXPECT_EQ(active(), *terminal);

  // A restore that fails too is told in the refusal.
  auto amended = run(b.rig.io, restore_focus_emulation_on_error(hit_test_failure("probe"), b.socket, "no-such-session"));
  // The session id does not exist, so turning emulation off fails for certain. The first error's
  // message must survive, with the failed restore added after it.
  EXPECT_TRUE(amended.message.starts_with("the trusted input hit test could not run (probe); nothing was sent Focus "
                                          "emulation could not be restored afterwards (CDP "
                                          "Emulation.setFocusEmulationEnabled failed (-32001)"))
      << amended.message;
  // The detail is merged too: the original field stays and the restore result joins it.
  EXPECT_EQ(*amended.detail, parse(R"({"trusted_delivery_attempted":false,"focus_emulation_restored":false})"));

  // Dropped while emulating focus: the guard turns emulation off.
  EXPECT_EQ(b.eval("document.hasFocus()"), false);
  // Held by pointer so that reset() below can destroy the guard at a chosen moment while the test
  // goes on.
  auto emulation = std::make_unique<FocusEmulation>(b.socket, b.page_session, b.rig.io.get_executor());
  EXPECT_EQ(run(b.rig.io, emulation->enable()), std::nullopt);
  EXPECT_EQ(b.eval("document.hasFocus()"), true);
  emulation.reset();
  // A destructor cannot wait for a coroutine's reply, so the page may see the change a little
  // later and is polled.
  EXPECT_TRUE(testing::eventually([&] { return b.eval("document.hasFocus()") == value(false); }));

  auto foreground = b.click({{"ref", b.refs["Count"]}, {"delivery_mode", "foreground"}});
  EXPECT_EQ(b.eval("__counts.count"), before.as_int64() + 2) << text_of(foreground);
  // With foreground accepted, the browser window does come to the front, the very effect the
  // background refusal warned of. The window manager acts on its own time, hence the poll.
  EXPECT_TRUE(testing::eventually([&] { return active() == b.window; }));
  session().stop(*xterm);
}

}  // namespace
}  // namespace quv::browser
