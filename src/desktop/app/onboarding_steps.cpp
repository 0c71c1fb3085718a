// What the first run's steps do beyond its own model: the focus, the
// proxy form, the add-project dialog and the new-thread form it ends on.

#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

FirstRunPane& first_run_pane_of(Velmoran& root) { return root.first_run(); }

void Velmoran::start_onboarding(ui::Window* window, ui::Context<Velmoran>& cx) {
  if (!first_run_.start(shared_)) return;
  if (window) focus_->focus(*window);
  cx.notify();
}

void Velmoran::go_to_onboarding_step(OnboardingStep step, ui::Window* window, ui::Context<Velmoran>& cx) {
  if (!first_run_.move_to(step)) return;
  shared_.menus.close();
  add_project_.close(shared_, lists_, window, cx);
  if (step == OnboardingStep::Proxy) {
    // The proxy form's host falls back to "local" when it is no longer known.
    settings_.open_proxy_step(shared_, window, cx);
  } else if (step == OnboardingStep::Projects && lists_.groups(shared_.hosts).groups.empty()) {
    add_project_.open(shared_, lists_, window, cx);
  } else if (window) {
    focus_->focus(*window);
  }
  cx.notify();
}

void Velmoran::continue_onboarding(ui::Window* window, ui::Context<Velmoran>& cx) {
  if (!first_run_.takes_moves()) return;
  switch (first_run_.state()->step) {
    case OnboardingStep::Welcome: return go_to_onboarding_step(OnboardingStep::Look, window, cx);
    case OnboardingStep::Look: return go_to_onboarding_step(OnboardingStep::Proxy, window, cx);
    case OnboardingStep::Proxy: return go_to_onboarding_step(OnboardingStep::Projects, window, cx);
    case OnboardingStep::Projects: return finish_onboarding(!lists_.groups(shared_.hosts).groups.empty(), window, cx);
  }
}

void Velmoran::finish_onboarding(bool open_form, ui::Window* window, ui::Context<Velmoran>& cx) {
  if (!first_run_.finish(shared_, !window || window->animations_enabled(), cx)) return;
  shared_.menus.close();
  add_project_.close(shared_, lists_, window, cx);
  open_new_thread_after_setup(open_form, window, cx);
}

}  // namespace velmoran::desktop::app
