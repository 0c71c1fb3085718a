/*
 * Drives the Usage view in a test window: clicks go in by element id, host replies and statuses
 * through the root's event handler, and the checks read the pane's state, the access tree and the
 * painted scene. No host answers by itself, so a test opens the view, reads the pending request id
 * from the state and sends replies that carry it. The fixtures build on one another through
 * prepare(), which lays down files and cache entries before the window opens. The leaderboard
 * tests set the routes of a test web API and read back what it was asked.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>

#include "base/log.hpp"
#include "base/test_support.hpp"
#include "base/text.hpp"
#include "desktop/app/dismiss.hpp"
#include "desktop/app/root_test_support.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/services/leaderboard_test_support.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/scene.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::app {

using shell::Modal;
using shell::SettingsTab;
using usage::UsageGrouping;
using usage::UsageMetric;
using usage::UsageRange;
using usage::date_label;
using usage::sum_usage_by_start;
using usage::local_midnight_ms;

namespace {

using protocol::ServerMessage;
using services::HostEvent;
using services::HostStatus;
constexpr std::int64_t kHour = 3'600'000;

// The root model in a test window with the hosts "local", "a" and "b", none
// of them answering: the tests hand it the hosts' replies.
class UsageView : public ::testing::Test {
 protected:
  // The order matters: the hosts file and the cache are in place before prepare(), which may
  // replace the one and write to the other, and the window comes last because the root is built
  // from both.
  void SetUp() override {
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before anything reads it.
    std::ofstream(dir_.path() / "hosts.toml") << "[hosts]\na = \"ws://127.0.0.1:1/ws\"\nb = \"ws://127.0.0.1:1/ws\"\n";
    auto opened = services::open_cache(dir_.path() / "desktop.db");
    ASSERT_TRUE(opened) << opened.error().full();
    cache_ = std::make_shared<services::SharedCache>(std::move(*opened));
    prepare();
    cx_.app().set_asset_source(std::make_unique<widgets::IconAssets>());
    cx_.app().bind_keys(input::build_binding_groups(input::binding_table())->back());
    // The clock is a lambda over now_, so the model works with the fixture's time and not the
    // system's.
    app::Setup setup{dir_.path(), dir_.path(), 1, std::nullopt, [this] { return now_; }};
    // The test hands the model its hosts' states: a real refusal of the
    // unreachable port could land between them.
    setup.dial_hosts = false;
    // The model shares cache_ with the fixture, which lets a test seed it beforehand and look at
    // what the view stored in it.
    window_.emplace(cx_.open_window<Velmoran>([&](ui::Window&, ui::Context<Velmoran>& c) {
      return app_new(cache_, services::default_config(), setup, c);
    }));
  }
  // Runs from SetUp, when the derived fixture and its members are fully built, so an override may
  // use them. A failed ASSERT inside an override only leaves prepare(); SetUp itself goes on.
  virtual void prepare() {}
  template <class F>
  void update(F f) {
    cx_.app().update(window_->root, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, c); });
  }
  void message(const std::string& host, ServerMessage m) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      // Replies take the same way in as status changes, so the root's routing is tested too: it
      // decides by host and request id who gets the message.
      v.handle_host_event(HostEvent{HostEvent::Message{host, std::make_unique<ServerMessage>(std::move(m))}}, c);
    });
  }
  const Velmoran& root() { return cx_.app().read(window_->root); }
  const usage::UsagePane& usage_pane() { return cx_.app().read(root().parts().usage); }
  // f(UsagePane&, ui::Context<UsagePane>&) in the pane's own update.
  template <class F>
  void on_usage(F f) {
    cx_.app().update(root().parts().usage, f);
  }
  // Parked work runs first and then a frame is drawn, so the text shows the state after the last
  // message or click. Some tests call this for the drawing alone and drop the text.
  std::string tree() {
    cx_.run_until_parked();
    window_->window.draw();
    return window_->window.dump_access_tree();
  }
  void click(std::string_view id) {
    // Drawing first lays the elements out as the state now stands; an id that appeared with the
    // last change would not be found in an older frame.
    window_->window.draw();
    // A failed ASSERT leaves click() but not the test that called it, so the message carries the
    // element tree as it was at this click.
    ASSERT_TRUE(window_->window.simulate_click(id)) << id << "\n" << window_->window.dump_element_tree();
    cx_.run_until_parked();
  }

  // The wall clock the model reads: inside a window's buckets, so no
  // boundary passes while a test runs.
  std::int64_t now_ = 1'734'000'000'000 + 17 * 60'000;
  test_support::TempDir dir_;
  std::shared_ptr<services::SharedCache> cache_;
  ui::testing::TestAppContext cx_;
  std::optional<ui::testing::TestAppContext::Opened<Velmoran>> window_;
};

// Tokens out (20), cache reads (30), cache writes (0) and the message count (1) are the same in
// each row, so expected sums follow from the number of rows: three rows give 60 out, 90 read from
// the cache and 3 messages.
protocol::UsageBucket row(std::int64_t start, std::string model, std::uint64_t input, double cost) {
  return {start, "anthropic", std::move(model), input, 20, 30, 0, cost, 1};
}

// Whatever held the focus, the view opens with the root's: its keys are the root's.
TEST_F(UsageView, OpeningGivesTheFocusToTheRoot) {
  ui::Window& w = window_->window.window();
  const ui::FocusHandle elsewhere = cx_.app().focus_handle();
  // The focus is first put on a handle that is not the root's, so the last check can pass only if
  // opening the view moved it.
  w.focus(elsewhere);
  click("usage");
  ASSERT_EQ(root().shared().modal, Modal::Usage);
  EXPECT_EQ(w.focused(), root().focus_handle().id());
}

// Two hosts answer one request, and the view adds their rows up. The same rows then serve for
// grouping, metric, running totals and hiding, until a range chip drops them and the window itself
// is moved.
TEST_F(UsageView, YourUsageMergesTheHostsAndFollowsTheControls) {
  click("usage");
  ASSERT_EQ(root().shared().modal, Modal::Usage);
  const auto pending = usage_pane().state().pending;
  ASSERT_TRUE(pending);
  EXPECT_NE(tree().find("Loading"), std::string::npos);

  const std::int64_t start = usage_pane().state().start;
  message("a", ServerMessage::Usage{*pending, {row(start, "opus", 1000, 12.3456), row(start + kHour, "haiku", 10, 0.5)}});
  message("b", ServerMessage::Usage{*pending, {row(start + 2 * kHour, "opus", 500, 1.0)}});
  message("b", ServerMessage::Usage{*pending + 100, {row(start, "stale", 1, 1)}});  // not the latest request
  std::string shown = tree();
  // Cost is 12.3456 + 0.5 + 1.0 = 13.8456, looked for in two pieces, $13 and .85. Tokens in are
  // 1000 + 10 + 500 plus 3 × 30 cache reads, 1600 in all, hence 1.6k.
  for (std::string_view text : {"opus", "haiku", "$13", ".85", "1.6k", "3 messages"}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  }
  EXPECT_EQ(shown.find("stale"), std::string::npos);
  EXPECT_TRUE(window_->window.element_bounds("series/anthropic/opus"));

  // Grouping and metric switch the series; no request goes out for them.
  click("usage-group");
  click("g/by provider");
  EXPECT_EQ(usage_pane().state().grouping, UsageGrouping::by_provider);
  // Choosing an item closes the menu as part of the choice; the open menu belongs to the shared
  // state, not to the pane.
  EXPECT_FALSE(root().shared().menus.open());
  click("usage-metric");
  click("m/messages");
  EXPECT_EQ(usage_pane().state().options[0].metric, UsageMetric::messages);
  EXPECT_EQ(usage_pane().state().pending, pending);
  // Grouped by provider, the id has lost its model part: opus and haiku now share one series.
  EXPECT_TRUE(window_->window.element_bounds("series/anthropic"));
  EXPECT_NE(tree().find("messages"), std::string::npos);

  // The hover card over the first bucket; running totals title it "Through …".
  click("mode/total");
  EXPECT_TRUE(usage_pane().state().options[0].cumulative);
  const auto chart = window_->window.element_bounds("usage-chart");
  ASSERT_TRUE(chart);
  // One pixel in from the left edge is inside the first bucket, whatever the bucket's width on
  // screen.
  window_->window.simulate_mouse_move({chart->left() + 1, chart->top() + 40});
  shown = tree();
  EXPECT_TRUE(window_->window.element_bounds("usage-hover")) << window_->window.dump_element_tree();
  EXPECT_NE(shown.find("Through "), std::string::npos) << shown;
  // The three rows, up to two hours after the start, are all in this sum: 1600 in, 3 × 20 = 60
  // out, and 90 cache reads of 1600, which is 5.6% and rounds to 6%.
  EXPECT_NE(shown.find("1.6k in · 60 out · 6% cached"), std::string::npos) << shown;

  // Hiding the only group leaves nothing spent.
  click("series/anthropic");
  EXPECT_NE(tree().find("Nothing spent in this window"), std::string::npos);

  // A range chip moves the window and asks again, forgetting the rows.
  click("range/1d");
  EXPECT_EQ(usage_pane().state().range, UsageRange::day);
  EXPECT_EQ(usage_pane().state().end - usage_pane().state().start, 24 * kHour);
  EXPECT_NE(usage_pane().state().pending, pending);
  EXPECT_TRUE(usage_pane().state().buckets.empty());
  const auto end = usage_pane().state().end;
  const auto asked = usage_pane().state().pending;
  click("usage-fwd");  // the present is inside the window: it stays, and is asked for again
  EXPECT_EQ(usage_pane().state().end, end);
  EXPECT_NE(usage_pane().state().pending, asked);
  EXPECT_TRUE(usage_pane().state().follow);
  // A step back moves both ends by the window's own length, here 24 hours, and ends the following
  // of the present.
  click("usage-back");
  EXPECT_EQ(usage_pane().state().end, end - 24 * kHour);
  EXPECT_FALSE(usage_pane().state().follow);
  // The clock has not moved, so this step brings the window back over the present. shift_window
  // then lays the preset out again, which lands on the same end and turns following back on.
  click("usage-fwd");
  EXPECT_EQ(usage_pane().state().end, end);
  EXPECT_TRUE(usage_pane().state().follow);
}

// A table row writes its cost as the chart does, halves of a cent rounding
// up, and lights up under the pointer as every list row does.
TEST_F(UsageView, TableRowsWriteCostsAsTheChartAndHoverAsListRows) {
  click("usage");
  const auto pending = usage_pane().state().pending;
  ASSERT_TRUE(pending);
  const std::int64_t start = usage_pane().state().start;
  // 0.125 is exact in binary, so it is a true half and shows which way it rounds: up to $0.13,
  // where rounding to even would give $0.12. A cost under half a cent keeps its digits, $0.004 and
  // not $0.00.
  message("a", ServerMessage::Usage{*pending, {row(start, "opus", 1000, 0.125), row(start, "haiku", 10, 0.004)}});
  const std::string shown = tree();
  for (std::string_view text : {"$0.13", "$0.004"}) EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;

  const auto bounds = window_->window.element_bounds("series/anthropic/opus");
  ASSERT_TRUE(bounds);
  // The colour painted behind the row: the last quad in paint order whose bounds are exactly the
  // row's, so a later layer wins over an earlier one. Empty if no such quad has a plain colour.
  const auto fill = [&]() -> std::optional<ui::Rgba> {
    std::optional<ui::Rgba> out;
    for (const auto& command : window_->window.window().scene().commands) {
      const auto* quad = std::get_if<ui::PaintQuad>(&command);
      if (quad && quad->bounds == *bounds && quad->background) {
        if (const auto* c = std::get_if<ui::Rgba>(&*quad->background)) out = *c;
      }
    }
    return out;
  };
  // Checked before the pointer moves, so the colour found afterwards can only come from hovering.
  EXPECT_EQ(fill(), std::nullopt);
  window_->window.simulate_mouse_move(bounds->center());
  // Called for its redraw: fill() reads the scene, which would still be the one from before the
  // move.
  tree();
  EXPECT_EQ(fill(), widgets::current_theme().raised);
}

// A host that comes back while the view is open is asked with the others.
TEST_F(UsageView, AHostThatConnectsWhileItIsOpenIsAskedAgain) {
  click("usage");
  const auto pending = usage_pane().state().pending;
  ASSERT_TRUE(pending);
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.handle_host_event(HostEvent{HostEvent::Status{"a", HostStatus::Connected, std::nullopt}}, c);
  });
  // All hosts are asked under one id, so a's return renews it for the others as well, and answers
  // to the earlier id no longer count.
  EXPECT_NE(usage_pane().state().pending, pending);
  const auto asked = usage_pane().state().pending;
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.handle_host_event(HostEvent{HostEvent::Status{"a", HostStatus::Connecting, std::nullopt}}, c);
  });
  // Connecting is not yet a return. A new id here would turn away the answers to the request that
  // has just gone out.
  EXPECT_EQ(usage_pane().state().pending, asked);
}

// The dates go in latest first and span the night on which Havana sets its clocks back. Counted in
// local days the window is 24 + 24 + 25 = 73 hours long, so an end worked out as three times 24
// hours would fall an hour short of midnight.
TEST_F(UsageView, CustomRangesComeFromTheDateBoxes) {
  ::setenv("TZ", "America/Havana", 1);
  ::tzset();
  click("usage");
  click("range/custom");
  EXPECT_EQ(usage_pane().state().range, UsageRange::custom);
  ASSERT_TRUE(usage_pane().state().from_input);
  // Choosing "custom" keeps the window as it was, and the box opens with the date that window
  // starts on.
  EXPECT_EQ(cx_.app().read(*usage_pane().state().from_input).text(), date_label(usage_pane().state().start));
  EXPECT_TRUE(cx_.app().read(*usage_pane().state().from_input).focus_handle().is_focused(window_->window.window()))
      << "the first date box takes the keys";
  const auto set = [&](const std::optional<ui::Entity<input::TextInput>>& in, std::string text) {
    cx_.app().update(*in, [&](input::TextInput& t, ui::Context<input::TextInput>& c) { t.set_input_text(text, nullptr, c); });
  };
  set(usage_pane().state().from_input, " 2024-11-03");
  set(usage_pane().state().to_input, "2024-11-01  ");  // blanks around a date are no part of it
  // The first box holds the later date; set_custom_range puts the two in order, so the window
  // starts on 1 November all the same.
  on_usage([](usage::UsagePane& u, ui::Context<usage::UsagePane>& c) { u.apply_custom_dates(c); });
  EXPECT_EQ(usage_pane().state().start, *local_midnight_ms({2024, 11, 1}));
  EXPECT_EQ(usage_pane().state().end, 1'730'696'400'000);  // Havana's midnight after 2024-11-03, a 25-hour day
  EXPECT_FALSE(usage_pane().state().follow);
  set(usage_pane().state().to_input, "2024-13-01");
  on_usage([](usage::UsagePane& u, ui::Context<usage::UsagePane>& c) { u.apply_custom_dates(c); });
  EXPECT_EQ(root().shared().toasts.entries().back().text, "Dates as YYYY-MM-DD");
  // A month 13 yields the toast and nothing else: the window from the last good dates is still in
  // place.
  EXPECT_EQ(usage_pane().state().start, *local_midnight_ms({2024, 11, 1}));
  ::unsetenv("TZ");
  ::tzset();
}

// The replies share one id. take_proxy leaves it pending, so a's second reply replaces its first,
// and b's can still come in after both.
TEST_F(UsageView, ProxyTabShowsAccountsLimitsAndNotices) {
  click("usage");
  click("usage-tab/Proxy");
  ASSERT_TRUE(usage_pane().state().proxy_pending);
  const auto id = *usage_pane().state().proxy_pending;
  // A url without a management key is a proxy the host knows of but can't question, which gives
  // the notice naming that host.
  protocol::Proxy none;
  none.url = "http://127.0.0.1:9/";
  message("a", ServerMessage::Proxy{id, none});
  EXPECT_NE(tree().find("a: no management key for the proxy, so its accounts can't be read"), std::string::npos);

  const std::int64_t now = now_;
  protocol::Proxy proxy = none;
  proxy.management_key = true;
  // The accounts are three different cases. The first has 3 h 5 min 30 s left, shown as 3h 05m
  // with the seconds dropped; the second carries an error and no limits, for "failing" and the
  // dash; the third is the disabled one.
  proxy.accounts = {{"x", "claude", "x@work", false, false, std::nullopt, {{"5h", 0.5, now + 3 * kHour + 5 * 60'000 + 30'000}}},
                    {"y", "claude", "y@home", false, false, "quota read failed", {}},
                    {"z", "codex", "z@home", true, false, std::nullopt, {{"7d_oi", 1.3, now + kHour}}}};
  proxy.samples = {{usage_pane().state().start, "x", "5h", 0.2}};
  message("a", ServerMessage::Proxy{id, proxy});
  const std::string shown = tree();
  for (std::string_view text : {"3h 05m", "50%", "100%", "7d Zozod", "failing", "disabled", "–"}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  }
  EXPECT_TRUE(window_->window.element_bounds("limit/a/x/5h"));
  // This account reported no limits at all, yet it has a cell in the 5h column: that is where its
  // dash stands.
  EXPECT_TRUE(window_->window.element_bounds("limit/a/y/5h"));
  click("limit/7d_oi");
  EXPECT_EQ(usage_pane().state().selected_limit, "7d_oi");

  message("b", ServerMessage::Proxy{id, [] {
                                      protocol::Proxy p;
                                      p.error = "the proxy refused the key";
                                      return p;
                                    }()});
  EXPECT_NE(tree().find("b: the proxy refused the key"), std::string::npos);
}

// Over a bucket, a provider's line in the hover card counts its accounts'
// capacity, and each account that moved into the bucket gets a line of its own.
TEST_F(UsageView, TheProxyHoverCardListsTheAccountsThatMoved) {
  click("usage");
  click("usage-tab/Proxy");
  ASSERT_TRUE(usage_pane().state().proxy_pending);
  protocol::Proxy proxy;
  proxy.url = "http://127.0.0.1:9/";
  proxy.management_key = true;
  proxy.accounts = {{"x", "claude", "x@work", false, false, std::nullopt, {{"5h", 0.1, std::nullopt}}},
                    {"y", "claude", "y@work", false, false, std::nullopt, {{"5h", 0.5, std::nullopt}}}};
  const std::int64_t start = usage_pane().state().start;
  // The samples have to fall into two neighbouring buckets, and the pane derives the width from
  // the window's length, so the width is read from the pane instead of being written out here.
  const std::int64_t width = usage_pane().build_usage_series(now_)->bucket;
  // x drops from 0.8 to 0.1, which is read as a limit that started over with 70% back; y climbs
  // from 0.2 to 0.5, so 30% used. Two accounts of 100% each make the 200% on the provider's line.
  proxy.samples = {{start, "x", "5h", 0.8}, {start + width, "x", "5h", 0.1},
                   {start, "y", "5h", 0.2}, {start + width, "y", "5h", 0.5}};
  message("a", ServerMessage::Proxy{*usage_pane().state().proxy_pending, proxy});
  tree();
  const auto series = usage_pane().build_usage_series(now_);
  const auto chart = window_->window.element_bounds("usage-chart");
  ASSERT_TRUE(chart);
  // The middle of the second bucket as a share of the chart's width: one and a half buckets over
  // the window's length. That is the bucket into which both accounts moved.
  const double at = 1.5 * double(series->bucket) / double(series->end - series->start);
  window_->window.simulate_mouse_move({chart->left() + float(at) * chart->size.width, chart->top() + 40});
  const std::string shown = tree();
  ASSERT_TRUE(window_->window.element_bounds("usage-hover")) << shown;
  for (std::string_view text : {"used of 200%", "started over, 70% back", "used 30%"}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  }
  EXPECT_LT(shown.find("started over"), shown.find("used 30%"));  // the larger move first
}

// A limit cell's bar: full in the error colour past the limit, a 2 px sliver
// for a trace of use, and nothing at all in a column the account has no
// limit of while it has others.
TEST_F(UsageView, ProxyLimitCellsDrawTheirBarsAndStayEmptyForOtherNames) {
  click("usage");
  click("usage-tab/Proxy");
  ASSERT_TRUE(usage_pane().state().proxy_pending);
  protocol::Proxy proxy;
  proxy.url = "http://127.0.0.1:9/";
  proxy.management_key = true;
  // One account for each kind of cell: 1.3 is past its limit, 0.001 is a trace, and z has just a
  // 7d limit, which also gives the table its second column.
  proxy.accounts = {{"x", "claude", "x@work", false, false, std::nullopt, {{"5h", 1.3, now_ + kHour}}},
                    {"y", "claude", "y@work", false, false, std::nullopt, {{"5h", 0.001, std::nullopt}}},
                    {"z", "codex", "z@home", false, false, std::nullopt, {{"7d", 0.5, std::nullopt}}}};
  message("a", ServerMessage::Proxy{*usage_pane().state().proxy_pending, proxy});
  tree();
  const widgets::Theme theme = widgets::current_theme();
  const auto& scene = window_->window.window().scene();
  // The fills painted inside the cell, by colour and width.
  const auto fills_in = [&](std::string_view id) {
    std::vector<std::pair<ui::Rgba, float>> out;
    const auto cell = window_->window.element_bounds(id);
    EXPECT_TRUE(cell) << id;
    for (const auto& command : scene.commands) {
      const auto* quad = std::get_if<ui::PaintQuad>(&command);
      // A quad counts for the cell that holds its centre, so a neighbour's bar that merely touches
      // the edge is left out.
      if (!cell || !quad || !quad->background || !cell->contains(quad->bounds.center())) continue;
      if (const auto* c = std::get_if<ui::Rgba>(&*quad->background)) out.emplace_back(*c, quad->bounds.size.width);
    }
    return out;
  };
  // Counts the runs of glyphs centred in the cell. It gives 0 for a missing cell as well, so the
  // check for emptiness leans on fills_in, which fails the test when there is no such cell.
  const auto texts_in = [&](std::string_view id) {
    int n = 0;
    const auto cell = window_->window.element_bounds(id);
    for (const auto& command : scene.commands) {
      const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command);
      n += cell && glyphs && cell->contains(glyphs->bounds.center());
    }
    return n;
  };
  using Fills = std::vector<std::pair<ui::Rgba, float>>;
  // In paint order: the track, 56 px wide, then the fill over it. A share of 1.3 is cut to the
  // track's width and not drawn as 72.8 px.
  EXPECT_EQ(fills_in("limit/a/x/5h"), (Fills{{theme.line, 56.f}, {theme.error, 56.f}}));
  // 0.001 of 56 px would be 0.056 px and could not be seen, so the fill is raised to 2 px.
  EXPECT_EQ(fills_in("limit/a/y/5h"), (Fills{{theme.line, 56.f}, {theme.fg_1, 2.f}}));
  // The figure rounds 0.1% down to 0%, so the sliver is what tells this account from an unused
  // one.
  EXPECT_NE(tree().find("0%"), std::string::npos);
  for (const char* empty : {"limit/a/z/5h", "limit/a/x/7d"}) {
    EXPECT_EQ(fills_in(empty), Fills{}) << empty;
    EXPECT_EQ(texts_in(empty), 0) << empty << ": not the dash of an account without limits";
  }
}

// "Set up in Settings" opens Settings on the Proxy tab, on the first host
// the notice names; a notice that names none leaves the chosen host alone.
TEST_F(UsageView, TheProxySetupButtonOpensSettingsOnTheNamedHost) {
  // Plays one round: opens the tab, hands in the replies, checks the notice and presses its
  // button, then returns the host Settings stands on. The rounds share one window, so a host
  // chosen in one is still chosen in the next; the third call below counts on the second having
  // chosen b.
  const auto setup_from = [&](const std::vector<std::pair<std::string, protocol::Proxy>>& replies,
                              std::string_view notice) {
    // The round before ended in Settings, which has to be closed before the Usage view is opened
    // again.
    update([](Velmoran& v, ui::Context<Velmoran>& c) { Dismiss::close_modal(v, nullptr, c); });
    click("usage");
    click("usage-tab/Proxy");
    const auto id = usage_pane().state().proxy_pending;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has one to
    // return. value_or(0) then keeps a missing id from being read.
    EXPECT_TRUE(id) << notice;
    for (const auto& [host, proxy] : replies) message(host, ServerMessage::Proxy{id.value_or(0), proxy});
    EXPECT_NE(tree().find(notice), std::string::npos) << notice;
    click("proxy-setup");
    EXPECT_EQ(root().shared().modal, Modal::Settings) << notice;
    EXPECT_EQ(cx_.app().read(root().parts().settings).tab(), static_cast<std::uint8_t>(SettingsTab::Proxy)) << notice;
    return cx_.app().read(root().parts().settings).settings_host();
  };
  protocol::Proxy keyless;
  keyless.url = "http://127.0.0.1:9/";
  // b answers before a, so picking a shows that the names are sorted and not taken in the order of
  // the replies.
  EXPECT_EQ(setup_from({{"b", keyless}, {"a", keyless}}, "a, b: no management key for the proxy"), "a")
      << "the first of the sorted names";
  // An empty reply stands for a host without a proxy. The notice passes over it and names b alone,
  // though a comes first by name.
  EXPECT_EQ(setup_from({{"a", {}}, {"b", keyless}}, "b: no management key for the proxy"), "b");
  EXPECT_EQ(setup_from({{"a", {}}, {"b", {}}}, "No host has a CLIProxyAPI set up"), "b")
      << "a notice that names no host leaves the chosen one";
}

// A host's name is a key of hosts.toml and may hold a "/" of its own.
class SlashedHostUsage : public UsageView {
 protected:
  // Opening the stream empties the file SetUp wrote, so a and b are gone and this host stands in
  // their place.
  void prepare() override {
    std::ofstream(dir_.path() / "hosts.toml") << "[hosts]\n\"lab/one\" = \"ws://127.0.0.1:1/ws\"\n";
  }
};

// Element ids join host, account and limit with slashes, so this host's own slash looks like one
// more level. Each id must still hold the name as it was written, or the row, status and limit
// cells would not be found.
TEST_F(SlashedHostUsage, ItsProxyAccountsStillHaveTheirRows) {
  click("usage");
  click("usage-tab/Proxy");
  ASSERT_TRUE(usage_pane().state().proxy_pending);
  protocol::Proxy proxy;
  proxy.url = "http://127.0.0.1:9/";
  proxy.management_key = true;
  // The account has both an error and a limit, so its status cell and its limit cell each have
  // something to show.
  proxy.accounts = {{"x", "claude", "x@lab", false, false, "quota read failed", {{"5h", 0.5, now_ + kHour}}}};
  message("lab/one", ServerMessage::Proxy{*usage_pane().state().proxy_pending, proxy});
  const std::string shown = tree();
  EXPECT_TRUE(window_->window.element_bounds("series/lab/one/x")) << shown;
  EXPECT_TRUE(window_->window.element_bounds("status/lab/one/x"));
  EXPECT_TRUE(window_->window.element_bounds("limit/lab/one/x/5h"));
}

// A host that can't say what its proxy is answers the tab with an error:
// a host without a proxy there, a line in the log, no toast.
TEST_F(UsageView, AProxyTabRefusalIsAHostWithoutAProxyNotAToast) {
  click("usage");
  click("usage-tab/Proxy");
  ASSERT_TRUE(usage_pane().state().proxy_pending);
  const auto id = *usage_pane().state().proxy_pending;
  // Capturing starts before the refusal comes in, so the line it logs is among the messages.
  log::Capture logs;
  message("a", ServerMessage::Error{id, "the model proxy is not set up on this host"});
  // The refusal is stored as a default Proxy, the same value a host without a proxy answers with,
  // which is why the ordinary notice appears without a case of its own.
  EXPECT_EQ(usage_pane().state().proxies.at("a"), protocol::Proxy{});
  EXPECT_TRUE(root().shared().toasts.entries().empty());
  const auto logged = logs.messages();
  EXPECT_NE(std::ranges::find(logged, "no proxy: the model proxy is not set up on this host"), logged.end());
  EXPECT_NE(tree().find("No host has a CLIProxyAPI set up"), std::string::npos);
  // Another request's refusal is still a toast.
  message("a", ServerMessage::Error{id + 1000, "no such thread"});
  ASSERT_EQ(root().shared().toasts.entries().size(), 1u);
  // The toast puts the host's name before the error, as the same words could come from more than
  // one host.
  EXPECT_EQ(root().shared().toasts.entries().front().text, "a: no such thread");
}

// A PNG whose header claims a picture of w × h.
std::string png_header(std::uint32_t w, std::uint32_t h) {
  std::string ihdr = "IHDR";
  for (std::uint32_t v : {w, h}) {
    // PNG stores its numbers high byte first: 30000 is 0x7530 and goes out as 00 00 75 30.
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>(v >> shift);
  }
  // The length is given because the literal holds zero bytes, and a string built from the bare
  // literal would end at the first of them.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  // The checksum covers the chunk's type and data but not its length. With a right one, a decoder
  // that checks it accepts the header and goes on to the size it claims.
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), ihdr.size()));
  std::string out = "\x89PNG\r\n\x1a\n";
  // 0x0d is 13, the bytes of data after the type: 4 + 4 for the two sides and 5 more.
  out += std::string("\0\0\0\x0d", 4) + ihdr;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(crc >> shift);
  // Zeros stand where the picture's data would begin, so the claimed size rests on the header
  // alone.
  return out + std::string(4096, '\0');
}

// The encoder takes unsigned bytes. Pointer and size are passed on together, so zero bytes inside
// the picture are encoded like the rest.
std::string base64(std::string_view bytes) {
  return text::base64_encode({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// Makes a small real picture with ImageMagick's convert, which takes the format from the file's
// extension. An empty result means the command failed, as it does where the program is not
// installed; the caller checks for that.
std::string picture_of(const std::filesystem::path& dir, std::string_view format) {
  const auto path = dir / ("p." + std::string(format));
  const std::string command = "convert -size 8x8 xc:orange " + path.string() + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A user signed in to a test forge, together with a web API that answers by route and records its
// requests. The sign-in has to be on disk before the window opens, hence prepare(). board() and
// player() write the JSON a route answers with.
class Leaderboard : public UsageView {
 protected:
  void prepare() override { services::testing::sign_in_to_test_forge(dir_.path()); }
  std::string board(const std::string& players) {
    // The board spans one day, 86,400,000 ms, in slots of one hour. The players come as finished
    // JSON objects with commas between them and none after the last.
    return R"({"json":{"since":1700000000000,"until":1700086400000,"slot":3600000,"players":[)" + players + "]}}";
  }
  static std::string player(const std::string& id, const std::string& name, const std::string& picture) {
    // The one slot starts an hour after board()'s since and so lies within its span. The strings
    // go in without escaping, so they must hold no quotes or backslashes.
    return R"({"id":")" + id + R"(","name":")" + name + R"(","picture":")" + picture +
           R"(","joined_at":0,"slots":[{"start":1700003600000,"input":10,"output":5,"cache_read":0,"cache_write":0,"cost":0.5,"messages":1}]})";
  }
  services::testing::LeaderboardApi api_;
};

// Takes one membership through its life: joining, uploading, being refused, being dropped, joining
// again and leaving. The complete list of requests is compared at the end, so one too many fails
// the test just as one missing does. A route answers the same way until it is set again, so each
// refusal is set right before the upload it is for.
TEST_F(Leaderboard, JoinUploadAndLeaveThroughTheWebApi) {
  click("usage");
  click("usage-tab/Leaderboard");
  ASSERT_TRUE(usage_pane().state().board.board) << usage_pane().state().board.board_error.value_or("");
  std::string shown = tree();
  EXPECT_NE(shown.find("Join with your forge account"), std::string::npos) << shown;
  EXPECT_NE(shown.find("ada leads the last 30 days · 1 players"), std::string::npos) << shown;

  log::Capture logs;
  click("board-join");
  ASSERT_TRUE(usage_pane().state().board.account);
  // The account is written to the cache as well as the state, and a window opened later on the
  // same cache starts out joined.
  EXPECT_EQ(cache_->with([](services::DesktopCache& c) { return c.kv_get("leaderboard_account"); }),
            R"({"id":"u-1","name":"ada","picture":"","joined_at":1700000000000})");
  shown = tree();
  EXPECT_EQ(shown.find("Join with your forge account"), std::string::npos);
  EXPECT_NE(shown.find("that's you"), std::string::npos) << shown;
  EXPECT_NE(shown.find("you"), std::string::npos);

  on_usage([](usage::UsagePane& u, ui::Context<usage::UsagePane>& c) {
    // Two rows with the same start but different providers and models become one hour: 1 + 1 in, 2
    // + 0 out, 0.25 + 0.5 in cost and two messages. The body is checked at the end of the test.
    u.send_usage_upload("svc-a", sum_usage_by_start({{7200000, "p", "m", 1, 2, 3, 4, 0.25, 1}, {7200000, "q", "n", 1, 0, 0, 0, 0.5, 1}}), c);
  });
  cx_.run_until_parked();
  // A 409 turns down one service and not the player: svc-b is remembered as refused, while the
  // account stays and svc-a can still be sent.
  api_.route("PUT /api/v0/usage", R"({"status":409})");
  on_usage([](usage::UsagePane& u, ui::Context<usage::UsagePane>& c) { u.send_usage_upload("svc-b", {}, c); });
  cx_.run_until_parked();
  EXPECT_TRUE(usage_pane().state().board.refused_services.contains("svc-b"));
  on_usage([](usage::UsagePane& u, ui::Context<usage::UsagePane>& c) { u.send_usage_upload("svc-b", {}, c); });  // not sent again
  cx_.run_until_parked();
  // A 403 is about the player, so the account goes from the state and from the cache; left in the
  // cache, it would be back at the next start.
  api_.route("PUT /api/v0/usage", R"({"status":403})");
  on_usage([](usage::UsagePane& u, ui::Context<usage::UsagePane>& c) { u.send_usage_upload("svc-a", {}, c); });
  cx_.run_until_parked();
  EXPECT_FALSE(usage_pane().state().board.account);
  EXPECT_FALSE(cache_->with([](services::DesktopCache& c) { return c.kv_get("leaderboard_account"); }));
  EXPECT_EQ(root().shared().toasts.entries().back().text,
            "Off the leaderboard: it no longer knows this player. Join again to come back.");
  const auto messages = logs.messages();
  EXPECT_NE(std::ranges::find(messages, "joined the leaderboard"), messages.end());
  EXPECT_NE(std::ranges::find(messages, "leaderboard: this service is another player's (or one too many), not uploading it"),
            messages.end());

  // The 403 took the account away, so the test has to join once more to have something to leave.
  click("board-join");
  on_usage([](usage::UsagePane& u, ui::Context<usage::UsagePane>& c) { u.begin_leave(c); });
  cx_.run_until_parked();
  EXPECT_FALSE(usage_pane().state().board.account);
  EXPECT_EQ(root().shared().toasts.entries().back().text, "You're off the leaderboard, and your usage there is deleted");

  const auto seen = api_.seen();
  // Three uploads for four calls, as the second one for svc-b is held back. The board is fetched
  // when the tab opens, after each join and after leaving.
  const std::vector<std::string> wanted{"GET /api/v0/leaderboard?range=30d", "POST /api/v0/join",
                                        "GET /api/v0/leaderboard?range=30d", "PUT /api/v0/usage",
                                        "PUT /api/v0/usage", "PUT /api/v0/usage",
                                        "POST /api/v0/join", "GET /api/v0/leaderboard?range=30d",
                                        "DELETE /api/v0/me", "GET /api/v0/leaderboard?range=30d"};
  EXPECT_EQ(seen, wanted);
  const auto requests = api_.requests();
  // Index 3 is the first upload, after the first fetch, the join and the fetch that follows it.
  EXPECT_EQ(requests.at(3).at("body").as_string(),
            R"({"service":"svc-a","hours":[{"start":7200000,"input":2,"output":2,"cache_read":3,"cache_write":4,"cost":0.75,"messages":2}]})");
}

// The caption names the leader and where the joined user stands on the
// chosen range's board; a board where nobody spent anything has no leader.
TEST_F(Leaderboard, TheCaptionNamesTheLeaderAndWhereTheUserStands) {
  // A player who spent `k` times one slot's worth of everything.
  const auto spent = [](const std::string& id, const std::string& name, int k) {
    // With k = 5 this is 50 in, 25 out, a cost of 5 and 5 messages. With k = 0 the player is on
    // the board but has spent nothing.
    return R"({"id":")" + id + R"(","name":")" + name + R"(","picture":"","joined_at":0,"slots":[{"start":1700003600000,"input":)" +
           std::to_string(10 * k) + R"(,"output":)" + std::to_string(5 * k) + R"(,"cache_read":0,"cache_write":0,"cost":)" +
           std::to_string(k) + R"(,"messages":)" + std::to_string(k) + "}]}";
  };
  click("usage");
  click("usage-tab/Leaderboard");
  click("board-join");
  ASSERT_TRUE(usage_pane().state().board.account);
  std::string twelve;
  // Player i spends i, so the leader is the last one sent and is found only by comparing. The
  // joined user, u-1, is not among the twelve, so the caption gives the number of players in place
  // of a rank.
  for (int i = 1; i <= 12; ++i) twelve += (i > 1 ? "," : "") + spent("p" + std::to_string(i), "player " + std::to_string(i), i);
  // In the second case the spending is 3, 2 and 1, which puts ada third although she is sent
  // second. In the last one both have spent nothing, so being on the board does not make a leader.
  const struct {
    std::string players;
    std::string caption;
  } cases[] = {
      {spent("u-1", "ada", 5) + "," + spent("b", "bo", 2), "ada leads the last 7 days · that's you"},
      {spent("a", "al", 3) + "," + spent("u-1", "ada", 1) + "," + spent("b", "bo", 2), "al leads the last 7 days · you're #3"},
      {twelve, "player 12 leads the last 7 days · 12 players"},
      {spent("a", "al", 0) + "," + spent("u-1", "ada", 0), "Nobody has burned anything in the last 7 days yet"},
  };
  for (const auto& c : cases) {
    // The route is set before the click, because the click is what fetches. From the second case
    // on the range is already 7d, and pressing it has to fetch again all the same.
    api_.route("GET /api/v0/leaderboard", board(c.players));
    click("board-range/7d");
    ASSERT_TRUE(usage_pane().state().board.board) << c.caption;
    const std::string shown = tree();
    EXPECT_NE(shown.find(c.caption), std::string::npos) << c.caption << "\n" << shown;
    EXPECT_EQ(shown.find("–") != std::string::npos, c.caption.starts_with("Nobody")) << "the dash stands for no leader";
  }
  api_.route("GET /api/v0/leaderboard", R"({"status":500})");
  click("board-range/30d");
  // A failed fetch leaves no board at all; the 7-day one kept here would be shown as if it were
  // the 30-day one.
  ASSERT_FALSE(usage_pane().state().board.board);
  EXPECT_NE(tree().find("Couldn't reach the leaderboard"), std::string::npos);
}

// Joined once as another forge account: the join button is back.
class JoinedAsAnother : public Leaderboard {
 protected:
  void prepare() override {
    // The base keeps the forge sign-in, so this user is signed in and has a stored account as
    // well, one with a different id.
    Leaderboard::prepare();
    ASSERT_TRUE(cache_->with([](services::DesktopCache& c) {
      return c.kv_set("leaderboard_account", R"({"id":"u-9","name":"bo","picture":"","joined_at":0})");
    }));
  }
};

TEST_F(JoinedAsAnother, TheJoinButtonIsShownAgain) {
  click("usage");
  click("usage-tab/Leaderboard");
  // The stored account is still loaded. The button returns because that account is not the
  // signed-in one, not because there is none.
  ASSERT_TRUE(usage_pane().state().board.account);
  EXPECT_NE(tree().find("Join with your forge account"), std::string::npos);
}

// Four real pictures under a false extension must be drawn, and three bad ones must end as
// initials: a huge size claimed in a header, a long body that is no picture, and a scheme that is
// not http.
TEST_F(Leaderboard, PicturesDrawByContentAndHostileOnesGiveTheInitial) {
  std::string players;
  std::size_t n = 0;
  for (std::string_view format : {"png", "jpg", "gif", "webp"}) {
    const std::string bytes = picture_of(dir_.path(), format);
    ASSERT_FALSE(bytes.empty()) << format;
    // Named as something else: the content decides.
    const std::string path = "/pic" + std::to_string(n) + ".bmp";
    api_.route("GET " + path, R"({"base64":")" + base64(bytes) + R"("})");
    // The comma after each player is wanted, since the players with bad pictures are added behind
    // these.
    players += player("p" + std::to_string(n), "player " + std::to_string(n), api_.base() + path) + ",";
    ++n;
  }
  // 30000 × 30000 is 900 million pixels, about 3.6 GB at four bytes each, claimed by a file of
  // little more than 4 KB.
  const std::string bomb = png_header(30000, 30000);
  api_.route("GET /bomb.png", R"({"base64":")" + base64(bomb) + R"("})");
  // 5 << 20 is 5,242,880, the number of letters in this body.
  api_.route("GET /big.png", R"({"body":")" + std::string(5 << 20, 'a') + R"("})");
  players += player("b1", "ßen", api_.base() + "/bomb.png") + "," + player("b2", "zed", api_.base() + "/big.png") + "," +
             player("b3", "odd", "httpx://127.0.0.1/x.png");
  api_.route("GET /api/v0/leaderboard", board(players));
  click("usage");
  click("usage-tab/Leaderboard");
  cx_.run_until_parked();
  // Keyed by the picture's address. A picture that failed keeps an entry with nothing in it, so
  // the checks can tell one that was tried from one that was never asked for.
  const auto& pictures = usage_pane().state().board.pictures;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto it = pictures.find(api_.base() + "/pic" + std::to_string(i) + ".bmp");
    ASSERT_NE(it, pictures.end()) << i;
    EXPECT_TRUE(it->second) << i;
  }
  EXPECT_FALSE(pictures.at(api_.base() + "/bomb.png"));
  EXPECT_FALSE(pictures.at(api_.base() + "/big.png"));
  // Asked for, as it begins with "http", but refused before anything is sent.
  ASSERT_TRUE(pictures.contains("httpx://127.0.0.1/x.png"));
  EXPECT_FALSE(pictures.at("httpx://127.0.0.1/x.png"));
  for (const auto& r : api_.seen()) EXPECT_EQ(r.find("x.png"), std::string::npos) << r;
  const std::string shown = tree();
  // ß has no single capital here and becomes two letters, so the initial of "ßen" is SS. Taking
  // the first byte of the name would cut the letter in half.
  EXPECT_NE(shown.find("SS"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Z"), std::string::npos);
}

// The plain fixture has no forge sign-in, so the same button leads to the Forge tab of Settings.
// No join may be left under way, as nothing would come back to end it.
TEST_F(UsageView, JoiningWithoutAForgeSignInSendsToSettings) {
  click("usage");
  click("usage-tab/Leaderboard");
  EXPECT_NE(tree().find("Sign in to join"), std::string::npos);
  click("board-join");
  EXPECT_EQ(root().shared().modal, Modal::Settings);
  EXPECT_EQ(cx_.app().read(root().parts().settings).tab(), static_cast<std::uint8_t>(SettingsTab::Forge));
  EXPECT_FALSE(usage_pane().state().board.joining);
}

TEST_F(UsageView, CustomDatesAcrossAClockChangeAreLocalMidnights) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  click("usage");
  click("range/custom");
  const auto set = [&](const std::optional<ui::Entity<input::TextInput>>& in, std::string text) {
    cx_.app().update(*in, [&](input::TextInput& t, ui::Context<input::TextInput>& c) { t.set_input_text(text, nullptr, c); });
  };
  // The first case, given latest first, covers 28 to 30 March: 24 + 23 + 24 = 71 hours. The second
  // covers 1 to 10 March without a clock change: ten full days, 240 hours.
  struct Case {
    std::string from, to;
    std::int64_t since, until;
  };
  // Summer time begins on 2026-03-29: that day has 23 hours.
  for (const Case& c : {Case{"2026-03-30", "2026-03-28", 1'774'652'400'000, 1'774'908'000'000},
                        Case{"2026-03-10", "2026-03-01", 1'772'319'600'000, 1'773'183'600'000}}) {
    set(usage_pane().state().from_input, c.from);
    set(usage_pane().state().to_input, c.to);
    const auto pending = usage_pane().state().pending;
    on_usage([](usage::UsagePane& u, ui::Context<usage::UsagePane>& ctx) { u.apply_custom_dates(ctx); });
    EXPECT_EQ(usage_pane().state().start, c.since) << c.from;
    EXPECT_EQ(usage_pane().state().end, c.until) << c.to;
    // A new id shows that applying the dates also asked the hosts for the new window.
    EXPECT_NE(usage_pane().state().pending, pending);
  }
  // The other box still holds the last good date, so the first box alone is at fault. 2026-02-30
  // has the right form but is no day of the calendar; the others already fail by their form.
  for (std::string_view bad : {"2026-3-1x", "01.03.2026", "", "2026-02-30"}) {
    set(usage_pane().state().from_input, std::string(bad));
    const auto pending = usage_pane().state().pending;
    on_usage([](usage::UsagePane& u, ui::Context<usage::UsagePane>& ctx) { u.apply_custom_dates(ctx); });
    EXPECT_EQ(root().shared().toasts.entries().back().text, "Dates as YYYY-MM-DD") << bad;
    // The dates are turned down before anything is sent, so answers to the request already out
    // still count.
    EXPECT_EQ(usage_pane().state().pending, pending) << bad;
  }
  ::unsetenv("TZ");
  ::tzset();
}

// The account is in the cache before the window opens, so the user has joined from the start and a
// host's hello can lead to an upload without the view being opened.
class LeaderboardUsage : public Leaderboard {
 protected:
  void prepare() override {
    Leaderboard::prepare();
    ASSERT_TRUE(cache_->with([](services::DesktopCache& c) {
      return c.kv_set("leaderboard_account", R"({"id":"u-1","name":"ada","picture":"","joined_at":1700000000000})");
    }));
  }
  void status(const std::string& host, HostStatus state) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { v.handle_host_event(HostEvent{HostEvent::Status{host, state, std::nullopt}}, c); });
  }
  // The bodies of the uploads in the order they came in. Other requests are passed over, so
  // fetching the board does not disturb the counts.
  std::vector<std::string> puts() {
    std::vector<std::string> out;
    for (const auto& r : api_.requests()) {
      if (r.at("method").as_string() == "PUT") out.emplace_back(r.at("body").as_string());
    }
    return out;
  }
};

// Follows the way from a hello to an upload: a hello with a service id makes the pane ask that
// host for its rows, the reply is matched by host and id, and the rows are added up by hour and
// sent. The rest of the test is about the ways a request is forgotten before its reply comes.
TEST_F(LeaderboardUsage, AHelloAsksItsHostAndOnlyThatHostsReplyIsUploaded) {
  status("a", HostStatus::Connected);
  status("b", HostStatus::Connected);
  message("b", ServerMessage::Hello{"b", "0.0.12", "", 1});  // no service id: nothing asked
  message("a", ServerMessage::Hello{"a", "0.0.12", "svc-a", 1});
  const auto& asked = usage_pane().state().board.usage_requests;
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_TRUE(asked.contains("a"));
  // An entry is kept by host and pairs the service the upload will be for with the id of the
  // request.
  EXPECT_EQ(asked.at("a").first, "svc-a");
  const std::uint64_t id = asked.at("a").second;

  // Whole-number division cuts the time back to its hour: 1,734,001,020,000 becomes
  // 1,733,997,600,000, which is 57 minutes earlier.
  const std::int64_t hour = now_ / kHour * kHour;
  // b answers with the id given to a. The id alone must not be enough, or b's rows would be
  // uploaded as svc-a's.
  message("b", ServerMessage::Usage{id, {row(hour, "opus", 7, 1.0)}});
  cx_.run_until_parked();
  EXPECT_TRUE(usage_pane().state().board.usage_requests.contains("a"));
  message("a", ServerMessage::Usage{id, {row(hour, "opus", 1, 0.25), row(hour, "haiku", 2, 0.5)}});
  // The upload need not be finished when the reply has been handled, so parked work is run again
  // and again until a PUT is seen, for ten seconds at most.
  ASSERT_TRUE(time::poll_until([&] {
    cx_.run_until_parked();
    return !puts().empty();
  }, std::chrono::seconds(10)));
  // The sums of the two rows: 1 + 2 = 3 in, 2 × 20 = 40 out, 2 × 30 = 60 cache reads, 0.25 + 0.5 =
  // 0.75 in cost, and two messages.
  EXPECT_EQ(puts(), std::vector<std::string>{R"({"service":"svc-a","hours":[{"start":)" + std::to_string(hour) +
                                              R"(,"input":3,"output":40,"cache_read":60,"cache_write":0,"cost":0.75,"messages":2}]})"});
  EXPECT_TRUE(usage_pane().state().board.usage_requests.empty());

  // A lost connection forgets the request: its late reply uploads nothing.
  message("a", ServerMessage::Hello{"a", "0.0.12", "svc-a", 1});
  // The id is copied out now, because the disconnect erases the entry that holds it.
  const std::uint64_t again = usage_pane().state().board.usage_requests.at("a").second;
  status("a", HostStatus::Disconnected);
  EXPECT_TRUE(usage_pane().state().board.usage_requests.empty());
  message("a", ServerMessage::Usage{again, {row(hour, "opus", 1, 0.25)}});
  cx_.run_until_parked();
  // Still just the upload from the first hello.
  EXPECT_EQ(puts().size(), 1u);

  // So does a host taken down by the hosts file, whose settings changed or
  // which is gone from it.
  for (const char* hosts : {"[hosts]\na = \"ws://127.0.0.1:2/ws\"\nb = \"ws://127.0.0.1:1/ws\"\n", "[hosts]\nb = \"ws://127.0.0.1:1/ws\"\n"}) {
    // Each round connects and greets again, since the step before has dropped the request. The
    // first file moves a to another port and the second leaves it out, while b stays the same in
    // both.
    status("a", HostStatus::Connected);
    message("a", ServerMessage::Hello{"a", "0.0.12", "svc-a", 1});
    ASSERT_TRUE(usage_pane().state().board.usage_requests.contains("a")) << hosts;
    std::ofstream(dir_.path() / "hosts.toml") << hosts;
    update([](Velmoran& v, ui::Context<Velmoran>& c) { v.apply_hosts_file(std::nullopt, c); });
    EXPECT_FALSE(usage_pane().state().board.usage_requests.contains("a")) << hosts;
  }
}

}  // namespace
}  // namespace velmoran::desktop::app
