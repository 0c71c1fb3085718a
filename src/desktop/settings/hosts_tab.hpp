#pragma once

// Settings › Hosts: every host with its live status, the add-host menu and
// the host form with its inputs, and hosts.toml with the host list in line
// with it (hosts.cpp). A save goes through the root, which follows a renamed
// host's open thread and stored target.

#include <optional>
#include <string>
#include <vector>

#include "desktop/settings/settings_tabs.hpp"

namespace velmoran::desktop::settings {

class HostsTab {
 public:
  struct Inputs {
    TextInputSlot name, address, key;
  };
  [[nodiscard]] const std::optional<shell::HostForm>& form() const { return form_; }
  [[nodiscard]] const Inputs& inputs() const { return inputs_; }
  // Typing clears the form's message, Enter saves it.
  void make_inputs(SettingsCx& cx);
  // The form on a copy of nothing or of the named host (no check).
  void open_form(shell::SharedState& shared, std::optional<std::string> name, SettingsCx& cx);
  struct HostTexts {
    std::string name, address, key;
  };
  // The form on a new host (no editing name) or on the named one, its inputs
  // holding the texts and the focus in its name field.
  void open_host_form(shell::SharedState& shared, std::optional<std::string> editing, shell::HostAuthChoice auth,
                      const HostTexts& texts, ui::Window* window, SettingsCx& cx);
  // The form on a listed host other than "local", filled from its entry.
  void edit_host(shell::SharedState& shared, const std::string& name, ui::Window* window, SettingsCx& cx);
  void set_host_auth(shell::SharedState& shared, shell::HostAuthChoice auth, ui::Window* window, SettingsCx& cx);
  // The inputs as they stand, for the root to save; none without a form.
  [[nodiscard]] std::optional<shell::HostForm> form_to_save(ui::App& app) const;
  // The root's answer to the save: its message when refused, else the form
  // closes and the focus goes to `home`.
  void saved(std::optional<std::string> refused, ui::Window* window, const ui::FocusHandle& home, SettingsCx& cx);
  void close() { form_.reset(); }
  // hosts.toml without the host; whether it was written (else a toast says why).
  static bool remove_host(shell::SharedState& shared, const std::string& name, ui::App& app);
  // The hosts apply_hosts_file took down, in host-list order.
  struct TakenDown {
    std::vector<std::string> changed;  // still in the file, with other settings
    std::vector<std::string> removed;  // gone from it
  };
  // Takes down hosts whose entry went (losing their cached rows), connects
  // anew those whose entry changed, keeping what they show, and connects
  // those the file adds. A host named in keep_rows keeps its cached rows
  // even when it is gone. What the other panes held of the hosts taken down
  // or reconnected is the root's to let go.
  static TakenDown apply_hosts_file(shell::SharedState& shared, ui::App& app,
                                    const std::optional<std::string>& keep_rows = std::nullopt);

  ui::AnyElement render(shell::SharedState& shared, bool forge_signed_in, const SettingsSelf& self) const;

 private:
  std::optional<shell::HostForm> form_;
  Inputs inputs_;
  std::vector<ui::Subscription> subscriptions_;
};

}  // namespace velmoran::desktop::settings
