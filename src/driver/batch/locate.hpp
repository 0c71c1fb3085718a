#pragma once

// How a batch step, a check and a script call name a window and an element,
// the failure of finding one, the one-line texts messages are made of, and
// the pure matching of a locator against the rows a window read returned.
// Nothing here calls a tool or waits.
//
// Texts are compared trimmed and in full Unicode lower case; what is quoted
// from the screen is made one line and cut with "…" (60 characters for
// labels, values and titles, 80 for display-only rows, 120 for tree rows).

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quv::batch {

// Which window.
struct WindowSelector {
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window_id;
  std::optional<std::string> app;     // part of the app's name, or its bundle id
  std::optional<std::string> window;  // part of the title

  [[nodiscard]] bool empty() const { return !pid && !window_id && !app && !window; }
  // Only pid and window_id: that window, without a lookup.
  [[nodiscard]] bool direct() const { return pid && window_id && !app && !window; }
  friend bool operator==(const WindowSelector&, const WindowSelector&) = default;
};

// Which element of that window. Matching ignores `nth` (callers apply it)
// and `tool` (the tie-breaks of a named target use it).
struct ElementLocator {
  std::optional<std::uint64_t> nth;
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> text;  // only checks use it
  std::optional<std::string> tool;

  [[nodiscard]] bool names_element() const { return role || name || text; }
  friend bool operator==(const ElementLocator&, const ElementLocator&) = default;
};

// One candidate window as list_windows gave it.
struct FoundWindow {
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
  bool on_screen = true;
  friend bool operator==(const FoundWindow&, const FoundWindow&) = default;
};
// The window a failure was seen in, or the last one a batch acted in.
using WindowContext = FoundWindow;

struct LocateFailure {
  std::string code;
  std::string message;
  std::optional<WindowContext> context;
};

// The codes worth polling for.
bool is_retryable_locate_code(std::string_view code);

// Absent (or null), a trimmed non-empty string, or "`<key>` must be a
// non-empty string".
velmoran::Result<std::optional<std::string>> read_optional_text(const boost::json::object& o, std::string_view key);
// Absent (or null), a boolean, or "`<key>` must be true or false".
velmoran::Result<std::optional<bool>> read_optional_flag(const boost::json::object& o, std::string_view key);
// name or label (never both), nth, role, text.
velmoran::Result<ElementLocator> parse_element_locator(const boost::json::object& o);
// pid, window_id, app, window.
velmoran::Result<WindowSelector> parse_window_selector(const boost::json::object& o);

// role "name" with text "t" (nth n); "element" without a role.
std::string describe_locator(const ElementLocator& locator);
// app "A", window "T", pid P, window_id W; "no window" when none is given.
std::string format_locate_scope(const WindowSelector& selector);
// [app ]window <id>[ "title"].
std::string describe_window(const FoundWindow& window);
// {"app","pid","title","window_id"}, app and title null when unknown.
boost::json::object window_json(const FoundWindow& window);
void attach_window_context(LocateFailure& failure, const FoundWindow& window);
// "[<index>] <role> "label" value="v" disabled selected", on one line.
std::string element_summary(const boost::json::value& row);
// The next word of two characters or more from `at`, a word being a run of
// letters and digits; none at the end of the text.
std::optional<std::string_view> next_word(std::string_view text, std::size_t& at);

// One check: an element shown (in a state) or gone.
struct CheckSpec {
  WindowSelector window;
  ElementLocator locator;
  std::optional<std::string> value;
  std::optional<std::string> value_contains;
  std::chrono::milliseconds timeout{0};
  bool gone = false;
  std::optional<bool> enabled;
  std::optional<bool> selected;

  [[nodiscard]] bool has_state() const { return value || value_contains || enabled || selected; }
};
velmoran::Result<CheckSpec> parse_check_spec(const boost::json::value& v, std::chrono::milliseconds default_timeout);
// <locator> is gone|shown[, value "v"][, value contains "t"][, enabled][, selected].
std::string describe_check(const CheckSpec& check);

// Takes role, name, label, nth, app and window out of a step's arguments;
// pid and window_id stay there and are read leniently.
velmoran::Result<std::pair<WindowSelector, ElementLocator>> read_step_target(boost::json::object& arguments);

// ASCII letters and digits lower-cased, a leading "ax" dropped, then the
// synonyms of every platform mapped to one word ("Push Button" → button,
// "entry" → textfield).
std::string normalize_locator_role(std::string_view role);
// The same without the synonyms.
std::string role_key(std::string_view role);
bool roles_equal(std::string_view a, std::string_view b);
// An occurrence of `needle` that starts the text or follows a character
// that is neither alphabetic nor numeric.
bool contains_at_word_start(std::string_view haystack, std::string_view needle);
// Trimmed and in full lower case.
std::string folded(std::string_view text);

using Rows = std::vector<const boost::json::value*>;
// The rows a locator names, in order: role first, then exact labels over
// word-start matches, then rows with a visible frame when there are any.
Rows match_elements(const boost::json::array& rows, const ElementLocator& locator);
// The rows that pass, when some but not all do.
std::optional<Rows> narrow_matches(const Rows& rows, const std::function<bool(const boost::json::value&)>& keep);
// The tree lines (trimmed) that a text or name names, optionally of a role.
std::vector<std::string> matching_tree_lines(std::string_view tree, const std::optional<std::string>& role,
                                             const std::optional<std::string>& name,
                                             const std::optional<std::string>& text);
// The rows shown without an element index that the locator names.
boost::json::array display_only_rows(std::string_view tree, const ElementLocator& locator);
// Words of two or more characters of the name found among the label's.
std::size_t label_word_overlap(const boost::json::value& row, const ElementLocator& locator);
// "; nearest: …" with up to five close rows, "; the window has no readable
// elements", or nothing.
std::string nearest_hint(const boost::json::array& rows, const ElementLocator& locator);

// The lines of a tree text, each without the carriage return that ends it.
std::vector<std::string_view> tree_text_lines(std::string_view tree);

}  // namespace quv::batch
