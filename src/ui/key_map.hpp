#pragma once

// Key contexts, the predicates bindings are written with, and the key map
// that turns a typed keystroke into actions for the focus path.
//
// Elements on the focus path declare contexts ("Velmoran menu": the words
// Velmoran and menu). A predicate holds at a depth of the path (the
// contexts from the root down to one of them):
//   word     the innermost of those contexts has the word
//   !p       p holds at no depth of the whole path
//   p && q   both hold
//   p > q    q holds, and p holds further out
//   (p)
// `>` binds loosest, `!` tightest: "menu > Input && !Velmoran" is
// "menu > (Input && (!Velmoran))".

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "ui/action.hpp"
#include "ui/keystroke.hpp"

namespace velmoran::ui {

class KeyContext {
 public:
  KeyContext() = default;
  // Words separated by white space.
  static Result<KeyContext> parse(std::string_view text);
  void add(std::string word);
  [[nodiscard]] bool contains(std::string_view word) const;
  [[nodiscard]] bool empty() const { return words_.empty(); }
  // The words joined by spaces.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const KeyContext&, const KeyContext&) = default;

 private:
  std::vector<std::string> words_;
};

class KeyBindingContextPredicate {
 public:
  static Result<KeyBindingContextPredicate> parse(std::string_view text);
  // The deepest depth (1 for the root's context) at which it holds; none
  // when it holds at none.
  [[nodiscard]] std::optional<std::size_t> depth_of(std::span<const KeyContext> path) const;
  [[nodiscard]] std::string text() const;

  struct Node;

 private:
  explicit KeyBindingContextPredicate(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

// One keystroke, in one context, bound to one action.
class KeyBinding {
 public:
  // No context binds everywhere, below every binding that names one.
  static Result<KeyBinding> load(std::string_view keystroke, Action action,
                                 std::optional<std::string_view> context = std::nullopt);

  [[nodiscard]] const Keystroke& keystroke() const { return keystroke_; }
  [[nodiscard]] const Action& action() const { return action_; }
  [[nodiscard]] const std::optional<KeyBindingContextPredicate>& predicate() const { return predicate_; }

 private:
  KeyBinding(Keystroke keystroke, Action action, std::optional<KeyBindingContextPredicate> predicate)
      : keystroke_(std::move(keystroke)), action_(std::move(action)), predicate_(std::move(predicate)) {}
  Keystroke keystroke_;
  Action action_;
  std::optional<KeyBindingContextPredicate> predicate_;
};

class Keymap {
 public:
  // Later bindings come before earlier ones that match at the same depth.
  void add_bindings(std::vector<KeyBinding> bindings);
  [[nodiscard]] std::span<const KeyBinding> bindings() const { return bindings_; }
  // The bindings of a typed keystroke that hold on a focus path, the one
  // to try first first: the deepest match, then the latest registered.
  [[nodiscard]] std::vector<const KeyBinding*> bindings_for_input(const Keystroke& typed,
                                                                  std::span<const KeyContext> path) const;

 private:
  std::vector<KeyBinding> bindings_;
};

}  // namespace velmoran::ui
