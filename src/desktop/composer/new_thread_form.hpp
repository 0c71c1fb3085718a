#pragma once

// The new-thread form's own state and view: where the thread goes (a
// project and the host that runs it, each a chip with its menu, the last
// target remembered in desktop.db), whether it gets a workspace of its own
// and from which base, and the notes on a busy or dirty checkout. The
// composer owns it and draws its own input under the chips.

#include <cstddef>
#include <optional>
#include <string>

#include "desktop/composer/composer_cx.hpp"
#include "desktop/composer/composer_state.hpp"
#include "desktop/shell/thread_pane.hpp"
#include "desktop/input/text_input.hpp"
#include "desktop/services/cache.hpp"
#include "ui/element.hpp"
#include "ui/focus.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::shell {
struct SharedState;
}  // namespace velmoran::desktop::shell

namespace velmoran::desktop::shell {
struct ProjectGroup;
struct ProjectGroups;
}  // namespace velmoran::desktop::shell

namespace velmoran::desktop::composer {

class NewThreadForm {
 public:
  void make_inputs(ComposerCx& cx);
  [[nodiscard]] const std::optional<ui::Entity<input::TextInput>>& search() const { return search_; }
  // Empties the project search and focuses it, when there are projects to search.
  void open_project_search(const shell::SharedState& shared, ui::Window* window);
  // The isolation as stored under "last_isolate".
  void restore(services::SharedCache& cache);
  [[nodiscard]] bool isolate() const { return isolate_; }
  void set_isolate(bool on, services::SharedCache& cache);
  // The base the new thread's workspace starts from; none: the default.
  [[nodiscard]] const std::optional<std::string>& chosen_base() const { return chosen_base_; }
  void set_chosen_base(std::optional<std::string> base) { chosen_base_ = std::move(base); }
  // "last_target"; another target than the stored one forgets the base.
  [[nodiscard]] std::optional<thread::ThreadTarget> read_last_target(services::SharedCache& cache) const;
  void write_last_target(const thread::ThreadTarget& target, services::SharedCache& cache);

  // The form: the chips, the composer given, the notes under it.
  ui::AnyElement render(shell::SharedState& shared, const std::optional<thread::ThreadTarget>& target, const shell::ProjectGroups& groups,
                        ui::AnyElement composer, ComposerCx& cx);

 private:
  ui::AnyElement render_target_menu(shell::SharedState& shared, const std::optional<thread::ThreadTarget>& target,
                                    const shell::ProjectGroups& groups, ComposerCx& cx) const;
  ui::AnyElement render_host_menu(shell::SharedState& shared, const shell::ProjectGroup& group, const thread::ThreadTarget& target,
                                  ComposerCx& cx) const;
  ui::AnyElement render_isolate_hint(std::size_t i, const IsolateHint& hint, ui::Rgba link_colour,
                                     ComposerCx& cx) const;

  bool isolate_ = false;
  std::optional<std::size_t> hovered_hint_;  // its "isolate it" link is underlined
  std::optional<std::string> chosen_base_;
  std::optional<ui::Entity<input::TextInput>> search_;
};

}  // namespace velmoran::desktop::composer
