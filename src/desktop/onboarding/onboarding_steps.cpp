// The first run's steps: its own model moves, and what a step opens
// elsewhere is asked of the root.

#include <algorithm>

#include "desktop/onboarding/first_run_pane.hpp"

namespace velmoran::desktop::onboarding {

using shell::HostEntry;
using shell::OnboardingStep;
using shell::SharedState;
using thread::ThreadTarget;

namespace {

// The newest project of any host, for a form with no last target listed.
std::optional<ThreadTarget> newest_project(const SharedState& shared) {
  std::optional<ThreadTarget> target;
  std::optional<std::int64_t> newest;
  for (const auto& h : shared.hosts) {
    for (const auto& p : h.projects) {
      if (!newest || p.created_at >= *newest) {
        newest = p.created_at;
        target = ThreadTarget{h.name, p.id};
      }
    }
  }
  return target;
}

// The projects step's list is empty exactly while no host lists a project.
bool any_project(const SharedState& shared) {
  return std::ranges::any_of(shared.hosts, [](const HostEntry& h) { return !h.projects.empty(); });
}

}  // namespace

std::optional<ThreadTarget> form_target(std::optional<ThreadTarget> last, const SharedState& shared) {
  const auto listed = [&](const ThreadTarget& t) {
    const HostEntry* h = shared.find_host(t.host);
    return h && std::ranges::find(h->projects, t.project, &protocol::Project::id) != h->projects.end();
  };
  if (!last || !listed(*last)) return newest_project(shared);
  return last;
}

void FirstRunPane::start_setup(ui::Window* window, ui::Context<FirstRunPane>& cx) {
  if (!start()) return;
  if (window) home_.focus(*window);
  cx.notify();
}

void FirstRunPane::go_to(OnboardingStep step, ui::Window* window, ui::Context<FirstRunPane>& cx) {
  if (!move_to(step)) return;
  cx.emit(FirstRunAsk(ask::Step{step, window}));
  cx.notify();
}

void FirstRunPane::next(ui::Window* window, ui::Context<FirstRunPane>& cx) {
  if (!takes_moves()) return;
  switch (onboarding_->step) {
    case OnboardingStep::Welcome: return go_to(OnboardingStep::Look, window, cx);
    case OnboardingStep::Look: return go_to(OnboardingStep::Proxy, window, cx);
    case OnboardingStep::Proxy: return go_to(OnboardingStep::Projects, window, cx);
    case OnboardingStep::Projects: return finish_setup(any_project(*shared_), window, cx);
  }
}

void FirstRunPane::finish_setup(bool open_form, ui::Window* window, ui::Context<FirstRunPane>& cx) {
  if (!finish(!window || window->animations_enabled(), cx)) return;
  cx.emit(FirstRunAsk(ask::Finished{open_form, window}));
  cx.notify();
}

}  // namespace velmoran::desktop::onboarding
