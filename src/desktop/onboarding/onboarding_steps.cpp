// What the first run's steps do beyond its own model: the focus, the
// proxy form, the add-project dialog and the new-thread form it ends on.

#include <algorithm>

#include "desktop/onboarding/first_run_pane.hpp"

namespace velmoran::desktop::onboarding {

using app::Velmoran;
using shell::HostEntry;
using shell::OnboardingStep;
using shell::RootCx;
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

}  // namespace

void FirstRunPane::start_setup(Velmoran& v, ui::Window* window, RootCx& cx) {
  FirstRunModels m = hooks_->models(v);
  if (!start(m.shared)) return;
  if (window) m.focus.focus(*window);
  cx.notify();
}

void FirstRunPane::go_to(Velmoran& v, OnboardingStep step, ui::Window* window, RootCx& cx) {
  if (!move_to(step)) return;
  FirstRunModels m = hooks_->models(v);
  m.shared.menus.close();
  m.add_project.close(m.shared, m.lists, window, cx);
  if (step == OnboardingStep::Proxy) {
    // The proxy form's host falls back to "local" when it is no longer known.
    m.settings.open_proxy_step(m.shared, window, cx);
  } else if (step == OnboardingStep::Projects && m.lists.groups(m.shared.hosts).groups.empty()) {
    m.add_project.open(m.shared, m.lists, window, cx);
  } else if (window) {
    m.focus.focus(*window);
  }
  cx.notify();
}

void FirstRunPane::next(Velmoran& v, ui::Window* window, RootCx& cx) {
  if (!takes_moves()) return;
  switch (onboarding_->step) {
    case OnboardingStep::Welcome: return go_to(v, OnboardingStep::Look, window, cx);
    case OnboardingStep::Look: return go_to(v, OnboardingStep::Proxy, window, cx);
    case OnboardingStep::Proxy: return go_to(v, OnboardingStep::Projects, window, cx);
    case OnboardingStep::Projects: {
      FirstRunModels m = hooks_->models(v);
      return finish_setup(v, !m.lists.groups(m.shared.hosts).groups.empty(), window, cx);
    }
  }
}

void FirstRunPane::finish_setup(Velmoran& v, bool open_form, ui::Window* window, RootCx& cx) {
  FirstRunModels m = hooks_->models(v);
  if (!finish(m.shared, !window || window->animations_enabled(), cx)) return;
  m.shared.menus.close();
  m.add_project.close(m.shared, m.lists, window, cx);
  if (open_form) {
    std::optional<ThreadTarget> target = hooks_->last_target(v);
    const auto listed = [&](const ThreadTarget& t) {
      const HostEntry* h = m.shared.find_host(t.host);
      return h && std::ranges::find(h->projects, t.project, &protocol::Project::id) != h->projects.end();
    };
    if (!target || !listed(*target)) target = newest_project(m.shared);
    hooks_->open_new_thread(v, std::move(target), window, cx);
  } else if (window) {
    m.focus.focus(*window);
  }
  cx.notify();
}

}  // namespace velmoran::desktop::onboarding
