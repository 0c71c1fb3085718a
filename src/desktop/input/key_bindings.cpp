/*
 * Builds the key map from tables of keystroke, action and context, and registers the window's
 * action types. binding_table gathers the specs and build_binding_groups turns them into bindings.
 * bind_keys hands these to the app only after every group has been built, so one bad entry leaves
 * all keys unbound. Registration is separate and shares no state with the binding path.
 */
#include "desktop/input/key_bindings.hpp"

#include <fmt/format.h>

#include "desktop/input/select.hpp"
#include "desktop/input/text_input.hpp"
#include "desktop/widgets/menu.hpp"
#include "ui/app.hpp"

namespace velmoran::desktop::input {
namespace {

using Spec = BindingSpec;

// The context is parsed on its own first, so that a bad predicate can be told from a bad
// keystroke; whatever load refuses after that is reported as keystrokes.
Result<ui::KeyBinding> build(const Spec& spec) {
  if (!ui::KeyBindingContextPredicate::parse(spec.context)) return fail("a key context");
  auto binding = ui::KeyBinding::load(spec.keystroke, spec.action, spec.context);
  if (!binding) return fail("keystrokes");
  return binding;
}

Result<std::vector<ui::KeyBinding>> build_all(const std::vector<Spec>& specs) {
  std::vector<ui::KeyBinding> out;
  for (const auto& spec : specs) {
    auto b = build(spec);
    if (!b) return std::unexpected(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

std::vector<Spec> input_specs() {
  const std::string w(kWordModifier);
  std::vector<Spec> specs = {
      {"backspace", Backspace{}, "Input"},
      {"shift-backspace", Backspace{}, "Input"},
      {"delete", Delete{}, "Input"},
      {fmt::format("{}-backspace", w), BackspaceWord{}, "Input"},
      {fmt::format("{}-delete", w), DeleteWord{}, "Input"},
      {"secondary-a", SelectAll{}, "Input"},
      {"secondary-v", Paste{}, "Input"},
      {"secondary-c", Copy{}, "Input"},
      {"secondary-x", Cut{}, "Input"},
      {"secondary-z", Undo{}, "Input"},
      {"secondary-shift-z", Redo{}, "Input"},
      {"secondary-y", Redo{}, "Input"},
      {"enter", Newline{}, "Input"},
      {"secondary-enter", Submit{}, "Input"},
      {"shift-enter", SubmitQueued{}, "Input"},
  };
  // The middle value is the row step, -1 or 1 for the vertical motions and 0 for the others; the
  // last one is `extend`.
  const std::pair<std::string, Move> motions[] = {
      {"left", {Motion::Left, 0, false}},
      {"right", {Motion::Right, 0, false}},
      {"up", {Motion::Vertical, -1, false}},
      {"down", {Motion::Vertical, 1, false}},
      {fmt::format("{}-left", w), {Motion::WordLeft, 0, false}},
      {fmt::format("{}-right", w), {Motion::WordRight, 0, false}},
      {"home", {Motion::LineStart, 0, false}},
      {"end", {Motion::LineEnd, 0, false}},
      {"ctrl-home", {Motion::TextStart, 0, false}},
      {"ctrl-end", {Motion::TextEnd, 0, false}},
  };
  // Each motion is bound twice, plain and with shift to extend the selection: "ctrl-left" also
  // gives "shift-ctrl-left". The ten motions make 20 bindings, which with the 15 above are the
  // group's 35, so a new motion adds two.
  for (const auto& [key, move] : motions) {
    specs.push_back({key, move, "Input"});
    Move extend = move;
    extend.extend = true;
    specs.push_back({fmt::format("shift-{}", key), extend, "Input"});
  }
  return specs;
}

std::vector<Spec> root_specs() {
  // The root's context with inputs excluded, so that an i typed into a text input is not taken for
  // FocusComposer.
  const std::string outside_inputs = fmt::format("{} && !{}", "Velmoran", "Input");
  return {
      {"secondary-n", NewThread{}, "Velmoran"},
      {"escape", Dismiss{}, "Velmoran"},
      {"i", FocusComposer{}, outside_inputs},
      {"[", ToggleSidebar{}, "Velmoran"},
      {"]", ToggleLog{}, "Velmoran"},
      {"secondary-q", Quit{}, "Velmoran"},
      {"secondary-c", Copy{}, "Velmoran"},
      {"secondary-=", TextBigger{}, "Velmoran"},
      {"secondary-+", TextBigger{}, "Velmoran"},
      {"secondary--", TextSmaller{}, "Velmoran"},
      {"secondary-0", TextReset{}, "Velmoran"},
      {"secondary-shift-p", TogglePerformance{}, "Velmoran"},
      {"enter", OnboardingContinue{}, "Onboarding"},
  };
}

// Five per context: any menu is driven from the keys wherever the focus is.
std::vector<Spec> menu_key_bindings(const std::vector<std::string>& contexts) {
  std::vector<Spec> specs;
  // The contexts share one set of keys, so two contexts give ten specs, grouped by context in the
  // order passed in.
  for (const std::string& context : contexts) {
    specs.push_back({"up", widgets::menu::Up{}, context});
    specs.push_back({"down", widgets::menu::Down{}, context});
    specs.push_back({"left", widgets::menu::Left{}, context});
    specs.push_back({"right", widgets::menu::Right{}, context});
    specs.push_back({"enter", widgets::menu::Pick{}, context});
  }
  return specs;
}

// Each in turn; the first refusal stops the rest.
template <class... A>
Result<void> add_actions(ui::ActionRegistry& registry) {
  Result<void> out;
  // Keeps the first error only. The fold below calls registry.add for every type from left to
  // right, also after one has failed, so the types behind a refused one are still added.
  const auto add = [&](Result<void> added) {
    if (out && !added) out = std::move(added);
  };
  (add(registry.add<A>()), ...);
  return out;
}

}  // namespace

std::vector<std::vector<BindingSpec>> binding_table() {
  // The menu keys are given for a menu and for an input inside one, because the input group binds
  // the same arrows and enter to caret motions and Newline.
  return {input_specs(), root_specs(), menu_key_bindings({"menu", "menu > Input"})};
}

// Keeps the table's grouping and order, one list of bindings per list of specs. At the first
// refusal the groups built so far are dropped and only the error is returned.
Result<std::vector<std::vector<ui::KeyBinding>>> build_binding_groups(const std::vector<std::vector<BindingSpec>>& table) {
  std::vector<std::vector<ui::KeyBinding>> groups;
  for (const auto& specs : table) {
    auto built = build_all(specs);
    if (!built) return std::unexpected(built.error());
    groups.push_back(std::move(*built));
  }
  return groups;
}

Result<void> register_actions(ui::ActionRegistry& registry) {
  using widgets::menu::Up, widgets::menu::Down, widgets::menu::Left, widgets::menu::Right, widgets::menu::Pick;
  // Besides the actions that keys are bound to, the list holds OpenAppLink and LinkMenu, which no
  // key triggers: clicks on links in selectable text dispatch them.
  return add_actions<NewThread, Dismiss, FocusComposer, ToggleSidebar, ToggleLog, Quit, TextBigger, TextSmaller,
                     TextReset, TogglePerformance, OpenAppLink, LinkMenu, Backspace, Delete, BackspaceWord, DeleteWord,
                     SelectAll, Copy, Cut, Paste, Undo, Redo, Newline, Submit, SubmitQueued, Move, OnboardingContinue,
                     Up, Down, Left, Right, Pick>(registry);
}

Result<void> bind_keys(ui::App& app) {
  auto groups = build_binding_groups(binding_table());
  if (!groups) return std::unexpected(groups.error());
  for (auto& group : *groups) app.bind_keys(std::move(group));
  return {};
}

}  // namespace velmoran::desktop::input
