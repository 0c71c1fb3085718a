// The page tool: its argument checks and selector rules as tables, and its
// reads of a real page in Chromium (served by Node's http) and of the GTK
// fixture through AT-SPI.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/desktop/page.hpp"
#include "driver/desktop/testing/test_programs.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/tools/display_test_support.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "driver/tools/page_tool.hpp"

namespace quv::tools {
namespace {

using namespace std::chrono_literals;
using desktop::testing::X11Session;

// The rows follow the order of the checks: action, pid, window_id, then whether the action is one
// the tool has. A call that breaks two rules shows which is answered first, as `click_element`
// without a pid reports the pid and not the removal.
TEST(PageTool, ChecksRunInOrderBeforeThePageIsReached) {
  snapshots::testing::ToolCaller caller;
  // No desktop: every case is answered before one is needed.
  auto tool = make_page_tool({[] { return std::shared_ptr<desktop::DesktopPort>(); }, caller.pool.executor()});
  // A number must be a JSON integer, so 5.0 counts as a missing pid. 2147483648 is one past the
  // i32 maximum and gets its own message, while -1 passes the pid check. For window_id, -4 counts
  // as missing but 18446744073709551615, the largest 64-bit value, passes. Action names are
  // case-sensitive.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "Missing required parameter: action"},
      {R"({"action":3,"pid":1,"window_id":1})", "Missing required parameter: action"},
      {R"({"action":"get_text"})", "Missing required parameter: pid"},
      {R"({"action":"click_element"})", "Missing required parameter: pid"},
      {R"({"action":"get_text","pid":5.0,"window_id":1})", "Missing required parameter: pid"},
      {R"({"action":"get_text","pid":2147483648,"window_id":1})", "Invalid parameter: pid 2147483648 out of i32 range"},
      {R"({"action":"get_text","pid":-1})", "Missing required parameter: window_id"},
      {R"({"action":"get_text","pid":1,"window_id":-4})", "Missing required parameter: window_id"},
      {R"({"action":"click_element","pid":1,"window_id":2})",
       "page action click_element was removed; `page` only reads (get_text, query_dom). Use get_browser_state and "
       "the typed browser_* tools to act on a page."},
      {R"({"action":"GET_TEXT","pid":1,"window_id":2})", "Unknown action: GET_TEXT"},
      {R"({"action":"open","pid":-1,"window_id":18446744073709551615})", "Unknown action: open"},
  };
  for (const auto& [args, text] : cases) {
    auto r = caller.call(*tool, args);
    EXPECT_TRUE(r.error()) << args;
    EXPECT_EQ(*r.first_text(), text) << args;
  }
}

TEST(PageSelector, MapsTagsRolesAndIdsAndRefusesTheRest) {
  const auto& words = desktop::x11_words();
  // `types` lists alternatives, as h3 may be either of two. An empty `types` and an empty `id` are
  // what a selector without such a condition parses to.
  struct Case {
    const char* selector;
    std::vector<std::string_view> types;
    std::string id;
  };
  // Tag names ignore case and outer spaces, yet `[ROLE=button]` yields no condition. `div#main`
  // keeps just the id, and `[name=q]` adds nothing to the tag. The dot in `a[href=a.b]` sits
  // inside brackets, so it isn't taken for a class.
  const Case accepted[] = {
      {"", {}, ""},
      {"*", {}, ""},
      {"  BUTTON ", {"Button"}, ""},
      {"button#ok", {"Button"}, "ok"},
      {"div#main", {}, "main"},
      {"#main", {}, "main"},
      {"a", {"Hyperlink"}, ""},
      {"h3", {"Heading", "Header"}, ""},
      {"[role=button]", {"Button"}, ""},
      {"[role='Button']]", {"Button"}, ""},
      {"div[role=\"button\"]", {"Button"}, ""},
      {"[ROLE=button]", {}, ""},
      {"[role=banner]", {}, ""},
      {"input[name=q]", {"Edit"}, ""},
      {"a[href=a.b]", {"Hyperlink"}, ""},
  };
  for (const auto& c : accepted) {
    auto parsed = desktop::parse_page_selector(c.selector, words);
    // The streamed std::get<1> would throw for an accepted selector, but gtest evaluates the
    // message only after the check has failed.
    ASSERT_TRUE(std::holds_alternative<desktop::PageSelector>(parsed)) << c.selector << ": " << std::get<1>(parsed);
    EXPECT_EQ(std::get<0>(parsed), (desktop::PageSelector{c.types, c.id})) << c.selector;
  }
  // A dot after `#` is read as a class, so `#my.id` can't name an id with a dot. An unmapped role
  // is refused once a tag stands before it, though `[role=banner]` alone is accepted above. The
  // message quotes the selector with its leading space.
  const std::pair<const char*, const char*> refused[] = {
      {"a.b", "`.class` selectors are not supported by the AT-SPI backend."},
      {"#my.id", "`.class` selectors are not supported by the AT-SPI backend."},
      {"div[data-x]", "`[data-*]` selectors are not reachable via AT-SPI on Linux."},
      {"[data-x]", "`[data-*]` selectors are not reachable via AT-SPI on Linux."},
      {" div", "Selector ' div' is not supported by the AT-SPI backend."},
      {"div[role=banner]", "Selector 'div[role=banner]' is not supported by the AT-SPI backend."},
  };
  for (const auto& [selector, start] : refused) {
    auto parsed = desktop::parse_page_selector(selector, words);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << selector;
    EXPECT_TRUE(std::get<1>(parsed).starts_with(start)) << std::get<1>(parsed);
  }
}

X11Session& display() { return testing::own_display("page", 1280, 800); }

// Port 0 lets the system choose a free port, which the script prints for base_url() to find. The
// page holds one real button and one div with the button role, so a query must find both. The
// image has no alternative text, which leaves its name empty.
constexpr std::string_view kServer = R"(
const http = require('http');
const pages = {
  '/': '<title>Page</title><main id="main"><p>The quick paragraph.</p><button id="go">Go</button>' +
       '<div role="button" aria-label="Fake"></div><input id="field" aria-label="Field" value="typed">' +
       '<img id="pic" width="10" height="10">' + '</main>',
};
http.createServer((q, s) => { s.writeHead(200, {'content-type': 'text/html'}); s.end(pages[q.url] || ''); })
    .listen(0, '127.0.0.1', function () { console.log('LISTEN ' + this.address().port); });
)";

// Members are destroyed in reverse order, so the tool goes before the caller whose pool it runs on
// and before the port its callback reads through `this`.
struct PageReads : ::testing::Test {
  std::shared_ptr<desktop::x11::X11Desktop> port = desktop::x11::X11Desktop::connect(display().display());
  snapshots::testing::ToolCaller caller;
  std::unique_ptr<engine::DriverTool> tool =
      make_page_tool({[this] { return std::shared_ptr<desktop::DesktopPort>(port); }, caller.pool.executor()});

  // `extra` is spliced in as raw JSON members without braces: `"action":"get_text"` gives
  // `{"pid":1,"window_id":2,"action":"get_text"}` for pid 1 and window 2.
  engine::ToolResult page(const desktop::testing::TestProgram& p, const std::string& extra) {
    return caller.call(*tool, fmt::format(R"({{"pid":{},"window_id":{},{}}})", p.pid, p.window, extra));
  }
  std::string base_url() {
    // The server starts once per process, at the first call. If the lambda throws, the static
    // stays unset and the next call tries again.
    static const std::string url = [] {
      const auto script = display().folder() / "pages.js";
      // The temporary stream closes at the end of this statement, so the script is complete on
      // disk before node opens it.
      std::ofstream(script) << kServer;
      const auto out = display().folder() / "pages.out";
      if (!display().launch({"node", script.string()}, {}, out)) throw std::runtime_error("node did not start");
      std::smatch m;
      // The match holds iterators into this string, so it must outlive `m`. Polling ends at the
      // first match, which leaves the string untouched until the port is read.
      std::string text;
      const bool listening = velmoran::time::poll_until(
          [&] {
            text = desktop::testing::file_text(out);
            return std::regex_search(text, m, std::regex("LISTEN (\\d+)"));
          },
          30s);
      if (!listening) throw std::runtime_error("the page server did not listen: " + text);
      return "http://127.0.0.1:" + std::string(m[1]);
    }();
    return url;
  }
  // This relies on chromium_command() putting the profile argument at index 1. The title is its
  // suffix, so pages with different titles don't share a profile.
  desktop::testing::TestProgram chromium(const std::string& path, const std::string& title) {
    auto argv = display().chromium_command(base_url() + path);
    argv[1] += "-" + title;  // a profile of its own
    return desktop::testing::start_program(display(), argv, "chromium-" + title, title);
  }
};

TEST_F(PageReads, ChromiumPageTextAndQueries) {
  const auto p = chromium("/", "Page");
  engine::ToolResult text;
  // The page may not be in the accessibility tree at first, so errors and incomplete text are
  // retried. The queries below run once each and depend on this wait.
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] {
        text = page(p, R"("action":"get_text")");
        return !text.error() && text.first_text()->find("The quick paragraph.") != std::string::npos;
      },
      30s))
      << *text.first_text();

  auto buttons = page(p, R"("action":"query_dom","css_selector":"button")");
  EXPECT_EQ(*buttons.first_text(), "- Button \"Go\"\n- Button \"Fake\"");
  auto roles = page(p, R"("action":"query_dom","css_selector":"[role=button]")");
  // Both selectors come down to the type Button, so tag and role queries must list the same
  // elements.
  EXPECT_EQ(*roles.first_text(), *buttons.first_text());
  auto main = page(p, R"("action":"query_dom","css_selector":"#main","attributes":["id","name"])");
  EXPECT_NE(main.first_text()->find("id=\"main\""), std::string::npos) << *main.first_text();
  auto field = page(p, R"("action":"query_dom","css_selector":"input","attributes":["name","ID","value"])");
  // The input has an id, but `ID` brings nothing back: attribute names are case-sensitive, and
  // those not found are left out.
  EXPECT_EQ(*field.first_text(), "- Edit \"Field\" [name=\"Field\" value=\"typed\"]");
  auto image = page(p, R"("action":"query_dom","css_selector":"img#pic","attributes":["name","ID","value"])");
  // An empty name is still printed, whereas the missing value is dropped.
  EXPECT_EQ(*image.first_text(), "- Image \"\" [name=\"\"]");
  for (const auto* selector : {"a.b", "[data-x]"}) {
    auto r = page(p, fmt::format(R"("action":"query_dom","css_selector":"{}")", selector));
    EXPECT_TRUE(r.error());
    // The parser's refusal follows the prefix, and both of these refusals begin with a backtick.
    EXPECT_TRUE(r.first_text()->starts_with("DOM query failed: `")) << *r.first_text();
  }
  display().stop(p.pid);
}

TEST_F(PageReads, AQueryStopsAtItsLimit) {
  // A window's own labels: a browser takes minutes to fill a page this
  // large into its tree.
  const auto p = desktop::testing::start_fixture(display(), "Many", {"--labels", "6000"});
  const auto r = page(p, R"("action":"query_dom","css_selector":"span")");
  ASSERT_FALSE(r.error()) << *r.first_text();
  const std::string& text = *r.first_text();
  std::smatch tail;
  ASSERT_TRUE(std::regex_search(text, tail,
                                std::regex("\\((\\d+) more matching elements were left out: query_dom lists at most "
                                           "5000\\. Narrow the selector\\.\\)$")))
      << text.substr(text.size() - std::min<std::size_t>(text.size(), 200));
  // With 6000 labels and a limit of 5000, at least 1000 must be left out.
  EXPECT_GE(std::stoi(tail[1]), 1000);  // the fixture's own labels besides
  // 5000 element lines plus the closing note make 5001 lines, and the note has no newline after
  // it.
  EXPECT_EQ(std::ranges::count(text, '\n') + 1, 5001);
  display().stop(p.pid);
}

TEST_F(PageReads, WithoutATextInterfaceTheNamesAreTheText) {
  const auto p = desktop::testing::start_fixture(display(), "Names");
  auto r = page(p, R"("action":"get_text")");
  ASSERT_FALSE(r.error()) << *r.first_text();
  const std::string& text = *r.first_text();
  EXPECT_TRUE(text.starts_with("Names\nNames\n")) << text;
  // The newlines on both sides make this match a whole line, not a part of another name.
  EXPECT_NE(text.find("\nOK\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n")) << text;
  display().stop(p.pid);
}

}  // namespace
}  // namespace quv::tools
