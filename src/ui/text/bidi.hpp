#pragma once

// Bidi embedding levels for a common kind of line without asking ICU:
// letters of both directions with spaces and punctuation between them,
// but no numbers, paired brackets, marks, controls or explicit direction
// formatting. Such a line needs only a few of the algorithm's rules.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmoran::ui::text {

// The level of each character of a line (in the order they come, one a
// code point) and the paragraph's level, the first strong character's
// direction; none for a line this cannot settle, which ICU must.
std::optional<std::uint8_t> simple_bidi_levels(std::string_view text, std::vector<std::uint8_t>& levels);

}  // namespace velmoran::ui::text
