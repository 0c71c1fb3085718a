#pragma once

// The first run's model: whether its screens show, the step they are on,
// the themes its look step offers, its exit, and its view. desktop.db's
// "onboarded" ends it for good. The root keeps what its steps open
// elsewhere (the proxy form, the add-project dialog, the new-thread form).

#include <optional>

#include "base/time.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/lists/project_groups.hpp"
#include "desktop/shell/settings_state.hpp"
#include "desktop/shell/shared_state.hpp"
#include "ui/element.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::app {

// What the steps' buttons ask of the root, which moves the other panes along.
struct FirstRunHooks {
  void (*continue_setup)(Velmoran& root, ui::Window* window, RootCx& cx);
  void (*go_to_step)(Velmoran& root, OnboardingStep step, ui::Window* window, RootCx& cx);
  void (*finish)(Velmoran& root, bool open_form, ui::Window* window, RootCx& cx);
  // The look step's choices, written through Settings.
  void (*set_theme)(Velmoran& root, const std::string& name, RootCx& cx);
  void (*set_background_pattern)(Velmoran& root, services::Pattern pattern, RootCx& cx);
  void (*step_text_size)(Velmoran& root, bool bigger, RootCx& cx);
  // The projects step's button: the add-project dialog.
  void (*add_project)(Velmoran& root, ui::Window* window, RootCx& cx);
};

// What the root draws into the screens this frame.
struct FirstRunParts {
  FirstRunHooks hooks;
  const ProjectGroups* groups = nullptr;      // the projects step's list
  const ResolvedFonts* fonts = nullptr;       // the welcome screen's wordmark lines up on them
  std::optional<ui::AnyElement> proxy_form;   // the proxy step's, from Settings
  std::optional<ui::AnyElement> add_project;  // the add-project dialog's body while it is open
};

class FirstRunPane {
 public:
  [[nodiscard]] const std::optional<Onboarding>& state() const { return onboarding_; }
  [[nodiscard]] bool shown() const { return onboarding_.has_value(); }
  // The screens at their first step; the first-run setup fills them.
  void show() { onboarding_ = Onboarding{}; }
  void set_pending(bool pending) {
    if (onboarding_) onboarding_->pending = pending;
  }
  // At start-up while desktop.db has no "onboarded"; whether it began.
  bool start(const SharedState& shared);
  // Whether its steps move: it shows, nothing is under way, it is not leaving.
  [[nodiscard]] bool takes_moves() const;
  // To another step, the direction remembered; whether it moved.
  bool move_to(OnboardingStep step);
  // Ends it for good ("onboarded" in the cache): at once without
  // animations, else faded out over 900 ms. Whether it was running.
  bool finish(SharedState& shared, bool animate, RootCx& cx);
  // How far the ordinary window has come back, 0 to 1.
  [[nodiscard]] float exit_progress(time::Clock::Instant now) const;

  // The screens over the whole window (onboarding_view.cpp), and the
  // curtain of the drawn pattern between them and the ordinary window.
  ui::AnyElement render(FirstRunParts parts, const SharedState& shared, ui::Window& window, RootCx& cx) const;
  ui::AnyElement render_curtain(std::optional<ui::AnyElement> background, const SharedState& shared,
                                ui::Window& window) const;

 private:
  std::optional<Onboarding> onboarding_;
};

// The steps as they reach the other panes: the focus, the proxy form, the
// add-project dialog and the new-thread form it ends on (onboarding_steps.cpp).
struct FirstRunSteps {
  // At start-up while desktop.db has no "onboarded".
  static void start(Velmoran& v, ui::Window* window, RootCx& cx);
  static void go_to(Velmoran& v, OnboardingStep step, ui::Window* window, RootCx& cx);
  // Enter and the main button: the next step, or the end on the last.
  static void next(Velmoran& v, ui::Window* window, RootCx& cx);
  // Ends the first run for good ("onboarded" in the cache); with open_form,
  // the new-thread form opens on the last target, else on the newest project.
  static void finish(Velmoran& v, bool open_form, ui::Window* window, RootCx& cx);
  static void set_theme(Velmoran& v, const std::string& name, RootCx& cx);
  static void set_background_pattern(Velmoran& v, services::Pattern pattern, RootCx& cx);
  static void step_text_size(Velmoran& v, bool bigger, RootCx& cx);
  static void add_project(Velmoran& v, ui::Window* window, RootCx& cx);
};

// The root's own pane, for handlers that outlive the call that made them.
FirstRunPane& first_run_pane_of(Velmoran& root);
const FirstRunPane& first_run_pane_of(const Velmoran& root);

}  // namespace velmoran::desktop::app
