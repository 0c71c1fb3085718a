/*
 * Keeps the first run's state in onboarding_ and moves it through its life, asking nothing of the
 * root itself. start() fills it while the cache has no "onboarded" key, move_to() changes the
 * step, and finish() tries to write the key, then drops the state or stamps leaving_since. While
 * that stamp is set the screens still show but take no moves, until a timer resets onboarding_.
 */
#include "desktop/onboarding/first_run_pane.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "desktop/onboarding/onboarding.hpp"
#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::onboarding {

using shell::Onboarding;
using shell::OnboardingStep;
using shell::theme_names;

namespace {

constexpr std::string_view kTarget = "velmoran_desktop::onboarding";

// A theme that does not load is left out of the look step, with a warning.
std::optional<std::pair<std::string, widgets::Theme>> load_setup_theme(const std::string& name,
                                                                       const std::filesystem::path& config_dir) {
  auto theme = widgets::load_theme(name, config_dir);
  if (!theme) {
    log::warn(kTarget, theme.error().full());
    return std::nullopt;
  }
  return std::pair{name, std::move(*theme)};
}

}  // namespace

bool FirstRunPane::start() {
  const shell::SharedState& shared = *shared_;
  // Any value means done: only the key's presence counts.
  if (shared.cache->with([](services::DesktopCache& c) { return c.kv_get("onboarded"); })) return false;
  // Built aside and then moved in, so a state left by show() or an exit still running is replaced
  // whole, its step and leaving_since with it.
  Onboarding setup;
  for (const auto& name : theme_names(shared.config_dir)) {
    if (auto loaded = load_setup_theme(name, shared.config_dir)) setup.themes.push_back(std::move(*loaded));
  }
  onboarding_ = std::move(setup);
  return true;
}

bool FirstRunPane::takes_moves() const { return onboarding_ && !onboarding_->leaving_since; }

bool FirstRunPane::move_to(OnboardingStep step) {
  if (!takes_moves() || step == onboarding_->step) return false;
  // Compared before the step is overwritten; it relies on OnboardingStep's values rising in the
  // order of the screens.
  onboarding_->went_back = step < onboarding_->step;
  if (onboarding_->step == OnboardingStep::Welcome) onboarding_->left_welcome = true;
  onboarding_->step = step;
  // The steps share one scroll handle, so without this a new step would open at the last one's
  // offset.
  body_scroll_.set_offset({0, 0});
  return true;
}

bool FirstRunPane::finish(bool animate, ui::Context<FirstRunPane>& cx) {
  // The leaving_since test makes a second finish during the exit a no-op, with no second write or
  // timer.
  if (!onboarding_ || onboarding_->leaving_since) return false;
  auto written = shared_->cache->with([](services::DesktopCache& c) { return c.kv_set("onboarded", "1"); });
  if (!written) log::warn(kTarget, "keep the setup as done: " + written.error().full());
  if (!animate) {
    onboarding_.reset();
    return true;
  }
  onboarding_->leaving_since = cx.app().now();
  ui::App* app = &cx.app();
  app->foreground()
      .timer(std::chrono::milliseconds(static_cast<int>(kExitMs)))
      .then(app->foreground(), [app, self = cx.weak_entity()] {
        // A pane gone by then ("entity released") has nothing to drop.
        (void)app->update(self, [](FirstRunPane& pane, ui::Context<FirstRunPane>& c) {
          pane.onboarding_.reset();
          c.notify();
        });
      })
      .detach();
  return true;
}

float FirstRunPane::exit_progress(time::Clock::Instant now) const {
  // The onboarding:: prefix is needed, as this member hides the free function of the same name.
  if (!onboarding_ || !onboarding_->leaving_since) return onboarding::exit_progress(onboarding_.has_value(), std::nullopt);
  return onboarding::exit_progress(true, std::chrono::duration<double, std::milli>(now - *onboarding_->leaving_since).count());
}

}  // namespace velmoran::desktop::onboarding
