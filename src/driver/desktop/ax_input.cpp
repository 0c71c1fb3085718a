/*
 * Turns click, expand, scroll, focus and keyboard shortcut requests into calls on accessibility
 * elements through the services' port. A click at a point walks the window's tree within a budget,
 * picks one element and hands it to the same named-action lookup that a plain invoke uses. A
 * shortcut is compared in two ways: key bindings are parsed into a modifier set plus keysym, while
 * shortcuts written in element names are normalized to one spelling. Expand and shortcut actions
 * and focus requests run inside with_root_held or do_pattern_held, with the root that
 * activation_held_root names.
 */
#include "driver/desktop/ax_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/log.hpp"
#include "base/text.hpp"
#include "driver/desktop/foreground.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/desktop/windows.hpp"

namespace quv::desktop {

using velmoran::fail;

namespace {

// The names are in order of preference, because the outer loop runs over them: with actions
// "activate" and "click" and the names click, press, activate, the second action is done although
// the first matches too. The first match settles it; if that action fails, its error is returned
// and no further name is tried.
Result<void> do_named_action(DesktopServices& desktop, const ElementRef& element,
                             std::initializer_list<std::string_view> names, std::string_view what) {
  auto actions = desktop.port().element_actions(element);
  if (!actions) return std::unexpected(std::move(actions.error()).context(fmt::format("{} failed", what)));
  for (const auto name : names) {
    for (std::size_t i = 0; i < actions->size(); ++i) {
      if (velmoran::text::ascii_iequals((*actions)[i].name, name)) return desktop.port().do_element_action(element, i);
    }
  }
  return fail(fmt::format("{} failed: the element offers no {} action", what, fmt::join(names, " or ")));
}

// The modifiers (as virtual keys) and the key of a binding like "<Primary><Shift>s".
struct Chord {
  std::set<std::uint16_t> modifiers;
  std::uint32_t keysym = 0;
  // Both members must agree exactly, so a chord with an extra Shift is a different chord; the set
  // makes order and repeats irrelevant.
  friend bool operator==(const Chord&, const Chord&) = default;
};

// Consumes the leading <...> groups and hands the rest to resolve_key_name: "<Primary><Shift>s"
// gives {0x11, 0x10} and the keysym of "s". An unclosed group or an unknown modifier rejects the
// whole binding, as ignoring it would let the binding match a combination with fewer modifiers.
std::optional<Chord> parse_binding(std::string_view text) {
  Chord chord;
  while (text.starts_with('<')) {
    const std::size_t end = text.find('>');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string name = velmoran::text::ascii_lower(text.substr(1, end - 1));
    text.remove_prefix(end + 1);
    if (name == "primary" || name == "control" || name == "ctrl" || name == "ctl") {
      chord.modifiers.insert(0x11);
    } else if (name == "shift") {
      chord.modifiers.insert(0x10);
    } else if (name == "alt" || name == "mod1") {
      chord.modifiers.insert(0x12);
    } else if (name == "super" || name == "meta" || name == "hyper") {
      chord.modifiers.insert(0x5b);
    } else {
      return std::nullopt;
    }
  }
  auto key = resolve_key_name(text);
  if (!key) return std::nullopt;
  chord.keysym = key->keysym;
  return chord;
}

// The pieces of a key combination between its '+' signs, untrimmed.
std::vector<std::string_view> combo_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t plus = text.find('+', from);
    // On the last part npos goes in as the count, which substr reads as the rest of the text.
    // "ctrl++" thus gives "ctrl" and two empty parts, and an empty text gives one empty part.
    parts.push_back(text.substr(from, plus == std::string_view::npos ? plus : plus - from));
    if (plus == std::string_view::npos) return parts;
    from = plus + 1;
  }
}

}  // namespace

Result<void> invoke_element(DesktopServices& desktop, const ElementRef& element) {
  return do_named_action(desktop, element, {"click", "press", "activate"}, "invoke");
}

PointHit element_at_point(DesktopServices& desktop, WindowId window, std::int32_t x, std::int32_t y) {
  // What a person clicks to act on: a text field or a pane under the point
  // is never invoked in its place.
  static constexpr std::array<std::string_view, 9> kInvokable{"Button",   "CheckBox",    "Hyperlink",
                                                              "ListItem", "MenuItem",    "RadioButton",
                                                              "TabItem",  "TreeItem",    "SplitButton"};
  WalkBudget budget{.time_limit = std::chrono::seconds(10), .timeout_ms = 10000, .max_nodes = 20000};
  auto tree = fetch_uia_tree(desktop.port(), desktop.clock(), window, std::nullopt, 25, budget);
  PointHit hit;
  hit.timed_out = budget.truncation == Truncation::timeout;
  hit.unreadable = tree.elements.empty() && !tree.complete;
  hit.scanned = tree.elements.size();
  std::int64_t best_area = 0;
  for (auto& e : tree.elements) {
    if (!e.index || !e.has_rect || !e.object) continue;
    // The edges count as inside.
    if (x < e.left || x > e.right || y < e.top || y > e.bottom) continue;
    if (std::ranges::find(kInvokable, e.control_type) == kInvokable.end()) continue;
    const auto patterns = desktop.port().click_patterns(e.object);
    if (!patterns) {
      // One unreadable candidate voids the answer, even one already found: the unread element
      // might be the smaller match, and acting on the larger would hit the wrong target.
      hit.element.reset();
      return hit;
    }
    if (!(*patterns & (kInvoke | kExpandCollapse))) continue;
    // Widened to 64 bits before subtracting: edges at -2000000000 and 2000000000 lie 4000000000
    // apart, which a signed 32-bit integer cannot hold.
    const std::int64_t area = std::max<std::int64_t>(std::int64_t{e.right} - e.left, 0) *
                              std::max<std::int64_t>(std::int64_t{e.bottom} - e.top, 0);
    // A 20x20 button (400) inside a 200x30 list item (6000) wins whichever comes first; on equal
    // areas the earlier element stays. best_area means nothing until hit.element is set, which is
    // why that is tested first.
    if (!hit.element || area < best_area) {
      hit.element = std::move(e);
      best_area = area;
    }
  }
  return hit;
}

Result<void> invoke_at_point(DesktopServices& desktop, WindowId window, std::int32_t x, std::int32_t y) {
  const auto hit = element_at_point(desktop, window, x, y);
  if (!hit.element) {
    return fail(fmt::format("no actionable element of {} holds the point ({},{})", window_text(desktop.words(), window),
                            x, y));
  }
  // Goes by action name, not by pattern: an element admitted for kExpandCollapse alone still needs
  // a click, press or activate action here.
  return invoke_element(desktop, hit.element->object);
}

// Off Windows the action is found by its name. On Windows the pattern is looked up before it is
// used, so a missing pattern and a failed call give different messages.
Result<void> uia_expand_worker(DesktopServices& desktop, const ElementRef& element, std::uint64_t index,
                            WindowId window) {
  if (!element) return fail(fmt::format("element [{}] is not in the {} cache", index, desktop.words().ax));
  auto& port = desktop.port();
  const auto held = activation_held_root(port, window);
  if (port.platform() != Platform::windows) {
    return with_root_held(port, held,
                          [&] { return do_named_action(desktop, element, {"expand or contract"}, "expand"); });
  }
  const auto offered = port.click_patterns(element);
  if (!offered) return fail("ExpandCollapsePattern unavailable: " + offered.error().message);
  if (!(*offered & kExpandCollapse)) return fail("ExpandCollapsePattern unavailable: the element has no such pattern");
  auto done = do_pattern_held(port, held, element, kExpandCollapse);
  if (!done) return fail("ExpandCollapse.Expand failed: " + done.error().message);
  return {};
}

// The checks tell apart a missing row, a row of the legacy walk and a row without its object. For
// "left" and an amount of 3 the port gets three calls with horizontal true and toward -1.
Result<void> uia_scroll_worker(DesktopServices& desktop, const UiaScrollRequest& request) {
  const auto& ax = desktop.words().ax;
  if (!request.cached) return fail(fmt::format("element [{}] is not in the {} cache", request.index, ax));
  if (request.cached->is_msaa) return fail(fmt::format("element [{}] is not a {} scroll element", request.index, ax));
  if (!request.cached->element) return fail(fmt::format("cached {} scroll element is null", ax));
  const std::string_view d = request.direction;
  bool horizontal = false;
  std::int32_t toward = 0;  // a scroll bar's value grows down and to the right
  if (d == "up") {
    toward = -1;
  } else if (d == "down") {
    toward = 1;
  } else if (d == "left") {
    horizontal = true;
    toward = -1;
  } else if (d == "right") {
    horizontal = true;
    toward = 1;
  } else {
    return fail(fmt::format("unknown scroll direction {}", d));
  }
  auto& port = desktop.port();
  for (std::uint32_t step = 0; step < std::max<std::uint32_t>(request.amount, 1); ++step) {
    if (auto done = port.scroll_element(request.cached->element, horizontal, toward, /*page=*/true); !done) return done;
  }
  return {};
}

Result<void> uia_focus_worker(DesktopServices& desktop, const UiaFocusRequest& request) {
  auto& port = desktop.port();
  const auto held = request.window ? activation_held_root(port, request.window) : std::nullopt;
  return with_root_held(port, held, [&]() -> Result<void> {
    if (!request.cached) return fail("missing admitted element");
    if (request.cached->is_msaa) {
      return fail(fmt::format("element is an MSAA element, not a {} element", desktop.words().ax));
    }
    // A cached entry without its object has nothing to focus.
    if (!request.cached->element) return fail("missing admitted element");
    return port.focus_element(request.cached->element);
  });
}

bool key_binding_matches(std::string_view binding, std::string_view key, const std::vector<std::string>& modifiers) {
  // "<mnemonic>;<mnemonic path>;<accelerator>": the accelerator is last.
  const std::size_t cut = binding.rfind(';');
  // "s;<Alt>f:s;<Primary>s" leaves "<Primary>s"; without a semicolon the whole binding is the
  // accelerator.
  const std::string_view accelerator = cut == std::string_view::npos ? binding : binding.substr(cut + 1);
  // An action with a mnemonic but no accelerator can end in a semicolon, and must match nothing.
  if (accelerator.empty()) return false;
  const auto listed = parse_binding(accelerator);
  auto wanted_key = resolve_key_name(key);
  if (!listed || !wanted_key) return false;
  Chord wanted{{}, wanted_key->keysym};
  for (const auto& name : modifiers) {
    if (auto m = modifier_virtual_key(name)) wanted.modifiers.insert(m->virtual_key);
  }
  // Equality, not containment: "<Primary>s" does not answer a request for s with ctrl and shift.
  return *listed == wanted;
}

// Both sides of a comparison must go through here, as the results are compared as plain strings:
// "Shift + Control + S" and "ctrl+shift+s" both become "ctrl+shift+s".
std::optional<std::string> normalize_accelerator_combo(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kAliases{{
      {"cmd", "win"},
      {"meta", "win"},
      {"window", "win"},
      {"windows", "win"},
      {"command", "win"},
      {"control", "ctrl"},
      {"esc", "escape"},
      {"del", "delete"},
      {"ins", "insert"},
      {"pgup", "pageup"},
      {"pgdn", "pagedown"},
      {"return", "enter"},
      {"spacebar", "space"},
  }};
  std::set<std::string> modifiers;
  std::vector<std::string> keys;
  for (const std::string_view raw : combo_parts(text)) {
    std::string part;
    // Checked before trimming, which would turn a lone space into an empty part and lose the key.
    if (raw == " ") {
      part = "space";
    } else {
      for (char c : velmoran::text::ascii_lower(velmoran::text::trim(raw))) {
        if (c != ' ' && c != '-') part += c;
      }
    }
    // No replacement is itself an alias, so running on after a match changes nothing and the
    // table's order is free.
    for (const auto& [alias, name] : kAliases) {
      if (part == alias) part = name;
    }
    if (part == "alt" || part == "ctrl" || part == "shift" || part == "win") {
      modifiers.insert(part);
    } else if (!part.empty()) {
      keys.push_back(part);
    }
  }
  if (keys.empty()) return std::nullopt;
  std::string out;
  for (const auto& part : modifiers) out += part + "+";
  for (const auto& part : keys) out += part + "+";
  out.pop_back();
  return out;
}

// A modifier is what tells a shortcut from an ordinary remark: "Zoom (100%)" and "Help (F1)" give
// none. Later parentheses are not looked at, so "Copy (2) (Ctrl+C)" gives none as well. The text
// comes back trimmed but otherwise as written, for messages and for the caller to normalize.
std::optional<std::string> accelerator_name_hint(std::string_view name) {
  const std::size_t open = name.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = name.find(')', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inside = velmoran::text::trim(name.substr(open + 1, close - open - 1));
  if (inside.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 9> kModifiers{"alt",  "win",     "cmd",     "ctrl",   "meta",
                                                              "shift", "control", "windows", "command"};
  for (const std::string_view raw : combo_parts(inside)) {
    const std::string part = velmoran::text::ascii_lower(velmoran::text::trim(raw));
    if (std::ranges::find(kModifiers, part) != kModifiers.end()) return std::string(inside);
  }
  return std::nullopt;
}

Result<AcceleratorSearch> invoke_accelerator(DesktopServices& desktop, WindowId window, std::string_view key,
                                             const std::vector<std::string>& modifiers,
                                             const std::atomic<bool>* cancelled) {
  if (window == 0) return fail("invalid target hwnd 0");
  std::string request;
  for (const auto& m : modifiers) request += m + "+";
  request += key;
  // A combination that names no key stands for no element's accelerator.
  const auto wanted = normalize_accelerator_combo(request);
  if (!wanted) return fail(fmt::format("invalid accelerator combo `{}`", request));
  auto& port = desktop.port();
  auto elements = port.window_elements(window);
  if (!elements) return std::unexpected(std::move(elements.error()));
  const auto stopped = [cancelled] { return cancelled && cancelled->load(); };
  // Asked at a match: the caller that gave up was told nothing was sent.
  const auto gave_up = [&] {
    if (!stopped()) return false;
    velmoran::log::write(velmoran::log::Level::debug, desktop.words().enum_target,
                         fmt::format("{} accelerator invoke cancelled before activation", desktop.words().ax));
    return true;
  };
  // Stands for both no match and cancellation; the count is the size of the list, even when the
  // search stops early.
  const AcceleratorSearch none{false, elements->size()};
  // The root of an island or a Chromium window is held off for the action,
  // which would otherwise bring it forward; asked at the first match.
  std::optional<std::optional<WindowId>> held;
  // None: the caller gave up before the action began.
  const auto act = [&](const ElementRef& element, std::size_t action) -> std::optional<Result<void>> {
    if (!held) held = activation_held_root(port, window);
    return with_root_held(port, *held, [&]() -> std::optional<Result<void>> {
      // Asked again here, because the flag may be set between the match and the moment the hold is
      // in place.
      if (stopped()) return std::nullopt;
      return port.do_element_action(element, action);
    });
  };
  // An element whose action fails leaves the accelerator to a later one
  // that lists it too; only when none takes it is the last failure told.
  std::optional<std::string> failed;
  for (std::size_t n = 0; n < elements->size(); ++n) {
    const auto& [element, name] = (*elements)[n];
    auto actions = port.element_actions(element);
    if (!actions) {
      velmoran::log::write(velmoran::log::Level::debug, desktop.words().enum_target,
                           fmt::format("element {} could not be read while scanning accelerator {}: {}", n, request,
                                       actions.error().full()));
      continue;
    }
    bool listed = false;
    bool matched = false;
    for (std::size_t i = 0; i < actions->size(); ++i) {
      const auto& binding = (*actions)[i].key_binding;
      const std::size_t cut = binding.rfind(';');
      // An accelerator for another combination marks the element as listed too, and so keeps the
      // name test below from overruling its bindings.
      listed = listed || !(cut == std::string::npos ? binding : binding.substr(cut + 1)).empty();
      if (!key_binding_matches(binding, key, modifiers)) continue;
      matched = true;
      if (gave_up()) return none;
      auto done = act(element, i);
      if (!done) return none;
      if (*done) return AcceleratorSearch{true, elements->size()};
      failed = fmt::format("matched accelerator `{}`, but its {} action failed: {}",
                           binding.substr(binding.rfind(';') + 1), (*actions)[i].name, done->error().full());
      // The element's other actions are not tried; the search moves on to the next element, as
      // matched also bars the name test.
      break;
    }
    // An element that lists no key binding may name its accelerator, as a
    // button "Save (Ctrl+S)" does.
    if (matched || listed || !name) continue;
    const auto hint = accelerator_name_hint(*name);
    // wanted holds a value here, so a hint that normalizes to none compares unequal. For the key
    // "s" with "control", the name "Save (Ctrl+S)" gives "ctrl+s" on both sides.
    if (!hint || normalize_accelerator_combo(*hint) != wanted) continue;
    std::optional<std::size_t> chosen;
    for (const std::string_view wanted_action : {"click", "press", "activate", "toggle"}) {
      // Testing chosen in the loop condition keeps the first hit: "click" beats "toggle" wherever
      // they stand in the element's list.
      for (std::size_t i = 0; i < actions->size() && !chosen; ++i) {
        if (velmoran::text::ascii_iequals((*actions)[i].name, wanted_action)) chosen = i;
      }
    }
    if (!chosen) {
      failed = fmt::format("matched accelerator `{}`, but the element offers no click, press, activate or toggle action",
                           *hint);
      continue;
    }
    if (gave_up()) return none;
    auto done = act(element, *chosen);
    if (!done) return none;
    if (*done) return AcceleratorSearch{true, elements->size()};
    failed = fmt::format("matched accelerator `{}`, but its {} action failed: {}", *hint, (*actions)[*chosen].name,
                         done->error().full());
  }
  if (failed) return fail(std::move(*failed));
  return none;
}

}  // namespace quv::desktop
