#pragma once

// The first run's model: whether its screens show, the step they are on,
// the themes its look step offers, its exit, and its view. desktop.db's
// "onboarded" ends it for good. What its steps open elsewhere (the proxy
// form, the add-project dialog, the new-thread form, the look's settings)
// it asks for with a FirstRunAsk, which the root routes to the pane that
// keeps it.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/time.hpp"
#include "desktop/shell/project_groups.hpp"
#include "desktop/shell/settings_state.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/shell/thread_pane.hpp"
#include "ui/app.hpp"
#include "ui/div.hpp"
#include "ui/element.hpp"
#include "ui/focus.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::onboarding {

// What the first run asks of the panes around it. The window is the one
// the control was in, none for a step taken without one.
namespace ask {
// A step shown: the menus and the add-project dialog close, then the
// proxy step's form opens, or the projects step's dialog when no host lists
// a project, or the focus goes home.
struct Step {
  shell::OnboardingStep step;
  ui::Window* window = nullptr;
};
// The first run over: the menus and the add-project dialog close, then
// the new-thread form opens on form_target's pick, or the focus goes home.
struct Finished {
  bool open_form = false;
  ui::Window* window = nullptr;
};
// The look step's controls and the projects step's add button.
struct Theme {
  std::string name;
};
struct Pattern {
  services::Pattern pattern;
};
struct TextSize {
  bool bigger = false;
};
struct AddProject {
  ui::Window* window = nullptr;
};
}  // namespace ask
using FirstRunAsk = std::variant<ask::Step, ask::Finished, ask::Theme, ask::Pattern, ask::TextSize, ask::AddProject>;

// The target the new-thread form opens on as the first run ends: the last
// one the form used while its host still lists the project, else the
// newest project of any host.
std::optional<thread::ThreadTarget> form_target(std::optional<thread::ThreadTarget> last, const shell::SharedState& shared);

// What the root draws into the screens this frame.
struct FirstRunParts {
  const shell::ProjectGroups* groups = nullptr;      // the projects step's list
  const shell::ResolvedFonts* fonts = nullptr;       // the welcome screen's wordmark lines up on them
  std::optional<ui::AnyElement> proxy_form;   // the proxy step's, from Settings
  std::optional<ui::AnyElement> add_project;  // the add-project dialog's body while it is open
};

class FirstRunPane {
 public:
  // The shared state it reads the cache, the themes and the hosts from,
  // and the root's focus it hands back.
  FirstRunPane(shell::SharedHandle shared, ui::FocusHandle home) : shared_(std::move(shared)), home_(std::move(home)) {}

  [[nodiscard]] const std::optional<shell::Onboarding>& state() const { return onboarding_; }
  [[nodiscard]] bool shown() const { return onboarding_.has_value(); }
  // Whether its steps move: it shows and is not leaving.
  [[nodiscard]] bool takes_moves() const;
  // The screens at their first step; the first-run setup fills them.
  void show() { onboarding_ = shell::Onboarding{}; }
  // How far the ordinary window has come back, 0 to 1.
  [[nodiscard]] float exit_progress(time::Clock::Instant now) const;

  // The steps (onboarding_steps.cpp). At start-up while desktop.db has no "onboarded":
  void start_setup(ui::Window* window, ui::Context<FirstRunPane>& cx);
  void go_to(shell::OnboardingStep step, ui::Window* window, ui::Context<FirstRunPane>& cx);
  // Enter and the main button: the next step, or the end on the last.
  void next(ui::Window* window, ui::Context<FirstRunPane>& cx);
  // Ends the first run for good; with open_form, the new-thread form opens
  // on form_target's pick.
  void finish_setup(bool open_form, ui::Window* window, ui::Context<FirstRunPane>& cx);

  // The screens over the whole window (onboarding_view.cpp), and the
  // curtain of the drawn pattern between them and the ordinary window.
  // Its controls update it through its own handle, self.
  ui::AnyElement render(FirstRunParts parts, ui::WeakEntity<FirstRunPane> self, ui::Window& window, ui::App& app) const;
  ui::AnyElement render_curtain(std::optional<ui::AnyElement> background, ui::Window& window) const;

 private:
  // At start-up while desktop.db has no "onboarded"; whether it began.
  bool start();
  // To another step, the direction remembered; whether it moved.
  bool move_to(shell::OnboardingStep step);
  // Ends it for good ("onboarded" in the cache): at once without
  // animations, else faded out over 900 ms. Whether it was running.
  bool finish(bool animate, ui::Context<FirstRunPane>& cx);

  // Whether the step's controls run on below its body's fold, from the last
  // frame's layout; a change of it draws the frame again.
  bool more_below(ui::Window& window) const;

  shell::SharedHandle shared_;
  ui::FocusHandle home_;
  std::optional<shell::Onboarding> onboarding_;
  ui::ScrollHandle body_scroll_;  // the step's body
  // The body's extent and offset the last render saw (render is the only reader).
  mutable std::optional<std::array<float, 3>> body_seen_;
};

}  // namespace velmoran::desktop::onboarding
