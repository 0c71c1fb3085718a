#pragma once

// One escape of a JSON string literal (\" \\ \/ \b \f \n \r \t and \u with
// its surrogate pair), decoded for readers of JSON-like texts (JSONC, Rego)
// that keep their own words for what goes wrong.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmoran::json {

enum class EscapeFault : std::uint8_t {
  none,
  end,             // the text ends right after the backslash
  unknown,         // the byte after the backslash starts no escape
  hex,             // a \u without four hexadecimal digits after it
  lone_surrogate,  // a surrogate without its other half, where that is refused
};

// What to do with a \u surrogate that has no other half: refuse it, or keep
// U+FFFD in its place.
enum class LoneSurrogate : std::uint8_t { refuse, replace };

struct EscapeRead {
  // Just past the escape; on a fault, just past the introducer that went
  // wrong (the escape's letter, or the `\u` whose digits are missing).
  std::size_t end = 0;
  EscapeFault fault = EscapeFault::none;
};

// Decodes the escape whose backslash is text[at] and appends its UTF-8 to out.
EscapeRead decode_escape(std::string_view text, std::size_t at, std::string& out, LoneSurrogate lone);

}  // namespace velmoran::json
