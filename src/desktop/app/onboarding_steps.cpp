// What the first run's steps do beyond its own model: the focus, the
// proxy form, the add-project dialog and the new-thread form it ends on.

#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {
namespace {

// With open_form, the new-thread form opens on the last target, else on the newest project.
void open_new_thread_after(Velmoran& v, bool open_form, ui::Window* window, RootCx& cx) {
  // Without the form the keyboard focus goes back to the root, provided there is a window to focus
  // in.
  if (open_form) {
    std::optional<ThreadTarget> target = v.composer().form().read_last_target(*v.shared().cache);
    // A remembered target counts only while its host is known and still lists the project; either
    // may have gone since it was stored.
    const auto listed = [&](const ThreadTarget& t) {
      const HostEntry* h = v.shared().find_host(t.host);
      return h && std::ranges::find(h->projects, t.project, &protocol::Project::id) != h->projects.end();
    };
    if (!target || !listed(*target)) {
      target.reset();
      std::optional<std::int64_t> newest;
      for (const auto& h : v.shared().hosts) {
        for (const auto& p : h.projects) {
          // `>=` lets the later entry win a tie: creation times 5, 9, 9 pick the second 9. With no
          // projects at all the target stays empty and the form opens without one.
          if (!newest || p.created_at >= *newest) {
            newest = p.created_at;
            target = ThreadTarget{h.name, p.id};
          }
        }
      }
    }
    v.composer().open_new_thread(v, std::move(target), window, cx);
  } else if (window) {
    v.focus_handle().focus(*window);
  }
  cx.notify();
}

}  // namespace

FirstRunPane& first_run_pane_of(Velmoran& root) { return root.first_run_; }
const FirstRunPane& first_run_pane_of(const Velmoran& root) { return root.first_run_; }

// When the pane declines to start, neither focus nor drawing is touched.
void FirstRunSteps::start(Velmoran& v, ui::Window* window, ui::Context<Velmoran>& cx) {
  if (!v.first_run_.start(v.shared_)) return;
  if (window) v.focus_->focus(*window);
  cx.notify();
}

// The model moves first; if it refuses the step, menus, dialog and focus stay as they are.
void FirstRunSteps::go_to(Velmoran& v, OnboardingStep step, ui::Window* window, ui::Context<Velmoran>& cx) {
  if (!v.first_run_.move_to(step)) return;
  v.shared_.menus.close();
  // Closed on each accepted move, before the Projects branch may open it anew, so the dialog never
  // carries over to another step.
  v.add_project_.close(v.shared_, v.lists_, window, cx);
  if (step == OnboardingStep::Proxy) {
    // The proxy form's host falls back to "local" when it is no longer known.
    v.settings_.open_proxy_step(v.shared_, window, cx);
  } else if (step == OnboardingStep::Projects && v.lists_.groups(v.shared_.hosts).groups.empty()) {
    // The dialog opens by itself only while no project is listed. In that case it is left to
    // handle focus, and the root takes focus only in the last branch.
    v.add_project_.open(v.shared_, v.lists_, window, cx);
  } else if (window) {
    v.focus_->focus(*window);
  }
  cx.notify();
}

void FirstRunSteps::next(Velmoran& v, ui::Window* window, ui::Context<Velmoran>& cx) {
  // Checked before `state()` is dereferenced below.
  if (!v.first_run_.takes_moves()) return;
  switch (v.first_run_.state()->step) {
    case OnboardingStep::Welcome: return go_to(v, OnboardingStep::Look, window, cx);
    case OnboardingStep::Look: return go_to(v, OnboardingStep::Proxy, window, cx);
    case OnboardingStep::Proxy: return go_to(v, OnboardingStep::Projects, window, cx);
    // Done on the last step opens the new-thread form only if there is a project to put a thread
    // in.
    case OnboardingStep::Projects: return finish(v, !v.lists_.groups(v.shared_.hosts).groups.empty(), window, cx);
  }
}

void FirstRunSteps::finish(Velmoran& v, bool open_form, ui::Window* window, ui::Context<Velmoran>& cx) {
  // A missing window counts as animated. A refused finish returns here, so the cleanup and the
  // form below run only for an accepted one.
  if (!v.first_run_.finish(v.shared_, !window || window->animations_enabled(), cx)) return;
  v.shared_.menus.close();
  v.add_project_.close(v.shared_, v.lists_, window, cx);
  open_new_thread_after(v, open_form, window, cx);
}

void FirstRunSteps::set_theme(Velmoran& v, const std::string& name, RootCx& cx) {
  v.settings_.set_theme(v.shared_, name, cx);
}

void FirstRunSteps::set_background_pattern(Velmoran& v, services::Pattern pattern, RootCx& cx) {
  v.settings_.set_background_pattern(v.shared_, pattern, cx);
}

void FirstRunSteps::step_text_size(Velmoran& v, bool bigger, RootCx& cx) {
  v.settings_.step_text_size(v.shared_, bigger, cx);
}

void FirstRunSteps::add_project(Velmoran& v, ui::Window* window, RootCx& cx) {
  v.add_project_.open(v.shared_, v.lists_, window, cx);
}

}  // namespace velmoran::desktop::app
