// The first-run setup's state on the root model: its start while desktop.db
// has no "onboarded", the moves between its steps, and its end, faded out
// over 900 ms unless animations are off.

#include <chrono>

#include "base/log.hpp"
#include "desktop/app/onboarding.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::app {
namespace {

constexpr std::string_view kTarget = "velmoran_desktop::onboarding";

}  // namespace

void Velmoran::start_onboarding(ui::Window* window, ui::Context<Velmoran>& cx) {
  // Any value means done: only the key's presence counts.
  if (shared_.cache->with([](services::DesktopCache& c) { return c.kv_get("onboarded"); })) return;
  Onboarding setup;
  for (const auto& name : theme_names(shared_.config_dir)) {
    if (auto theme = widgets::load_theme(name, shared_.config_dir)) {
      setup.themes.emplace_back(name, *theme);
    } else {
      log::warn(kTarget, theme.error().full());
    }
  }
  onboarding_ = std::move(setup);
  if (window) focus_->focus(*window);
  cx.notify();
}

void Velmoran::go_to_onboarding_step(OnboardingStep step, ui::Window* window, ui::Context<Velmoran>& cx) {
  if (!onboarding_ || onboarding_->pending || onboarding_->leaving_since || step == onboarding_->step) return;
  onboarding_->went_back = step < onboarding_->step;
  if (onboarding_->step == OnboardingStep::Welcome) onboarding_->left_welcome = true;
  onboarding_->step = step;
  shared_.menus.close();
  close_add_project(window, cx);
  if (step == OnboardingStep::Proxy) {
    // The proxy form's host falls back to "local" when it is no longer known.
    settings_.keep_settings_host_known(shared_);
    settings_.request_proxy_status(shared_, cx);
    if (window) cx.app().read(*settings_.inputs().proxy_address).focus_handle().focus(*window);
  } else if (step == OnboardingStep::Projects && project_groups().groups.empty()) {
    open_add_project(window, cx);
  } else if (window) {
    focus_->focus(*window);
  }
  cx.notify();
}

void Velmoran::continue_onboarding(ui::Window* window, ui::Context<Velmoran>& cx) {
  if (!onboarding_ || onboarding_->pending || onboarding_->leaving_since) return;
  switch (onboarding_->step) {
    case OnboardingStep::Welcome: return go_to_onboarding_step(OnboardingStep::Look, window, cx);
    case OnboardingStep::Look: return go_to_onboarding_step(OnboardingStep::Proxy, window, cx);
    case OnboardingStep::Proxy: return go_to_onboarding_step(OnboardingStep::Projects, window, cx);
    case OnboardingStep::Projects: return finish_onboarding(!project_groups().groups.empty(), window, cx);
  }
}

void Velmoran::finish_onboarding(bool open_form, ui::Window* window, ui::Context<Velmoran>& cx) {
  if (!onboarding_ || onboarding_->leaving_since) return;
  auto written = shared_.cache->with([](services::DesktopCache& c) { return c.kv_set("onboarded", "1"); });
  if (!written) log::warn(kTarget, "keep the setup as done: " + written.error().full());
  if (window && !window->animations_enabled()) {
    onboarding_.reset();
  } else {
    onboarding_->leaving_since = cx.app().now();
    ui::App* app = &cx.app();
    auto root = cx.weak_entity();
    app->foreground()
        .timer(std::chrono::milliseconds(static_cast<int>(kExitMs)))
        .then(app->foreground(), [app, root] {
          // A root gone by then ("entity released") has nothing to drop.
          (void)app->update(root, [](Velmoran& v, ui::Context<Velmoran>& c) {
            v.onboarding_.reset();
            c.notify();
          });
        })
        .detach();
  }
  shared_.menus.close();
  close_add_project(window, cx);
  open_new_thread_after_setup(open_form, window, cx);
}

float Velmoran::onboarding_exit_progress(time::Clock::Instant now) const {
  if (!onboarding_ || !onboarding_->leaving_since) return exit_progress(onboarding_.has_value(), std::nullopt);
  return exit_progress(true, std::chrono::duration<double, std::milli>(now - *onboarding_->leaving_since).count());
}

}  // namespace velmoran::desktop::app
