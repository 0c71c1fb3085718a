#pragma once

// The page reads of a window through the accessibility layer, for browsers
// and web views the browser tools do not reach: the page's text, and the
// elements a small CSS-like selector names, one line each. A selector maps
// onto the port's control-type names (a tag or a `[role=…]` test) and the
// accessible id (`#id`); anything else is refused with a pointer to the
// browser tools.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driver/desktop/port.hpp"

namespace quv::desktop {

struct PageSelector {
  std::vector<std::string_view> control_types;  // empty: every element
  std::string id;                               // empty: any
  friend bool operator==(const PageSelector&, const PageSelector&) = default;
};

// The selector read, or the refusal text.
std::variant<PageSelector, std::string> parse_page_selector(std::string_view selector, const DesktopWords& words);

// query_dom lists at most this many elements, then says how many it left out.
inline constexpr std::size_t kPageQueryLimit = 5000;

// The text of the window's document (its first document element, else the
// window): its text interface, else the names of its elements, one a line.
// A document the browser has not built yet, or an element whose app did not
// answer, fails the read.
Result<std::string> read_page_text(DesktopPort& port, WindowId window);
// The lines of the elements the selector matches under the document, with
// the attributes asked for ("id", "name", "text", "textContent", "href",
// "value"); "No elements found." when none, a failure for a document the
// browser has not built yet.
Result<std::string> query_page(DesktopPort& port, WindowId window, std::string_view selector,
                               const std::vector<std::string>& attributes);

}  // namespace quv::desktop
