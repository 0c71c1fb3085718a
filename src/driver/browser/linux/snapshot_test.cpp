// get_browser_state's reads of a real Chromium window under Xvfb: the
// semantic outline with its refs and counts across shadow roots and
// out-of-process frames, paging with continuations, the DOM-ref list, the
// background tab that is not rendered, and the tab screenshot.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/log.hpp"
#include "base/picture/picture.hpp"
#include "driver/browser/cdp/cdp_test_support.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/cdp/endpoint.hpp"
#include "driver/browser/dom_document.hpp"
#include "driver/browser/linux/linux_test_support.hpp"
#include "driver/browser/semantic_snapshot.hpp"
#include "driver/browser/tools.hpp"
#include "driver/browser/validation.hpp"
#include "driver/browser/viewport.hpp"
#include "driver/browser/semantic_layout.hpp"
#include "base/test_paths.hpp"

namespace quv::browser {
namespace {

using boost::json::object;
using boost::json::value;
using testing::Rig;
using testing::run;
using testing::session;

// One launched, bound Chromium window and the fixture pages, shared by the
// tests of this file.
struct Browser {
  // The peer's first line must read as "PORTS 4000 4001": the word, then the port for page_port,
  // then the one for child_port. A throw here skips ~Browser, but the members already built, pages
  // and rig among them, are still destroyed.
  Browser() {
    std::istringstream ports(pages.read_line());
    std::string word;
    ports >> word >> page_port >> child_port;
    if (word != "PORTS") throw std::runtime_error("snapshot_pages.mjs did not start");
    auto bound = rig.launch_and_bind();
    pid = bound.pid;
    window = bound.window;
    target = bound.target;
    tab = bound.tab;
    socket = bound.socket;
    page_session = bound.page_session;
  }
  // The body runs before any member is destroyed, so the engine and io context are still there to
  // end the session. "s1" is the key launch_and_bind bound the window under.
  ~Browser() { run(rig.io, end_browser_session(*rig.engine, "s1")); }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(page_port) + path; }

  // Loads the page and waits for it (and its frames) to finish.
  void open(const std::string& path) {
    // A fatal assertion returns from open() alone; the calling test goes on with whatever page the
    // tab then shows.
    ASSERT_TRUE(run(rig.io, cdp::call_cdp(socket, "Page.navigate", object{{"url", url(path)}}, page_session)));
    ASSERT_TRUE(testing::eventually([&] {
      auto state = run(rig.io, cdp::call_cdp(socket, "Runtime.evaluate",
                                             object{{"expression", "document.readyState"}, {"returnByValue", true}},
                                             page_session));
      // The error_code overload gives null for a missing path instead of throwing, so a failed
      // call or a reply without a value counts as "not yet" and is polled again.
      boost::system::error_code ec;
      const value* v = state ? state->find_pointer("/result/value", ec) : nullptr;
      return v && v->is_string() && v->get_string() == "complete";
    }));
  }

  // With no arguments this starts a fresh snapshot, which supersedes the refs of the one before.
  // SemanticRequest takes the scope, the query and the continuation in the reverse of the order
  // here, so a new parameter must be placed with care.
  BrowserResult<SemanticSnapshot> snapshot(std::optional<std::string> continuation = std::nullopt,
                                           std::optional<std::string> query = std::nullopt,
                                           std::optional<std::string> scope_ref = std::nullopt) {
    return run(rig.io, semantic_page_snapshot(*rig.engine, SemanticRequest{"s1", target, tab, std::move(scope_ref),
                                                                         std::move(query), std::move(continuation),
                                                                         std::nullopt}));
  }

  // Declared before rig, so it is built first and destroyed last: the page server outlives the
  // browser that loads from it.
  velmoran::test_support::NodePeer pages{"snapshot_pages.mjs"};
  int page_port = 0, child_port = 0;
  Rig rig;
  std::int64_t pid = 0;
  std::uint64_t window = 0;
  std::string target, tab, page_session;
  // Declared after rig, so this reference is dropped before the io context and engine inside rig
  // go.
  cdp::CdpSocketRef socket;
};

// One browser for the tests that run in this process, ended after them.
class Snapshot : public ::testing::Test {
 protected:
  // The tests share one tab, so what one leaves behind, the next one sees. A test that reads this
  // tab therefore opens its own page first.
  static void SetUpTestSuite() { shared = new Browser(); }
  static void TearDownTestSuite() {
    // Deleting runs ~Browser, which ends the session; the null pointer keeps a repeated run of the
    // suite from seeing the old browser.
    delete shared;
    shared = nullptr;
  }
  static Browser* shared;
};
Browser* Snapshot::shared = nullptr;

// What a node script of tests/peers prints, as JSON.
value peer_json(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"node", ::velmoran::test_support::source_dir() + "/tests/peers/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  velmoran::proc::SpawnOptions options;
  options.pipe_error = true;
  auto ran = velmoran::proc::run_capture(argv, std::chrono::seconds(60), options);
  // A script that cannot be run, outlasts the 60 seconds or exits with anything but 0 ends in a
  // throw that carries its error text, so a test never compares against partial output.
  if (!ran || ran->exit_code != 0) throw std::runtime_error(script + " failed: " + (ran ? ran->error : ran.error().full()));
  return boost::json::parse(ran->output);
}

// Builds the page's own DevTools address from the live binding, so that a node script can reach
// the tab without going through the engine. The binding, port and tab are dereferenced as they
// come: tab_id must belong to the binding of b.target.
std::string page_ws_url(Browser& b, const std::string& tab_id) {
  auto binding = b.rig.engine->bindings.lookup_binding("s1", b.target);
  return "ws://127.0.0.1:" + std::to_string(*cdp::endpoint_port(binding->endpoint_url)) + "/devtools/page/" +
         find_tab(*binding, tab_id)->cdp_target_id;
}

// A final line feed adds no empty line, but one in the middle does: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Reads one page by each route in turn: outline, query, DOM-ref list and screenshot. The order
// matters, because each new snapshot makes the refs of the one before it stale.
TEST_F(Snapshot, TheFormReadsAsARankedOutlineAcrossShadowRootsAndFrames) {
  auto& b = *shared;
  b.open("/form");
  // The cross-site frame loads in its own process: wait until it is read.
  BrowserResult<SemanticSnapshot> s;
  // Each try takes a whole new snapshot, and s keeps the last one. The checks below thus look at
  // the very read that held both frames, and a timeout prints that read's outline or error.
  ASSERT_TRUE(testing::eventually([&] {
    s = b.snapshot();
    return s && s->outline.find("Cross site") != std::string::npos &&
           s->outline.find("Same origin") != std::string::npos;
  })) << (s ? s->outline : s.error().message);
  const std::string golden = ::velmoran::test_support::source_dir() + "/tests/fixtures/browser/form_outline.txt";
  // With the variable set to anything, the file is rewritten from this run and the comparison
  // below reads it straight back. The temporary stream closes at the end of the statement, so the
  // text is on disk before it is opened again.
  if (std::getenv("QUV_WRITE_GOLDEN")) std::ofstream(golden) << s->outline << "\n";
  std::ifstream in(golden);
  const std::string expected{std::istreambuf_iterator<char>(in), {}};
  // The golden file ends in a line feed that the outline itself lacks.
  EXPECT_EQ(s->outline + "\n", expected);
  EXPECT_EQ(s->oopif.attached, true);
  // Just the cross-site frame counts here; the same-origin one is read as part of the page's own
  // process.
  EXPECT_EQ(s->oopif.frames, 1u);
  EXPECT_EQ(s->title, "Checkout");
  EXPECT_EQ(s->url, b.url("/form"));
  EXPECT_EQ(s->scope, "viewport");
  EXPECT_FALSE(s->continuation);
  EXPECT_TRUE(s->complete);
  // display:none, opacity:0 and aria-hidden; the button under the fixed
  // banner; the one 5000 px down.
  EXPECT_EQ(s->css_hidden, 3u);
  EXPECT_EQ(s->page_occluded, 1u);
  EXPECT_EQ(s->offscreen, 1u);
  EXPECT_EQ(s->not_rendered, 0u);
  const std::string seq = "p" + std::to_string(s->snapshot_seq) + ":";
  // Fatal, because refs[0] is read below.
  ASSERT_GE(s->refs.size(), 7u);
  std::map<std::string, std::string> by_name;
  // Nodes without a name share the key "", and of two nodes with one name the later wins, so the
  // lookups below need names that are unique on the page.
  for (const auto& r : s->refs) by_name[r.node.name.value_or("")] = r.ref;
  EXPECT_EQ(s->refs[0].ref, seq + "0");
  // "Far below" is in the list: being off screen does not cost a node its ref, while being covered
  // or hidden by CSS does, as the two checks after the loop show.
  for (auto name : {"Pay", "Open shadow", "Closed shadow", "Same origin", "Cross site", "Far below"}) {
    EXPECT_TRUE(by_name.contains(name)) << name;
  }
  EXPECT_FALSE(by_name.contains("Covered"));
  EXPECT_FALSE(by_name.contains("Hidden by display"));
  for (const auto& r : s->refs) {
    // Comparing an empty optional with a string gives false, so nodes without a name pass by
    // without a special case.
    if (r.node.name == "Cross site") {
      EXPECT_EQ(r.node.frame_kind, FrameKind::oopif);
      EXPECT_TRUE(r.node.frame_key);
    }
    if (r.node.name == "Same origin") {
      EXPECT_EQ(r.node.frame_kind, FrameKind::iframe);
    }
  }
  // A textarea whose value holds a line feed and a row of its own forges no row.
  for (const auto& line : lines_of(s->outline)) {
    // The indentation is cut off first, so that a forged row is caught at any depth. The same
    // words inside a quoted value, further along a line, are allowed.
    const auto text = line.substr(line.find_first_not_of(' '));
    EXPECT_FALSE(text.starts_with("- button \"Forged\"")) << line;
  }
  // Refs resolve to their node and frame; a scope limits the next read to
  // the ref's subtree.
  auto pay = resolve_page_ref(b.rig.engine->bindings, "s1", b.target, b.tab, by_name["Pay"]);
  // Must come before the query below, whose snapshot makes this ref stale.
  ASSERT_TRUE(pay) << pay.error().message;
  EXPECT_EQ(pay->role, "button");
  EXPECT_EQ(pay->actions.front(), SemanticAction::click);
  EXPECT_TRUE(pay->frame_identity);
  auto queried = b.snapshot(std::nullopt, std::string("shadow"));
  ASSERT_TRUE(queried) << queried.error().message;
  EXPECT_EQ(queried->scope, "query");
  // Two of the names listed above hold "shadow": "Open shadow" and "Closed shadow".
  EXPECT_EQ(queried->selected_nodes, 2u);
  // The earlier snapshot's refs are superseded.
  EXPECT_EQ(resolve_page_ref(b.rig.engine->bindings, "s1", b.target, b.tab, by_name["Pay"]).error().kind,
            BrowserErrorKind::browser_ref_stale);

  // The DOM-ref list: the page's, the same-origin frame's and the other site's.
  auto dom = run(b.rig.io, read_dom_document(*b.rig.engine, "s1", b.target, b.tab, std::nullopt));
  ASSERT_TRUE(dom) << dom.error().message;
  EXPECT_LE(dom->refs.size(), kDomRefLimit);
  EXPECT_FALSE(dom->truncated);
  EXPECT_EQ(dom->document_url, b.url("/form"));
  EXPECT_TRUE(dom->oopif.attached);
  EXPECT_EQ(dom->oopif.frames, 1u);
  std::set<FrameKind> kinds;
  for (const auto& [id, ref] : dom->refs) kinds.insert(ref.frame_kind);
  // Equality of the sets asks for at least one ref from each of the three kinds.
  EXPECT_EQ(kinds, (std::set<FrameKind>{FrameKind::main, FrameKind::iframe, FrameKind::oopif}));
  EXPECT_EQ(dom->refs[0].first, "p" + std::to_string(dom->snapshot_seq) + ":0");
  bool email = false;
  // The whole string is compared, which pins both the attributes that make up the name and their
  // order.
  for (const auto& [id, ref] : dom->refs) email = email || (ref.role == "input" && ref.name == "placeholder=you@example.com name=email id=email");
  EXPECT_TRUE(email);
  EXPECT_TRUE(resolve_page_ref(b.rig.engine->bindings, "s1", b.target, b.tab, dom->refs[0].first));

  // The screenshot is the CSS viewport at scale 1, as the npm client captures it.
  auto shot = run(b.rig.io, capture_tab_screenshot(*b.rig.engine, "s1", b.target, b.tab, std::nullopt));
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ(shot->width, static_cast<std::uint32_t>(shot->css_width));
  EXPECT_EQ(shot->height, static_cast<std::uint32_t>(shot->css_height));
  // The script captures the same rectangle over its own connection. At scale 1 a CSS pixel is one
  // image pixel, so both pictures must have the same size.
  const object clip{{"x", 0}, {"y", 0}, {"width", shot->css_width}, {"height", shot->css_height}, {"scale", 1}};
  const value data = peer_json("snapshot_oracle.mjs", {"capture", page_ws_url(b, b.tab), boost::json::serialize(clip)});
  velmoran::test_support::TempDir dir;
  std::ofstream(dir.path() / "shot.b64") << data.as_string().c_str();
  // In a PNG, bytes 16 to 23 hold the width and height as two big-endian 32-bit numbers: 00 00 03
  // 84 is 900. Reading them there needs no image library.
  auto dims = velmoran::proc::run_capture(
      {"python3", "-c",
       "import base64,struct,sys; d=base64.b64decode(open(sys.argv[1]).read()); print(*struct.unpack('>II', d[16:24]))",
       (dir.path() / "shot.b64").string()},
      std::chrono::seconds(30));
  ASSERT_TRUE(dims);
  EXPECT_EQ(dims->output, std::to_string(shot->width) + " " + std::to_string(shot->height) + "\n");
}

// Tests both sides of the limit: 300 refs are a full list, and the 301st button is what sets the
// flag and logs the warning.
TEST_F(Snapshot, ADomRefReadKeepsThreeHundredRefsAndSaysWhenItCut) {
  auto& b = *shared;
  // Must exist before the first read. It spans both, so the counts below add up: 0 after the first
  // read, 1 after the second.
  velmoran::log::Capture logged;
  const std::string warning = "browser snapshot truncated to 300 refs for tab " + b.tab;
  const auto warnings = [&] {
    // Kept in a local so that begin and end belong to the same container.
    const auto messages = logged.messages();
    return std::count(messages.begin(), messages.end(), warning);
  };
  b.open("/big?n=600");  // 300 buttons
  auto exact = run(b.rig.io, read_dom_document(*b.rig.engine, "s1", b.target, b.tab, std::nullopt));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->refs.size(), 300u);
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(warnings(), 0);

  b.open("/big?n=602");  // 301 buttons
  auto cut = run(b.rig.io, read_dom_document(*b.rig.engine, "s1", b.target, b.tab, std::nullopt));
  ASSERT_TRUE(cut) << cut.error().message;
  ASSERT_EQ(cut->refs.size(), 300u);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(warnings(), 1);
  EXPECT_GT(cut->snapshot_seq, exact->snapshot_seq);
  // Ordinals start at 0, so the last of 300 refs is 299.
  EXPECT_EQ(cut->refs.back().first, "p" + std::to_string(cut->snapshot_seq) + ":299");
  // The newer read's refs replace the older's.
  EXPECT_TRUE(resolve_page_ref(b.rig.engine->bindings, "s1", b.target, b.tab, cut->refs.back().first));
  EXPECT_EQ(resolve_page_ref(b.rig.engine->bindings, "s1", b.target, b.tab, exact->refs.back().first).error().kind,
            BrowserErrorKind::browser_ref_stale);
}

// Follows one snapshot through its pages, refs 0 to 299, 300 to 599 and the rest, then tries the
// ways a continuation is refused.
TEST_F(Snapshot, SevenHundredFiftyButtonsComeInThreePagesOfOneSnapshot) {
  auto& b = *shared;
  b.open("/buttons");
  auto first = b.snapshot();
  ASSERT_TRUE(first) << first.error().message;
  const std::string seq = "p" + std::to_string(first->snapshot_seq) + ":";
  ASSERT_EQ(first->refs.size(), 300u);
  EXPECT_EQ(first->refs.front().ref, seq + "0");
  EXPECT_EQ(first->refs.back().ref, seq + "299");
  EXPECT_EQ(first->refs.front().node.name, "B0");
  EXPECT_FALSE(first->complete);
  ASSERT_TRUE(first->continuation);
  auto second = b.snapshot(first->continuation);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->scope, "continuation");
  // The prefix is still the first page's: a continuation goes on with the same sequence number and
  // ordinals.
  EXPECT_EQ(second->refs.front().ref, seq + "300");
  EXPECT_EQ(second->refs.back().ref, seq + "599");
  ASSERT_TRUE(second->continuation);
  EXPECT_NE(*second->continuation, *first->continuation);
  // A token serves one page.
  auto again = b.snapshot(first->continuation);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, BrowserErrorKind::browser_ref_stale);
  // The refused reuse of the first token did no harm to the second.
  auto third = b.snapshot(second->continuation);
  ASSERT_TRUE(third) << third.error().message;
  ASSERT_FALSE(third->refs.empty());
  EXPECT_EQ(third->refs.back().ref, seq + std::to_string(third->total_nodes - 1));
  EXPECT_EQ(third->refs.back().node.name, "B749");
  EXPECT_FALSE(third->continuation);
  EXPECT_TRUE(third->complete);
  // Refs of every page stay good.
  EXPECT_TRUE(resolve_page_ref(b.rig.engine->bindings, "s1", b.target, b.tab, seq + "5"));
  // Ordinal 5 came with the first page and 705 with the third.
  EXPECT_TRUE(resolve_page_ref(b.rig.engine->bindings, "s1", b.target, b.tab, seq + "705"));
  // A continuation with a query is refused as such.
  auto fresh = b.snapshot();
  ASSERT_TRUE(fresh && fresh->continuation);
  auto combined = b.snapshot(fresh->continuation, std::string(""));
  ASSERT_FALSE(combined);
  EXPECT_EQ(combined.error().message, "continuation cannot be combined with a new scope_ref or query");
  // After a navigation the continuation is refused and the tab's refs are gone.
  b.open("/form");
  auto navigated = b.snapshot(fresh->continuation);
  ASSERT_FALSE(navigated);
  EXPECT_EQ(navigated.error().kind, BrowserErrorKind::browser_ref_stale);
  // A spent token gives the same error kind, so the message is what shows that the navigation was
  // noticed.
  EXPECT_EQ(navigated.error().message,
            "the page navigated since this semantic continuation was minted; re-run get_browser_state to start a "
            "fresh snapshot");
  auto binding = b.rig.engine->bindings.lookup_binding("s1", b.target);
  EXPECT_TRUE(find_tab(*binding, b.tab)->semantic_states.empty());
}

TEST_F(Snapshot, TheAccessibilityNodesAreTheOnesTheNpmClientCounts) {
  auto& b = *shared;
  b.open("/buttons");
  const auto expected = peer_json("snapshot_oracle.mjs", {"ax-count", page_ws_url(b, b.tab)});
  // The closure is a temporary that lives until the end of this statement. run() finishes the
  // coroutine within it, so the captured reference stays valid throughout.
  auto collected = run(b.rig.io, [&]() -> boost::asio::awaitable<BrowserResult<SemanticModel>> {
    auto reading = read_dom_document_bounded(b.socket, b.page_session);
    auto document = co_await std::move(reading);
    if (!document) co_return std::unexpected(document.error());
    auto collecting = collect_semantic_layout(b.socket, b.page_session, document->reply, std::nullopt, std::nullopt);
    co_return co_await std::move(collecting);
  }());
  ASSERT_TRUE(collected) << collected.error().message;
  std::int64_t from_tree = 0;
  // Nodes whose id starts with "dom-" are left out, as they do not come from the accessibility
  // tree the script counts.
  for (const auto& n : collected->nodes) from_tree += n.node_id.starts_with("dom-") ? 0 : 1;
  EXPECT_EQ(from_tree, expected.as_int64());
  // Keeps two equally short counts from passing: the page has 750 buttons.
  EXPECT_GE(from_tree, 750);
}

TEST_F(Snapshot, TwoThousandLevelsOfNestingAreRead) {
  auto& b = *shared;
  b.open("/deep");
  // The query picks out the one node at the bottom, so a read that stopped part of the way down
  // would return no ref.
  auto deep = b.snapshot(std::nullopt, std::string("Bottom"));
  ASSERT_TRUE(deep) << deep.error().message;
  ASSERT_EQ(deep->refs.size(), 1u);
  EXPECT_EQ(deep->refs[0].node.name, "Bottom");
}

TEST_F(Snapshot, ABackgroundTabIsNotRenderedAndStaysInTheBackground) {
  auto& b = *shared;
  auto created = run(b.rig.io, cdp::call_cdp(b.socket, "Target.createTarget",
                                             object{{"url", b.url("/unshown")}, {"background", true}}));
  ASSERT_TRUE(created) << created.error().message;
  const std::string cdp_target(created->at("targetId").as_string());
  // The new tab has no tab id yet. Binding the same window again lists it, and the loop below
  // finds its id by the CDP target.
  auto bound = run(b.rig.io, bind_native_window(*b.rig.engine, "s1", std::nullopt, b.pid, b.window, std::nullopt));
  ASSERT_TRUE(bound) << bound.error().message;
  std::string tab;
  for (const auto& [id, entry] : bound->tabs) {
    if (entry.cdp_target_id == cdp_target) tab = id;
  }
  ASSERT_FALSE(tab.empty());
  auto s = run(b.rig.io, semantic_page_snapshot(*b.rig.engine, SemanticRequest{"s1", bound->target_id, tab}));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->not_rendered, 1u);
  // One tab that is not rendered is enough to make the read incomplete.
  EXPECT_FALSE(s->complete);
  auto binding = b.rig.engine->bindings.lookup_binding("s1", bound->target_id);
  const std::string url = "ws://127.0.0.1:" + std::to_string(*cdp::endpoint_port(binding->endpoint_url)) +
                          "/devtools/page/" + cdp_target;
  // Asked after the snapshot, so it shows that reading the tab did not bring it to the front.
  EXPECT_EQ(peer_json("snapshot_oracle.mjs", {"visibility", url}), value("hidden"));
  // The browser is shared, so the extra tab must not be left for the other tests.
  ASSERT_TRUE(run(b.rig.io, cdp::call_cdp(b.socket, "Target.closeTarget", object{{"targetId", cdp_target}})));
}

TEST_F(Snapshot, TheCursorRequestOfAPagePointLiesInTheWindow) {
  auto& b = *shared;
  b.open("/form");
  std::optional<BrowserCursorRequest> seen;
  // The hook writes to a local of this test through a reference, while the platform outlives the
  // test. It is therefore cleared right after the read.
  b.rig.platform->action_cursor = [&](BrowserCursorRequest request) -> boost::asio::awaitable<void> {
    seen = std::move(request);
    co_return;
  };
  auto binding = b.rig.engine->bindings.lookup_binding("s1", b.target);
  // The metrics themselves are not looked at; the call is made for the cursor request it sends for
  // page point 20, 30.
  run(b.rig.io,
      read_viewport_metrics(*b.rig.engine, "s1", *binding, b.page_session, b.socket, b.page_session, 20, 30, 0));
  b.rig.platform->action_cursor = nullptr;
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->position_valid);
  auto info = session().run({"xwininfo", "-id", std::to_string(b.window)});
  ASSERT_TRUE(info);
  // stod skips the blanks after the label and stops at the line's end. The search heeds case, so
  // "Width:" does not match xwininfo's "Border width:".
  auto number = [&](const std::string& label) {
    const auto at = info->find(label);
    return std::stod(info->substr(at + label.size()));
  };
  const double left = number("Absolute upper-left X:"), top = number("Absolute upper-left Y:");
  const double width = number("Width:"), height = number("Height:");
  EXPECT_GE(seen->x, left);
  // The right and bottom edges are excluded: in a window 900 wide at left 0, the last column is
  // 899.
  EXPECT_LT(seen->x, left + width);
  EXPECT_GE(seen->y, top);
  EXPECT_LT(seen->y, top + height);
  EXPECT_EQ(seen->pid, b.pid);
}

}  // namespace
}  // namespace quv::browser
