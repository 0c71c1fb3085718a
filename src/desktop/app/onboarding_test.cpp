// The first-run setup's curves on their own, then the setup and the Hosts
// tab in a test window: keys and clicks through the real key map and
// hitboxes, the files they write read back, the fake clock for the exit.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "desktop/app/onboarding.hpp"
#include "desktop/app/silent_port_test_support.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/widgets/icons.hpp"
#include "service/hosts/hosts_file.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::app {
namespace {

using namespace std::chrono_literals;

// Opacity is held to a tighter tolerance than the offsets, which are larger numbers computed in
// float.
void expect_motion(const Motion& got, float opacity, float left, float top, const std::string& what) {
  EXPECT_NEAR(got.opacity, opacity, 1e-4) << what;
  EXPECT_NEAR(got.left, left, 1e-3) << what;
  EXPECT_NEAR(got.top, top, 1e-3) << what;
}

TEST(SetupCurves, LinesLettersAndStepsArriveOnTheirSchedules) {
  // Turns milliseconds into the fraction of the 2250 ms run that the curves take: 1125 ms becomes
  // 0.5.
  const auto at = [](double ms) { return float(ms / 2250); };
  // A whole-run line is 1 − 0.5⁴ in at the half; before its delay it is
  // away and low; a line without duration is there from its delay on.
  expect_motion(entrance_step({0, 2250, 10}, 0.5f), 0.9375f, 0, 0.625f, "whole run");
  // The triple is delay, duration and starting drop. This line runs from 1400 to 2000 ms, so 1399
  // is the last whole millisecond before it moves and 2000 is its end.
  expect_motion(entrance_step({1400, 600, 8}, at(1399)), 0, 0, 8, "tagline before");
  expect_motion(entrance_step({1400, 600, 8}, at(2000)), 1, 0, 0, "tagline after");
  // 350 of 700 ms is halfway: opacity is 1 − 0.5⁴ = 0.9375, and the remaining 0.0625 of the drop
  // of 14 is 0.875.
  expect_motion(entrance_step({0, 700, 14}, at(350)), 0.9375f, 0, 14 * 0.0625f, "mark halfway");
  expect_motion(entrance_step({1700, 550, 0}, 1), 1, 0, 0, "buttons at the end");
  expect_motion(entrance_step({500, 0, 6}, at(499)), 0, 0, 6, "no duration, before");
  expect_motion(entrance_step({500, 0, 6}, at(500)), 1, 0, 0, "no duration, at its delay");
  // Zero delay and zero duration at time zero would be 0/0 if the curve divided without a check.
  EXPECT_FALSE(std::isnan(entrance_step({0, 0, 6}, 0).opacity));

  // Letter 0 from 350 ms to 1000 ms; the last of eight from 910 ms to 1560 ms.
  EXPECT_NEAR(fade_in_stagger(0, at(350)).opacity, 0, 1e-4);
  EXPECT_NEAR(fade_in_stagger(0, at(1000)).opacity, 1, 1e-4);
  // Each letter starts 80 ms after the one before: 350 + 7 · 80 = 910. With 650 ms of travel,
  // letter 7 ends at 1560.
  EXPECT_NEAR(fade_in_stagger(7, at(910)).opacity, 0, 1e-4);
  EXPECT_GT(fade_in_stagger(7, at(920)).opacity, 0);
  EXPECT_NEAR(fade_in_stagger(7, at(1560)).opacity, 1, 1e-4);
  expect_motion(fade_in_stagger(7, 0), 0, 70, 10, "letter 7 spread at the start");
  expect_motion(fade_in_stagger(7, 1), 1, 0, 0, "letter 7 in place");

  // A step's body (70 ms late) comes from the right going on, the left going back.
  const float length = 590;
  // The length of 590 is the 70 ms delay plus 520 ms of movement, and the curve takes time as a
  // fraction of that whole length.
  expect_motion(slide_in_motion(false, 70, 70 / length), 0, 36, 0, "body forward at its delay");
  expect_motion(slide_in_motion(true, 70, 70 / length), 0, -36, 0, "body back at its delay");
  // 260 of the 520 ms is halfway, so 0.0625 of the 36 is left, which is 2.25.
  expect_motion(slide_in_motion(false, 70, (70 + 260) / length), 0.9375f, 36 * 0.0625f, 0, "body halfway");
  expect_motion(slide_in_motion(true, 0, 1), 1, 0, 0, "title done");

  // The exit: nothing for 252 ms, then a quartic to 900 ms; the layer is gone by 405 ms.
  EXPECT_EQ(exit_progress(false, std::nullopt), 1);
  EXPECT_EQ(exit_progress(true, std::nullopt), 0);
  EXPECT_EQ(exit_progress(true, 252.0), 0);
  // The movement spans 900 − 252 = 648 ms; 576 is 324 ms into it, the half, hence 0.9375 again.
  EXPECT_NEAR(exit_progress(true, 576.0), 0.9375, 1e-4);
  EXPECT_EQ(exit_progress(true, 900.0), 1);
  // Late frames must hold at the end value and not run past it.
  EXPECT_EQ(exit_progress(true, 5000.0), 1);
  EXPECT_EQ(setup_fade(std::nullopt), 0);
  // 202.5 is half of 405, the time at which the layer is fully gone.
  EXPECT_NEAR(setup_fade(202.5), 0.5, 1e-4);
  EXPECT_EQ(setup_fade(405.0), 1);
  // With one input at 1 the other comes through unchanged.
  EXPECT_NEAR(curtain_opacity(0.5f, 1), 0.5, 1e-5);
  EXPECT_NEAR(curtain_opacity(1, 0.25f), 0.25, 1e-5);
}

TEST(SetupMark, AttributesOfTheOpeningTagAloneAreSet) {
  struct Case {
    std::string_view svg, name, want;
  } cases[] = {
      {R"(<svg width="1000" height="1000"><rect width="5"/></svg>)", "width",
       R"(<svg width="352" height="1000"><rect width="5"/></svg>)"},
      {R"(<svg height="1000"><rect width="5"/></svg>)", "width", R"(<svg height="1000"><rect width="5"/></svg>)"},
      {R"(<svg xwidth="9" width="1">)", "width", R"(<svg xwidth="9" width="352">)"},
      {"", "width", ""},
  };
  // The cases pin the matching rules: a child's `width` is left alone, an attribute the opening
  // tag lacks is not added, and `xwidth` is not mistaken for `width`.
  for (const auto& c : cases) EXPECT_EQ(set_svg_attribute(c.svg, c.name, 352), c.want) << c.svg;
  const std::string mark = set_svg_attribute(set_svg_attribute(product_mark_svg(), "width", 176), "height", 176);
  EXPECT_TRUE(mark.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" width="176" height="176")")) << mark;
  // Rendering the result shows that the edited markup still parses, which the prefix check above
  // cannot tell.
  EXPECT_TRUE(ui::render_svg(mark, 176, 176));
}

// A window on a fresh desktop.db whose "local" waits on a silent port.
class FirstRun : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The keys are bound before a window
  // exists, so simulated keystrokes find their actions from the first frame.
  void SetUp() override {
    auto opened = services::DesktopCache::open(db());
    ASSERT_TRUE(opened) << opened.error().full();
    cache_ = std::make_shared<services::SharedCache>(std::move(*opened));
    cx_.app().set_asset_source(std::make_unique<widgets::IconAssets>());
    ASSERT_TRUE(input::bind_keys(cx_.app()));
  }
  // Without an argument no mark is stored and the setup appears. A given mark has to be in the
  // cache before `start_onboarding` runs below.
  void open(std::optional<std::string> onboarded = std::nullopt) {
    if (onboarded) {
      ASSERT_TRUE(cache_->with([&](services::DesktopCache& c) { return c.kv_set("onboarded", *onboarded); }));
    }
    // The model's wall clock reads the fake clock, so `advance_clock` moves both together and no
    // real time enters the timings.
    app::Setup setup{dir_.path(), dir_.path(), silent_.port, std::nullopt, [this] { return wall_ms(); }};
    window_.emplace(cx_.open_window<Velmoran>([&](ui::Window&, ui::Context<Velmoran>& c) {
      return Velmoran::make(cache_, services::default_config(), setup, c);
    }));
    // The setup is started explicitly once the window exists, because it is handed that window.
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { v.start_onboarding(&window().window(), c); });
    draw();
  }
  std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(cx_.dispatcher().fake_clock().now().time_since_epoch())
        .count();
  }
  template <class F>
  void update(F f) {
    cx_.app().update(window_->root, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, c); });
  }
  // Parks first so that finished work is in the frame, and again afterwards for work the frame
  // itself set off.
  void draw() {
    cx_.run_until_parked();
    window().draw();
    cx_.run_until_parked();
  }
  // Draws even after a miss, so later checks see a current frame; the result tells whether the id
  // was there to hit.
  bool click(std::string_view id) {
    const bool hit = window().simulate_click(id);
    draw();
    return hit;
  }
  void keys(std::string_view k) {
    window().simulate_keystrokes(k);
    draw();
  }
  // Replaces the field's content: it is emptied first, then the text goes in through `insert`, the
  // way that also clears a form's message further down.
  void type(const ui::Entity<input::TextInput>& field, std::string_view text) {
    (void)cx_.app().update(field, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
      t.set_input_text("", nullptr, c);
      t.insert(text, nullptr, c);
    });
    draw();
  }
  // Empty once the setup is gone, so comparing it with a step fails as an ordinary expectation and
  // does not dereference nothing.
  std::optional<OnboardingStep> step() {
    const auto& setup = root().onboarding();
    return setup ? std::optional(setup->step) : std::nullopt;
  }
  std::optional<std::string> kv(const std::string& key) {
    return cache_->with([&](services::DesktopCache& c) { return c.kv_get(key); });
  }
  // A read error and a missing file both come back as an empty string, so a search in it simply
  // finds nothing.
  std::string config_text() {
    auto text = fs::read_file(services::config_path(dir_.path()));
    return text && *text ? **text : std::string();
  }
  // This and the helpers built on it need `open()` to have run, since `window_` is empty until
  // then.
  ui::testing::TestWindow& window() { return window_->window; }
  const Velmoran& root() { return cx_.app().read(window_->root); }
  const Velmoran::SettingsInputs& inputs() { return root().settings_inputs(); }
  std::string access() { return window().dump_access_tree(); }
  bool shows(std::string_view text) { return access().find(text) != std::string::npos; }
  std::filesystem::path db() const { return dir_.path() / "desktop.db"; }

  // Members are destroyed from the last to the first: the window goes before the app context, the
  // cache reference before the directory holding its file, and the silent port last.
  SilentPort silent_;
  test_support::TempDir dir_;
  std::shared_ptr<services::SharedCache> cache_;
  ui::testing::TestAppContext cx_;
  std::optional<ui::testing::TestAppContext::Opened<Velmoran>> window_;
};

TEST_F(FirstRun, AnyStoredMarkOpensTheWindowDirectly) {
  // The value is "0" on purpose: the presence of the mark decides, not what it says.
  open("0");
  EXPECT_FALSE(root().onboarding());
  EXPECT_FALSE(window().element_bounds("onboarding"));
}

TEST_F(FirstRun, EnterAndTheButtonsWalkTheStepsAndDoneLeavesOverNineHundredMs) {
  open();
  ASSERT_EQ(step(), OnboardingStep::Welcome);
  EXPECT_TRUE(window().element_bounds("onboarding-start"));
  EXPECT_FALSE(window().element_bounds("onboarding-back"));
  keys("enter");
  ASSERT_EQ(step(), OnboardingStep::Look);
  EXPECT_TRUE(shows("Choose a look")) << access();
  EXPECT_TRUE(window().element_bounds("onboarding-skip")) << "Skip setup on the look step";

  // Picks are written at once and take effect.
  ASSERT_TRUE(click("onboarding-theme/carbon"));
  ASSERT_TRUE(click("onboarding-bg/hatching"));
  EXPECT_EQ(root().settings().theme, "carbon");
  EXPECT_EQ(root().settings().background.pattern, services::Pattern::Hatching);
  // Read back from disk, which shows that the pick was saved and not only applied in memory.
  EXPECT_NE(config_text().find("pattern = \"hatching\""), std::string::npos) << config_text();

  // Back to the welcome screen, which now slides in instead of replaying its show.
  ASSERT_TRUE(click("onboarding-back"));
  ASSERT_EQ(step(), OnboardingStep::Welcome);
  // `went_back` follows the latest move and is cleared by the next forward one, as checked on the
  // Proxy step. `left_welcome` records that the first screen has been left.
  EXPECT_TRUE(root().onboarding()->went_back);
  EXPECT_TRUE(root().onboarding()->left_welcome);
  ASSERT_TRUE(click("onboarding-start"));
  ASSERT_TRUE(click("onboarding-next"));
  ASSERT_EQ(step(), OnboardingStep::Proxy);
  EXPECT_FALSE(root().onboarding()->went_back);
  EXPECT_TRUE(shows("Agents can't run until a host has a proxy with models.")) << access();
  // The proxy's address field has the focus there: Enter is the form's.
  ASSERT_TRUE(click("onboarding-next"));
  ASSERT_EQ(step(), OnboardingStep::Projects);
  EXPECT_TRUE(shows("Or add one later, from the sidebar.")) << access();
  EXPECT_TRUE(shows("Done"));
  EXPECT_FALSE(window().element_bounds("onboarding-skip")) << "no Skip on the projects step";

  // An operation under way holds the steps.
  update([](Velmoran& v, ui::Context<Velmoran>&) { v.set_onboarding_pending(true); });
  // Enter would finish the setup on this step. While the operation is pending the step stays and
  // no mark is written.
  keys("enter");
  EXPECT_EQ(step(), OnboardingStep::Projects);
  EXPECT_FALSE(kv("onboarded"));
  update([](Velmoran& v, ui::Context<Velmoran>&) { v.set_onboarding_pending(false); });

  ASSERT_TRUE(click("onboarding-next"));
  // The mark is stored at the start of the exit, not at its end, so a window closed during the
  // fade does not bring the setup back.
  EXPECT_EQ(kv("onboarded"), "1");
  ASSERT_TRUE(root().onboarding());
  // The state outlives the click because the fade still needs it; `leaving_since` is what tells a
  // leaving setup from an active one.
  EXPECT_TRUE(root().onboarding()->leaving_since);
  keys("enter");
  EXPECT_EQ(step(), OnboardingStep::Projects) << "Enter does nothing while leaving";
  // 899 ms and then 2 more put one check on each side of the 900 ms limit.
  cx_.advance_clock(899ms);
  draw();
  EXPECT_TRUE(root().onboarding());
  cx_.advance_clock(2ms);
  draw();
  EXPECT_FALSE(root().onboarding());
  EXPECT_FALSE(window().element_bounds("onboarding"));
}

TEST_F(FirstRun, SkipEndsAtOnceWithAnimationsOff) {
  open();
  // Switched off before Skip is clicked. The state must then be gone with no clock advance at all.
  window().window().set_animations_enabled(false);
  keys("enter");
  ASSERT_TRUE(click("onboarding-skip"));
  EXPECT_FALSE(root().onboarding());
  EXPECT_EQ(kv("onboarded"), "1");
}

// The Hosts tab, its form's checks in order, and a rename whose cached rows
// cannot move while another process holds desktop.db.
TEST_F(FirstRun, HostsTabChecksTheFormInOrderAndARenameThatCannotMoveKeepsTheRows) {
  // A stored mark keeps the setup from covering the settings.
  open("1");
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.open_settings_tab(static_cast<std::uint8_t>(SettingsTab::Hosts), nullptr, c);
  });
  draw();
  EXPECT_TRUE(window().element_bounds("host/local"));
  // The local machine is listed but offers no edit control, unlike hosts added by the user.
  EXPECT_FALSE(window().element_bounds("edit-host/local"));
  ASSERT_TRUE(click("add-host"));
  // Adding a host first asks how it authenticates; this choice gives a form with a key field, the
  // later `none` one a form without need of a key.
  ASSERT_TRUE(click("add-host/API key"));
  ASSERT_TRUE(root().host_form());
  EXPECT_EQ(cx_.app().read(*inputs().host_address).placeholder(), "wss://host/ws");
  // Fills in all three fields, saves, and expects the form to stay open with exactly this message.
  // A failing `ASSERT` leaves only the lambda, so the calls after it still run.
  const auto refused = [&](std::string name, std::string address, std::string key, std::string_view message) {
    type(*inputs().host_name, name);
    type(*inputs().host_address, address);
    type(*inputs().host_key, key);
    EXPECT_TRUE(click("host-form-save"));
    ASSERT_TRUE(root().host_form());
    EXPECT_EQ(root().host_form()->message, std::string(message)) << name << " " << address;
    EXPECT_TRUE(shows(message)) << access();
  };
  // Everything is missing here, yet only the name is reported: checks stop at the first problem.
  // Each later call mends one field to reach the next check.
  refused("", "", "", "Give the host a name");
  // The spaces around the name show that it is trimmed before it is compared with the reserved
  // one.
  refused(" local ", "ws://h/ws", "k", "`local` is this machine: pick another name");
  refused("b", " ", "k", "Enter the host's address");
  refused("b", "ftp://h", "k", "Address: unsupported scheme ftp://");
  // An address without a scheme passes, so the complaint moves on to the key, where blanks alone
  // count as nothing.
  refused("b", "127.0.0.1:9", "  ", "Paste the host's API key");
  // Name and address are still there from the last refusal, so the key is all that is needed to
  // save.
  type(*inputs().host_key, "vk_b");
  EXPECT_FALSE(root().host_form()->message) << "typing clears the message";
  ASSERT_TRUE(click("host-form-save"));
  EXPECT_FALSE(root().host_form());
  auto hosts = service::hosts::load_hosts(dir_.path());
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u);
  // A bare host and port is stored with the `ws` scheme and the `/ws` path filled in.
  EXPECT_EQ(hosts->at("b").url, "ws://127.0.0.1:9/ws");
  EXPECT_EQ(hosts->at("b").auth, service::hosts::HostAuth(service::hosts::KeyAuth{"vk_b"}));
  ASSERT_TRUE(window().element_bounds("host/b"));

  ASSERT_TRUE(click("add-host"));
  ASSERT_TRUE(click("add-host/none"));
  refused("b", "other", "", "There's already a host named b");
  ASSERT_TRUE(click("host-form-cancel"));

  // Rows of "b" in the cache; another process holds the file while "b" becomes "c".
  auto sql = [&](const std::string& statement) {
    // Runs in a process of its own, so it sees what is really in the file. A failure gives a
    // marker text, since an empty string is also what a successful INSERT prints.
    auto out = proc::run_capture({"sqlite3", db().string(), statement}, 30s);
    return out && out->exit_code == 0 ? out->output : std::string("<failed>");
  };
  ASSERT_EQ(sql("INSERT INTO models (host, json) VALUES ('b', '[]')"), "");
  proc::SpawnOptions options;
  options.pipe_input = true;
  options.pipe_output = true;
  auto holder = proc::Child::spawn({"sqlite3", db().string()}, options);
  ASSERT_TRUE(holder) << holder.error().full();
  proc::Fd in = holder->take_input(), out = holder->take_output();
  // Statements run in order, so `held` is printed only after BEGIN EXCLUSIVE has been executed.
  // Waiting for that word keeps the rename from getting ahead of the lock.
  const std::string begin = "BEGIN EXCLUSIVE;\nSELECT 'held';\n";
  ASSERT_EQ(::write(in.get(), begin.data(), begin.size()), static_cast<ssize_t>(begin.size()));
  std::string said;
  char buf[64];
  // The pipe may deliver the word in pieces, so reads are collected until it is complete. End of
  // file or an error fails the assertion and does not loop forever.
  while (said.find("held") == std::string::npos) {
    const auto n = ::read(out.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    said.append(buf, static_cast<std::size_t>(n));
  }
  // Counted beforehand because earlier steps may have left toasts; the blocked rename must add
  // exactly one.
  const std::size_t toasts = root().toasts().entries().size();
  ASSERT_TRUE(click("host/b"));
  ASSERT_EQ(root().host_form()->editing, "b");
  EXPECT_EQ(cx_.app().read(*inputs().host_address).text(), "ws://127.0.0.1:9/ws");
  type(*inputs().host_name, "c");
  ASSERT_TRUE(click("host-form-save"));
  // The form closes as on success: the host itself is renamed, and the toast is the only sign that
  // its cached rows did not follow.
  EXPECT_FALSE(root().host_form());
  EXPECT_EQ(root().toasts().entries().size(), toasts + 1);
  const std::string end = "ROLLBACK;\n.quit\n";
  // The rollback gives up the lock without changing a row, and `.quit` ends the process.
  ASSERT_EQ(::write(in.get(), end.data(), end.size()), static_cast<ssize_t>(end.size()));
  in = proc::Fd();
  // Waiting for the holder to exit makes sure the lock is gone before the next statement needs the
  // file.
  holder->wait();
  EXPECT_EQ(sql("SELECT host FROM models ORDER BY host"), "b\n") << "the rows of b stay";
  EXPECT_TRUE(window().element_bounds("host/c"));
  EXPECT_FALSE(window().element_bounds("host/b"));

  // Without the lock a rename moves the rows, and removing deletes them.
  ASSERT_EQ(sql("INSERT INTO models (host, json) VALUES ('c', '[]')"), "");
  ASSERT_TRUE(click("host/c"));
  type(*inputs().host_name, "d");
  ASSERT_TRUE(click("host-form-save"));
  // Only the row of `c` became `d`. The one stranded under `b` belongs to no listed host and is
  // not picked up later.
  EXPECT_EQ(sql("SELECT host FROM models ORDER BY host"), "b\nd\n");
  ASSERT_TRUE(click("rm-host/d"));
  EXPECT_FALSE(window().element_bounds("host/d"));
  // Removing a host deletes the rows under its own name alone, so the stranded `b` row is still
  // there.
  EXPECT_EQ(sql("SELECT host FROM models ORDER BY host"), "b\n");
}

}  // namespace
}  // namespace velmoran::desktop::app
