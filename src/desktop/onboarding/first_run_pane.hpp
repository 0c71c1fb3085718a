#pragma once

// The first run's model: whether its screens show, the step they are on,
// the themes its look step offers, its exit, and its view. desktop.db's
// "onboarded" ends it for good. The root keeps what its steps open
// elsewhere (the proxy form, the add-project dialog, the new-thread form).

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "base/time.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/lists/add_project.hpp"
#include "desktop/lists/project_lists.hpp"
#include "desktop/settings/settings_pane.hpp"
#include "desktop/shell/settings_state.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/thread/thread_pane.hpp"
#include "ui/div.hpp"
#include "ui/element.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::onboarding {

class FirstRunPane;

// What the steps move along beside the first run's own model, found in the
// root as each step runs.
struct FirstRunModels {
  FirstRunPane& pane;
  shell::SharedState& shared;
  settings::SettingsPane& settings;
  lists::AddProjectPane& add_project;
  lists::ProjectLists& lists;
  const ui::FocusHandle& focus;
};

// What the first run asks of the root, made once as the root is.
struct FirstRunHooks {
  std::function<FirstRunModels(app::Velmoran&)> models;
  // The new-thread form it ends on: the last target the form used, and the form opened on one.
  std::function<std::optional<thread::ThreadTarget>(app::Velmoran&)> last_target;
  std::function<void(app::Velmoran&, std::optional<thread::ThreadTarget> target, ui::Window*, shell::RootCx&)> open_new_thread;
};

// What the root draws into the screens this frame.
struct FirstRunParts {
  const shell::ProjectGroups* groups = nullptr;      // the projects step's list
  const shell::ResolvedFonts* fonts = nullptr;       // the welcome screen's wordmark lines up on them
  std::optional<ui::AnyElement> proxy_form;   // the proxy step's, from Settings
  std::optional<ui::AnyElement> add_project;  // the add-project dialog's body while it is open
};

class FirstRunPane {
 public:
  [[nodiscard]] const std::optional<shell::Onboarding>& state() const { return onboarding_; }
  [[nodiscard]] bool shown() const { return onboarding_.has_value(); }
  // The screens at their first step; the first-run setup fills them.
  void show() { onboarding_ = shell::Onboarding{}; }
  void set_pending(bool pending) {
    if (onboarding_) onboarding_->pending = pending;
  }
  // How far the ordinary window has come back, 0 to 1.
  [[nodiscard]] float exit_progress(time::Clock::Instant now) const;

  void set_hooks(FirstRunHooks hooks) { hooks_ = std::make_shared<const FirstRunHooks>(std::move(hooks)); }

  // The steps as they reach the other panes: the focus, the proxy form,
  // the add-project dialog and the new-thread form it ends on
  // (onboarding_steps.cpp). At start-up while desktop.db has no "onboarded":
  void start_setup(app::Velmoran& v, ui::Window* window, shell::RootCx& cx);
  void go_to(app::Velmoran& v, shell::OnboardingStep step, ui::Window* window, shell::RootCx& cx);
  // Enter and the main button: the next step, or the end on the last.
  void next(app::Velmoran& v, ui::Window* window, shell::RootCx& cx);
  // Ends the first run for good; with open_form, the new-thread form opens
  // on the last target, else on the newest project.
  void finish_setup(app::Velmoran& v, bool open_form, ui::Window* window, shell::RootCx& cx);

  // The screens over the whole window (onboarding_view.cpp), and the
  // curtain of the drawn pattern between them and the ordinary window.
  ui::AnyElement render(FirstRunParts parts, const shell::SharedState& shared, ui::Window& window, shell::RootCx& cx) const;
  ui::AnyElement render_curtain(std::optional<ui::AnyElement> background, const shell::SharedState& shared,
                                ui::Window& window) const;

 private:
  // At start-up while desktop.db has no "onboarded"; whether it began.
  bool start(const shell::SharedState& shared);
  // Whether its steps move: it shows, nothing is under way, it is not leaving.
  [[nodiscard]] bool takes_moves() const;
  // To another step, the direction remembered; whether it moved.
  bool move_to(shell::OnboardingStep step);
  // Ends it for good ("onboarded" in the cache): at once without
  // animations, else faded out over 900 ms. Whether it was running.
  bool finish(shell::SharedState& shared, bool animate, shell::RootCx& cx);

  // Whether the step's controls run on below its body's fold, from the last
  // frame's layout; a change of it draws the frame again.
  bool more_below(ui::Window& window) const;

  std::optional<shell::Onboarding> onboarding_;
  std::shared_ptr<const FirstRunHooks> hooks_;
  ui::ScrollHandle body_scroll_;  // the step's body
  // The body's extent and offset the last render saw (render is the only reader).
  mutable std::optional<std::array<float, 3>> body_seen_;
};

}  // namespace velmoran::desktop::onboarding
