#pragma once

// Text and byte encodings shared across the system: UTF-8 checks, repair,
// decoding and encoding, white space, letter case, base64 in its standard
// and URL-safe alphabets.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran::text {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Bytes as UTF-8 text, each invalid sequence (its longest valid start, or
// one byte) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// How many code points well-formed UTF-8 holds: its bytes that begin one.
inline std::size_t code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The code point at text[i], advancing i past it. An invalid sequence reads
// as U+FFFD and is passed over as lossy_utf8 passes over it.
char32_t next_code_point(std::string_view text, std::size_t& i);
// The code point's UTF-8 bytes appended to out. Inline: the JSON reader
// writes every escaped character with it.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// White space is the Unicode White_Space set throughout: the ASCII tab, line
// feed, vertical tab, form feed, carriage return and space, and the 19
// others below (next line, no-break space, the en and em spaces, the line
// and paragraph separators, ...). Every trim and blank test uses it.
inline constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Whether the code point is one of kWhiteSpace.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// Bytes of the white-space character at the start of `s`, or 0.
std::size_t leading_white_space(std::string_view s);
// Bytes of the white-space character at the end of `s`, or 0.
std::size_t trailing_white_space(std::string_view s);
// `s` without the white space at either end.
std::string_view trim(std::string_view s);
// Whether `s` holds nothing but white space (or nothing).
bool is_blank(std::string_view s);

// A whole number of decimal digits after at most one "+", fitting 64 bits:
// how event streams write their retry times and servers their request ids.
std::optional<std::uint64_t> plus_decimal(std::string_view s);

// The whole text read as a decimal floating-point number: at most one sign,
// digits, a fraction, an exponent, or the words for infinity and
// not-a-number. A value too large for a double reads as the infinity of its
// sign, one too small as zero.
std::optional<double> decimal_number(std::string_view s);

// Whether the two are equal with ASCII letters compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);
// The text with its ASCII letters in lower case, every other byte kept.
std::string ascii_lower(std::string_view s);

// The text as one word of a POSIX shell command line: unchanged when every
// byte is an ASCII letter or digit or one of "/._-+:,@%=", else in single
// quotes (each ' written as '\'').
std::string shell_quote(std::string_view s);
// The text in double quotes for a message: quotes and backslashes escaped,
// line feed, carriage return and tab as \n \r \t, any other control
// character as \u{hex}.
std::string debug_quoted(std::string_view s);

// When a line break past ASCII begins at s[i] (U+0085, U+2028 or U+2029:
// many readers split lines there too), appends its escape ("\u0085",
// "\u2028" or "\u2029") and returns its bytes; else returns 0.
std::size_t append_unicode_line_break_escape(std::string& out, std::string_view s, std::size_t i);
// The text with those three breaks escaped, for a value (JSON text among
// them) that goes into a line of text.
std::string escape_unicode_line_breaks(std::string_view s);

// The first `count` characters of UTF-8 text (all of it when shorter); an
// invalid sequence counts as the one character it is read as. `cut` tells
// whether anything was left over.
std::string_view first_chars(std::string_view text, std::size_t count, bool* cut = nullptr);

// The longest start of the text of at most `limit` bytes that ends where a
// character ends: how a log line keeps part of a long text.
std::string_view first_bytes(std::string_view text, std::size_t limit);

// One line of at most `limit` characters for a message: line feeds become
// blanks, and a longer text keeps its first `limit` characters and ends
// with "…".
std::string single_line_preview(std::string_view text, std::size_t limit);

// Every character lower-cased by the C library's Unicode tables, whatever
// locale the process runs in (ASCII letters only where those tables are
// missing); an invalid sequence becomes U+FFFD.
std::string unicode_lower(std::string_view text);
// The same, upper-cased.
std::string unicode_upper(std::string_view text);
// Whether the code point is a letter or a number of any script, by the same
// tables.
bool unicode_alnum(char32_t cp);

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view bytes);
// The same into `out`, which has room for base64_size(bytes.size())
// characters, for a buffer that holds the text among other things.
constexpr std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
std::size_t base64_encode_into(std::span<const unsigned char> bytes, char* out);
// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::span<const unsigned char> bytes);
// Standard alphabet with padding; none for any other text. `lenient` also
// takes the text without its padding and with stray bits in its last
// character.
std::optional<std::string> base64_decode(std::string_view text, bool lenient = false);
// The decode, or why the text is not base64: "invalid length",
// "invalid character at <offset>" or "non-canonical padding" (`lenient` as
// in base64_decode, which never gives the last).
std::expected<std::string, std::string> base64_decode_checked(std::string_view text, bool lenient = false);
// URL-safe alphabet without padding, strictly: no "=", no other character,
// no lone final character and no stray bits in the last one.
std::optional<std::string> base64url_decode(std::string_view text);

// application/x-www-form-urlencoded: the fields in order, each name and
// value percent-encoded (a blank as "+").
std::string form_encode(std::span<const std::pair<std::string_view, std::string_view>> fields);
// The fields of such a text, in order (a "+" is a blank, a bad escape kept as
// it stands).
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text);

}  // namespace velmoran::text
