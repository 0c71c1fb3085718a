#pragma once

// Unicode's full case mapping and character properties, through ICU: what
// base/text's simple mappings by the C library's tables do not give.

#include <string>
#include <string_view>

namespace velmoran::text {

// Lower case by Unicode's full mapping (ICU, root locale): one character may
// become several, as U+0130 becomes "i" and a combining dot above; an
// invalid sequence becomes U+FFFD.
std::string unicode_full_lower(std::string_view text);
// Upper case by the same full mapping: "ß" becomes "SS".
std::string unicode_full_upper(std::string_view text);
// Whether the code point is alphabetic (the Alphabetic property) or numeric
// (general category Nd, Nl or No).
bool unicode_alphanumeric(char32_t cp);

}  // namespace velmoran::text
