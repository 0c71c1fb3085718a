// The first-run setup in a test window: keys and clicks through the real
// key map and hitboxes, the files they write read back, the fake clock for
// the exit.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>
#include <string>

#include "base/fs.hpp"
#include "desktop/app/first_run_test_support.hpp"
#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::app {

using shell::OnboardingStep;
namespace step = thread::step;

namespace {

using namespace std::chrono_literals;

TEST_F(FreshDesktop, AnyStoredMarkOpensTheWindowDirectly) {
  open("0");
  EXPECT_FALSE(first_run().state());
  EXPECT_FALSE(window().element_bounds("onboarding"));
}

TEST_F(FreshDesktop, EnterAndTheButtonsWalkTheStepsAndDoneLeavesOverNineHundredMs) {
  open();
  ASSERT_EQ(step(), OnboardingStep::Welcome);
  EXPECT_FALSE(window().element_bounds("sidebar-header")) << "no window under the setup";
  EXPECT_TRUE(window().element_bounds("onboarding-start"));
  EXPECT_FALSE(window().element_bounds("onboarding-back"));
  keys("enter");
  ASSERT_EQ(step(), OnboardingStep::Look);
  EXPECT_TRUE(shows("Choose a look")) << access();
  EXPECT_TRUE(window().element_bounds("onboarding-skip")) << "Skip setup on the look step";

  // Picks are written at once and take effect.
  ASSERT_TRUE(click("onboarding-theme/carbon"));
  ASSERT_TRUE(click("onboarding-bg/hatching"));
  EXPECT_EQ(root().shared().settings.theme, "carbon");
  EXPECT_EQ(root().shared().settings.background.pattern, services::Pattern::Hatching);
  EXPECT_NE(config_text().find("pattern = \"hatching\""), std::string::npos) << config_text();
  // The text-size buttons name their shortcuts, as in Settings.
  window().simulate_mouse_move(window().element_bounds("text-bigger")->center());
  cx_.advance_clock(550ms);
  draw();
  ASSERT_TRUE(window().element_bounds("tooltip")) << access();
  EXPECT_TRUE(shows("tooltip \"Bigger (ctrl =)\"")) << access();
  ASSERT_TRUE(click("text-bigger"));
  EXPECT_EQ(root().shared().settings.fonts.size, 14);

  // Back to the welcome screen, which now slides in instead of replaying its show.
  ASSERT_TRUE(click("onboarding-back"));
  ASSERT_EQ(step(), OnboardingStep::Welcome);
  EXPECT_TRUE(first_run().state()->went_back);
  EXPECT_TRUE(first_run().state()->left_welcome);
  ASSERT_TRUE(click("onboarding-start"));
  ASSERT_TRUE(click("onboarding-next"));
  ASSERT_EQ(step(), OnboardingStep::Proxy);
  EXPECT_FALSE(first_run().state()->went_back);
  EXPECT_TRUE(shows("Agents can't run until a host has a proxy with models.")) << access();
  // The proxy's API key field has the focus there, as on the Proxy tab: Enter is the form's.
  EXPECT_TRUE(cx_.app().read(*cx_.app().read(root().parts().settings).proxy().inputs().key).focus_handle().is_focused(
      window().window()));
  ASSERT_TRUE(click("onboarding-next"));
  ASSERT_EQ(step(), OnboardingStep::Projects);
  EXPECT_TRUE(shows("Or add one later, from the sidebar.")) << access();
  EXPECT_TRUE(shows("Done"));
  EXPECT_FALSE(window().element_bounds("onboarding-skip")) << "no Skip on the projects step";
  // With no project the dialog opens in the step, its path field focused, and no modal.
  ASSERT_TRUE(cx_.app().read(root().parts().add_project).dialog());
  EXPECT_TRUE(window().element_bounds("add-project"));
  EXPECT_FALSE(window().element_bounds("onboarding-add-project"));
  EXPECT_TRUE(cx_.app().read(root().parts().add_project).path_focus()->is_focused(window().window()));
  EXPECT_EQ(cx_.app().read(root().parts().add_project).path_text(cx_.app()), "~/");
  // Leaving the step closes it; coming back opens it again.
  ASSERT_TRUE(click("onboarding-back"));
  EXPECT_FALSE(cx_.app().read(root().parts().add_project).dialog());
  ASSERT_TRUE(click("onboarding-next"));
  ASSERT_TRUE(cx_.app().read(root().parts().add_project).dialog());
  // Escape closes it, as anywhere else; the step's button opens it again.
  keys("escape");
  EXPECT_FALSE(cx_.app().read(root().parts().add_project).dialog());
  EXPECT_EQ(step(), OnboardingStep::Projects);
  ASSERT_TRUE(click("onboarding-add-project"));
  ASSERT_TRUE(cx_.app().read(root().parts().add_project).dialog());

  ASSERT_TRUE(click("onboarding-next"));
  EXPECT_EQ(kv("onboarded"), "1");
  EXPECT_FALSE(cx_.app().read(root().parts().add_project).dialog()) << "the dialog does not outlive the setup as a modal";
  ASSERT_TRUE(first_run().state());
  EXPECT_TRUE(first_run().state()->leaving_since);
  draw();
  EXPECT_TRUE(window().element_bounds("sidebar-header")) << "the window comes in under the leaving setup";
  keys("enter");
  EXPECT_EQ(step(), OnboardingStep::Projects) << "Enter does nothing while leaving";
  cx_.advance_clock(899ms);
  draw();
  EXPECT_TRUE(first_run().state());
  cx_.advance_clock(2ms);
  draw();
  EXPECT_FALSE(first_run().state());
  EXPECT_FALSE(window().element_bounds("onboarding"));
}

// The setup's keys are the root's until a menu opens over it: the menu's
// keys win, and the setup's come back once it closes.
TEST_F(FreshDesktop, AMenuOpenOverTheSetupTakesTheKeys) {
  open();
  const auto root_context = [&] {
    const auto stack = window().window().context_stack();
    return stack.empty() ? std::string() : stack.front().text();
  };
  EXPECT_EQ(root_context(), "Velmoran Onboarding");
  update([](Velmoran& v, ui::Context<Velmoran>& c) { ASSERT_TRUE(v.shared().open_menu(shell::GroupMenu{"k"}, c)); });
  draw();
  EXPECT_EQ(root_context(), "Velmoran menu");
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().close_menu(c); });
  draw();
  EXPECT_EQ(root_context(), "Velmoran Onboarding");
}

TEST_F(FreshDesktop, TheLookStepListsTheUserThemesThatLoadAfterTheBuiltInOnes) {
  const std::string own = "mine";
  std::filesystem::create_directories(dir_.path() / "theme");
  ASSERT_TRUE(fs::write_file_atomically(dir_.path() / "theme" / (own + ".toml"),
                                        std::string(widgets::builtin_themes().front().text)));
  ASSERT_TRUE(fs::write_file_atomically(dir_.path() / "theme" / "broken.toml", "canvas = \"#zz\"\n"));
  open();
  keys("enter");
  ASSERT_EQ(step(), OnboardingStep::Look);
  EXPECT_FALSE(window().element_bounds("onboarding-theme/broken")) << "a theme that does not load has no card";
  const std::string last_builtin(widgets::builtin_themes().back().name);
  ASSERT_TRUE(window().element_bounds("onboarding-theme/" + last_builtin));
  ASSERT_TRUE(window().element_bounds("onboarding-theme/" + own)) << access();
  EXPECT_GT(access().find("radio button \"" + own + "\""), access().find("radio button \"" + last_builtin + "\""));
}

// At most the theme in use is marked, none when it is not listed; the
// chips keep their order whatever pattern is in use.
TEST_F(FreshDesktop, TheLookStepMarksOnlyTheChoicesInUse) {
  open();
  keys("enter");
  ASSERT_EQ(step(), OnboardingStep::Look);
  const auto marked = [&] {
    std::vector<std::string> names;
    std::istringstream lines(access());
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("radio button \"");
      if (at == std::string::npos || line.find("selected") == std::string::npos) continue;
      const auto from = at + 14;
      names.push_back(line.substr(from, line.find('"', from) - from));
    }
    return names;
  };
  ASSERT_TRUE(click("onboarding-theme/carbon"));
  ASSERT_TRUE(click("onboarding-bg/halftone"));
  EXPECT_EQ(marked(), (std::vector<std::string>{"carbon", "halftone"})) << access();
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.shared().settings.theme = "listed nowhere";
    c.notify();
  });
  draw();
  EXPECT_EQ(marked(), std::vector<std::string>{"halftone"}) << access();
  const std::string tree = access();
  std::size_t last = 0;
  for (const char* chip : {"off", "hatching", "contours", "spring", "halftone"}) {
    const auto at = tree.find("radio button \"" + std::string(chip) + "\"");
    ASSERT_NE(at, std::string::npos) << chip << "\n" << tree;
    EXPECT_GT(at, last) << chip;
    last = at;
  }
}

// Names too long for a card are cut on their one line: a card with one
// is as tall as a built-in theme's.
TEST_F(FreshDesktop, ALongThemeNameKeepsItsCardOneLineTall) {
  std::filesystem::create_directories(dir_.path() / "theme");
  std::string last;
  // Enough of them to fill rows of their own below the built-in ones.
  for (char n = 'a'; n <= 'l'; ++n) {
    last = std::string("zz ") + n + " a theme whose name runs on well past its card";
    ASSERT_TRUE(fs::write_file_atomically(dir_.path() / "theme" / (last + ".toml"),
                                          std::string(widgets::builtin_themes().front().text)));
  }
  open();
  keys("enter");
  const auto builtin = window().element_bounds("onboarding-theme/" + std::string(widgets::builtin_themes().front().name));
  const auto own = window().element_bounds("onboarding-theme/" + last);
  ASSERT_TRUE(builtin && own) << access();
  EXPECT_FLOAT_EQ(own->size.height, builtin->size.height);
}

// Escape does nothing on the steps, whatever it would close; once the
// setup is leaving it is the window's again, over its 900 ms fade.
TEST_F(FreshDesktop, EscapeIsSwallowedOnTheStepsAndTheWindowsWhileTheSetupLeaves) {
  open();
  keys("enter");
  ASSERT_EQ(step(), OnboardingStep::Look);
  const auto settings_then_escape = [&] {
    update([](Velmoran& v, ui::Context<Velmoran>& c) { v.open_settings(nullptr, c); });
    EXPECT_EQ(root().shared().modal, shell::Modal::Settings);
    keys("escape");
    return root().shared().modal.has_value();
  };
  EXPECT_TRUE(settings_then_escape()) << "swallowed on a step";
  EXPECT_EQ(step(), OnboardingStep::Look);
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.shared().modal.reset();
    c.notify();
  });
  draw();

  ASSERT_TRUE(click("onboarding-skip"));
  ASSERT_TRUE(first_run().state() && first_run().state()->leaving_since);
  EXPECT_FALSE(settings_then_escape()) << "closed while the setup leaves";
}

TEST_F(FreshDesktop, SkipEndsAtOnceWithAnimationsOff) {
  open();
  window().window().set_animations_enabled(false);
  keys("enter");
  ASSERT_TRUE(click("onboarding-skip"));
  EXPECT_FALSE(first_run().state());
  EXPECT_EQ(kv("onboarded"), "1");
}

}  // namespace
}  // namespace velmoran::desktop::app
