#pragma once

// The composer's model and effort and the picker that sets them: the saved
// presets, the search over every model of the host, and what desktop.db
// keeps of them ("presets", and "last_model" and "last_effort", the
// new-thread form's alone).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "desktop/composer/composer_cx.hpp"
#include "desktop/shell/host_entry.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/composer/presets.hpp"
#include "desktop/input/text_input.hpp"
#include "desktop/services/cache.hpp"
#include "ui/element.hpp"
#include "ui/focus.hpp"
#include "ui/window.hpp"
#include "desktop/widgets/menu.hpp"

namespace velmoran::desktop::shell {
struct SharedState;
}  // namespace velmoran::desktop::shell

namespace velmoran::desktop::composer {

class ModelPicker {
 public:
  void make_inputs(ComposerCx& cx);
  [[nodiscard]] const std::optional<std::string>& model() const { return model_; }
  [[nodiscard]] const std::optional<std::string>& effort() const { return effort_; }
  [[nodiscard]] const std::vector<Preset>& presets() const { return presets_; }
  [[nodiscard]] const std::optional<ui::Entity<input::TextInput>>& search() const { return search_; }
  // The presets and the new-thread form's last choice, as stored.
  void restore(services::SharedCache& cache);
  void restore_last(services::SharedCache& cache);
  // The host's record of the current model; none without one.
  [[nodiscard]] const protocol::ModelInfo* selected_model_info(const shell::HostEntry* host) const;

  void choose_model(std::string model, const shell::HostEntry* host);
  void choose_effort(std::string effort) { effort_ = std::move(effort); }
  void choose_preset(Preset preset, const shell::HostEntry* host);
  // The effort the current model takes for the current one.
  void fit_to(const shell::HostEntry* host);
  void follow(const std::optional<std::string>& model, const std::optional<std::string>& effort);
  // "last_model" and "last_effort" as chosen.
  void persist_last_model(services::SharedCache& cache) const;
  void save_preset(services::SharedCache& cache);
  bool remove_preset(std::size_t index, services::SharedCache& cache);
  // The list as it stands under "presets".
  void persist_presets(services::SharedCache& cache) const;
  // The picker's page of every model, its search emptied and focused.
  void show_all(shell::SharedState& shared, ui::Window* window, ComposerCx& cx);

  // The picker's popup for the host, its rows' picks made in the composer's update.
  // `lacks_project` is a new thread whose form has no target yet.
  ui::AnyElement model_menu(const shell::HostEntry* host, bool all_models, bool lacks_project, widgets::MenuAnchor anchor,
                            const shell::SharedHandle& shared, ComposerCx& cx) const;
  // The effort menu's popup.
  ui::AnyElement render_efforts(const shell::HostEntry* host, widgets::MenuAnchor anchor,
                                const shell::SharedHandle& shared, ComposerCx& cx) const;

 private:
  std::optional<std::string> model_, effort_;
  std::vector<Preset> presets_;
  std::optional<ui::Entity<input::TextInput>> search_;
  std::optional<ui::FocusHandle> search_focus_;
};

}  // namespace velmoran::desktop::composer
