#pragma once

// Keystrokes as key bindings write them ("secondary-shift-z") and as the
// platform reports them typed. Modifier words come before the key, each
// followed by "-": "ctrl", "alt", "shift", "super", "fn", and "secondary",
// the platform's primary shortcut modifier (Ctrl here). In "ctrl--" the
// last "-" is the key.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmoran::ui {

struct Modifiers {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool super = false;  // the Windows or Command key
  bool function = false;

  // Ctrl: the shortcut modifier on this platform.
  [[nodiscard]] bool secondary() const { return control; }
  [[nodiscard]] bool any() const { return control || alt || shift || super || function; }
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct Keystroke {
  Modifiers modifiers;
  // Lower case: a named key ("enter", "left", "f5") or the one character a
  // key is labelled with ("a", "[", "+").
  std::string key;
  // What a typed keystroke inserts as text, if anything; never set with
  // ctrl or super held. Bindings leave it unset.
  std::optional<std::string> key_char;

  static Result<Keystroke> parse(std::string_view text);
  // "ctrl-shift-z": modifiers in a fixed order, then the key.
  [[nodiscard]] std::string text() const;
  // Whether a typed keystroke is the one this binding names.
  [[nodiscard]] bool matches(const Keystroke& typed) const {
    return key == typed.key && modifiers == typed.modifiers;
  }
  friend bool operator==(const Keystroke&, const Keystroke&) = default;
};

// Keystrokes separated by white space: "secondary-a backspace".
Result<std::vector<Keystroke>> parse_keystrokes(std::string_view text);

}  // namespace velmoran::ui
