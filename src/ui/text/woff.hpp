#pragma once

// WOFF 1.0 to plain OpenType: the embedded faces ship as WOFF, and HarfBuzz
// and Qt both read the one decoded copy.

#include <span>
#include <string>

#include "base/result.hpp"

namespace velmoran::ui::text {

// Whether the bytes start with the WOFF 1.0 signature.
bool is_woff(std::span<const unsigned char> bytes);

// The sfnt (TrueType or CFF) font that a WOFF 1.0 file holds.
Result<std::string> decode_woff(std::span<const unsigned char> bytes);

}  // namespace velmoran::ui::text
