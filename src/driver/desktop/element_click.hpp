#pragma once

// A click on an element carried out through the element's own patterns,
// without pointer input: Invoke, then Toggle, SelectionItem and
// ExpandCollapse, the first that acts. When none acts, the click tool falls
// back to its pointer route, after the click point check when it is wanted.

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/desktop/services.hpp"

namespace quv::desktop {

// The attempt codes, in the order of the attempts; a performed action
// carries the same code.
enum class PatternAttempt : std::uint8_t { invoke = 7, toggle = 8, selection_item = 9, expand_collapse = 10 };

struct ElementClickRequest {
  ElementRef element;  // none: every pattern is skipped
  std::optional<WindowId> window;
  std::uint64_t index = 0;  // the element's row, for messages
  std::optional<Point> at;  // the click's screen point; none when not on screen
  bool patterns_allowed = false;  // a single left or middle click
  bool modifiers = false;         // modifier keys are held during the click
  bool check_point = false;       // run the point check when no pattern acted
};

// The click tool's point check, with its verb: a refusal, or none.
using ClickPointCheck = std::function<std::optional<boost::json::value>(std::string_view verb)>;

struct ElementClickOutcome {
  enum class Kind : std::uint8_t { performed, point_checked, not_performed, refused };
  Kind kind = Kind::not_performed;
  std::vector<PatternAttempt> attempts;  // the failed ones, and the performed one last
  std::string message;                   // when performed
  boost::json::value refusal;            // when refused
};

// Blocks: run it on a worker thread.
ElementClickOutcome click_element_by_uia_pattern(DesktopServices& desktop, const ElementClickRequest& request,
                                             const ClickPointCheck& check);

// A WinUI 3 multi-click as that many separate invokes (two at least: a
// single click never comes here), 40 ms apart, the root held off around
// each. False when the element offers no Invoke; an error names the failed
// call, counted from 0, and the calls before it have acted. Blocks.
Result<bool> repeat_invoke_worker(DesktopServices& desktop, const ElementRef& element, std::uint64_t count,
                           std::optional<WindowId> window);

}  // namespace quv::desktop
