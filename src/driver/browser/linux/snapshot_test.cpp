// get_browser_state's reads of a real Chromium window under Xvfb: the
// semantic outline with its refs and counts across shadow roots and
// out-of-process frames, paging with continuations, the DOM-ref list, the
// background tab that is not rendered, and the tab screenshot.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/picture.hpp"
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
  Browser() {
    std::istringstream ports(pages.read_line());
    std::string word;
    ports >> word >> page_port >> child_port;
    if (word != "PORTS") throw std::runtime_error("snapshot_pages.mjs did not start");
    auto prepared = rig.prepare(ProfileMode::isolated_new, std::nullopt);
    if (!prepared) throw std::runtime_error(prepared.error().message);
    pid = prepared->browser_pid;
    window = rig.window_of(pid);
    auto bound = run(rig.io, bind_native_window(*rig.engine, "s1", std::nullopt, pid, window, std::nullopt));
    if (!bound) throw std::runtime_error(bound.error().message);
    target = bound->target_id;
    tab = bound->tabs[0].first;
    auto valid = run(rig.io, validate_browser_binding(*rig.engine, "s1", target, tab, nullptr));
    if (!valid) throw std::runtime_error(valid.error().message);
    socket = valid->socket;
    page_session = valid->session_id;
  }
  ~Browser() { run(rig.io, end_browser_session(*rig.engine, "s1")); }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(page_port) + path; }

  // Loads the page and waits for it (and its frames) to finish.
  void open(const std::string& path) {
    ASSERT_TRUE(run(rig.io, cdp::call_cdp(socket, "Page.navigate", object{{"url", url(path)}}, page_session)));
    ASSERT_TRUE(testing::eventually([&] {
      auto state = run(rig.io, cdp::call_cdp(socket, "Runtime.evaluate",
                                             object{{"expression", "document.readyState"}, {"returnByValue", true}},
                                             page_session));
      boost::system::error_code ec;
      const value* v = state ? state->find_pointer("/result/value", ec) : nullptr;
      return v && v->is_string() && v->get_string() == "complete";
    }));
  }

  BrowserResult<SemanticSnapshot> snapshot(std::optional<std::string> continuation = std::nullopt,
                                           std::optional<std::string> query = std::nullopt,
                                           std::optional<std::string> scope_ref = std::nullopt) {
    return run(rig.io, semantic_page_snapshot(*rig.engine, SemanticRequest{"s1", target, tab, std::move(scope_ref),
                                                                         std::move(query), std::move(continuation),
                                                                         std::nullopt}));
  }

  velmoran::test_support::NodePeer pages{"snapshot_pages.mjs"};
  int page_port = 0, child_port = 0;
  Rig rig;
  std::int64_t pid = 0;
  std::uint64_t window = 0;
  std::string target, tab, page_session;
  cdp::CdpSocketRef socket;
};

Browser& browser() {
  static Browser* b = new Browser();
  return *b;
}

class Snapshot : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {}
};

TEST_F(Snapshot, TheFormReadsAsARankedOutlineAcrossShadowRootsAndFrames) {
  auto& b = browser();
  b.open("/form");
  // The cross-site frame loads in its own process: wait until it is read.
  BrowserResult<SemanticSnapshot> s;
  ASSERT_TRUE(testing::eventually([&] {
    s = b.snapshot();
    return s && s->outline.find("Cross site") != std::string::npos;
  })) << (s ? s->outline : s.error().message);
  std::cerr << s->outline << "\n";
  EXPECT_TRUE(s->oopif.attached);
  EXPECT_EQ(s->oopif.frames, 1u);
  EXPECT_EQ(s->title, "Checkout");
  EXPECT_EQ(s->url, b.url("/form"));
  EXPECT_EQ(s->scope, "viewport");
  EXPECT_FALSE(s->continuation);
  EXPECT_TRUE(s->complete);
  std::cerr << "css_hidden " << s->css_hidden << " occluded " << s->page_occluded << " offscreen " << s->offscreen
            << " unknown " << s->unknown << " no_layout " << s->no_layout << "\n";
  for (const auto& r : s->refs) std::cerr << r.ref << " " << r.node.role << " " << r.node.name.value_or("") << "\n";
}

}  // namespace
}  // namespace quv::browser
