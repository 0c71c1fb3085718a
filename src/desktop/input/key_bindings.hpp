#pragma once

// The program's one key map: the text inputs' bindings, the root view's and
// the menus', registered once at start-up and never changed.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "ui/key_map.hpp"

namespace velmoran::ui {
class App;
class ActionRegistry;
}

namespace velmoran::desktop::input {

// The root view's actions; the root handles them.
struct NewThread { static constexpr std::string_view kName = "velmoran::NewThread"; };
struct Dismiss { static constexpr std::string_view kName = "velmoran::Dismiss"; };
struct FocusComposer { static constexpr std::string_view kName = "velmoran::FocusComposer"; };
struct ToggleSidebar { static constexpr std::string_view kName = "velmoran::ToggleSidebar"; };
struct ToggleLog { static constexpr std::string_view kName = "velmoran::ToggleLog"; };
struct Quit { static constexpr std::string_view kName = "velmoran::Quit"; };
struct TextBigger { static constexpr std::string_view kName = "velmoran::TextBigger"; };
struct TextSmaller { static constexpr std::string_view kName = "velmoran::TextSmaller"; };
struct TextReset { static constexpr std::string_view kName = "velmoran::TextReset"; };
struct TogglePerformance { static constexpr std::string_view kName = "velmoran::TogglePerformance"; };
struct OnboardingContinue { static constexpr std::string_view kName = "onboarding::Continue"; };

// The word-motion modifier.
inline constexpr std::string_view kWordModifier = "ctrl";

// One binding as the table writes it.
struct BindingSpec {
  std::string keystroke;
  ui::Action action;
  std::string context;
};

// The three groups in registration order: the inputs' (35), the root's
// (13) and the menus' (10).
std::vector<std::vector<BindingSpec>> binding_table();
// The groups built; a predicate that does not parse fails with "a key
// context", a keystroke with "keystrokes".
Result<std::vector<std::vector<ui::KeyBinding>>> build_binding_groups(const std::vector<std::vector<BindingSpec>>& table);
// Every action of the window, registered once by name before it opens.
Result<void> register_actions(ui::ActionRegistry& registry);
// Registers the groups, one call each, in order.
Result<void> bind_keys(ui::App& app);

}  // namespace velmoran::desktop::input
