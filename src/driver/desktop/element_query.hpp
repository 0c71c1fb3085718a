#pragma once

// The `query` of a window read: a case-insensitive substring, where "a|b"
// matches either; and the outline projected to the matching lines and the
// lines they sit under.

#include <string>
#include <string_view>
#include <vector>

namespace quv::desktop {

// The lowered query split at "|", each piece trimmed, empty ones dropped;
// a query with no piece left is its one alternative, lowered, untrimmed.
std::vector<std::string> parse_element_query(std::string_view query);
// The same split without that fallback: none for a query of bars and blanks.
std::vector<std::string> element_query_terms(std::string_view query);
// The lowered text contains some alternative.
bool matches_element_query(std::string_view text, const std::vector<std::string>& alternatives);
// The matching lines of the outline (two spaces a level) with their
// ancestors, each ancestor once under the same parent; "" when none.
std::string filter_tree_by_query(std::string_view tree, std::string_view query);

}  // namespace quv::desktop
