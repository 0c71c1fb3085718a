/*
 * Checks, repairs, converts, quotes and cuts text, mostly held as UTF-8 in string views. utf8_step
 * decides what a well-formed sequence is; validation, repair and next_code_point build on it, and
 * case mapping and cutting by characters build on the latter. Base64 in both alphabets and form
 * fields have an encoder and a decoder each, with the decoding tables made from the encoding
 * alphabets. Bad input comes back as an empty optional, an error text or a replacement character.
 * The one thing set up at run time and kept is a UTF-8 locale, made on first use. Functions that
 * return a string_view point into the caller's text, which must outlive the result.
 */
#include "base/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>

namespace velmoran::text {

namespace {

// Length of the well-formed sequence at bytes[i], or how many bytes make
// its longest valid start (negated) when it is not well formed.
int utf8_step(std::string_view bytes, std::size_t i) {
  // The caller guarantees i < bytes.size(); later bytes are checked against the end before they
  // are read.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char b = at(i);
  if (b < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out, as they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // A second byte below A0 would be an overlong form of a two-byte character.
    if (b == 0xE0) lo = 0xA0;
    // ED followed by A0 or more would encode the surrogates D800 to DFFF.
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    // Below 90 the sequence would be overlong; after F4, anything above 8F would pass U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte or an impossible lead is skipped alone.
    return -1;
  }
  int k = 1;
  for (; k <= need; ++k) {
    if (i + k >= bytes.size()) break;
    unsigned char c = at(i + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
  }
  // E2 82 AC runs through with k = 3 and gives 3; E2 82 at the end of the text stops at k = 2 and
  // gives -2. The result is never 0, so callers that step by its size always move on.
  return k > need ? need + 1 : -k;
}

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes into room the caller sized; returns the characters written.
std::size_t encode_into(std::span<const unsigned char> bytes, const char* alphabet, bool pad, char* out) {
  char* at = out;
  std::size_t i = 0;
  // Three bytes make 24 bits, read as four indexes of six: "Man" is 4D616E, indexes 19, 22, 5 and
  // 46, "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    at[0] = alphabet[v >> 18];
    at[1] = alphabet[(v >> 12) & 63];
    at[2] = alphabet[(v >> 6) & 63];
    at[3] = alphabet[v & 63];
    at += 4;
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero: "M" alone gives indexes 19 and 16, "TQ", and "==" when
    // padded.
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    *at++ = alphabet[v >> 18];
    *at++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *at++ = alphabet[(v >> 6) & 63];
    if (pad) {
      for (std::size_t k = rest; k < 3; ++k) *at++ = '=';
    }
  }
  return static_cast<std::size_t>(at - out);
}

std::string encode(std::span<const unsigned char> bytes, const char* alphabet, bool pad) {
  // Sized for the padded form, then cut to what was written: four bytes get room for 8 characters
  // but use 6 without padding.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  out.resize(encode_into(bytes, alphabet, pad, out.data()));
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    // ASCII runs, the bulk of most text, are skipped eight bytes at a time.
    if (i + 8 <= bytes.size()) {
      std::uint64_t word;
      // memcpy reads the word at any alignment.
      std::memcpy(&word, p + i, 8);
      // The mask picks the top bit of each byte, so byte order does not matter; one set bit sends
      // this position to the slow path.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    int step = utf8_step(bytes, i);
    if (step < 0) return false;
    i += static_cast<std::size_t>(step);
  }
  return true;
}

std::optional<double> decimal_number(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed here, and "+-1" must then be
  // refused by hand.
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.starts_with('-'))) return std::nullopt;
  double out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text has to be the number: "1x" and " 1" both fail here.
  if (end != s.data() + s.size()) return std::nullopt;
  // from_chars leaves `out` untouched when out of range, so the text decides: "1e999" becomes
  // infinity and "-1e-999" becomes -0.0.
  if (ec == std::errc::result_out_of_range) {
    const bool negative = s.starts_with('-');
    const auto exponent = s.find_first_of("eE");
    // The text was consumed as a full number, so a digit or sign must follow the e and the index
    // stays inside.
    if (exponent != std::string_view::npos && s[exponent + 1] == '-') return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc{}) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> plus_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a final 5 still fits and gives UINT64_MAX; a final 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only a first guess: a single bad byte grows to the three bytes of the replacement.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int step = utf8_step(bytes, i);
    if (step > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(step)));
      i += static_cast<std::size_t>(step);
    } else {
      // One replacement stands for the whole broken start: "a", E2, 82, "z" becomes a, U+FFFD, z.
      out += kReplacement;
      i += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

// Needs i < text.size() and moves i past what it read, by at least one byte even on malformed
// input, so loops over a text end.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  int step = utf8_step(text, i);
  if (step < 0) {
    i += static_cast<std::size_t>(-step);
    return U'\uFFFD';
  }
  auto lead = static_cast<unsigned char>(text[i]);
  // The shift leaves the lead's payload: 1F for two bytes, 0F for three, 07 for four. E2 82 AC
  // goes 2, 82, 20AC.
  char32_t cp = step == 1 ? lead : lead & (0x7F >> step);
  for (int k = 1; k < step; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += static_cast<std::size_t>(step);
  return cp;
}

namespace {
locale_t utf8_locale() {
  // Made once and never freed, whatever locale the process has set. It is null where the system
  // lacks C.UTF-8, so users test it first.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return utf8;
}

std::string map_case(std::string_view text, bool upper);
}  // namespace

bool unicode_alnum(char32_t cp) {
  // Setting bit 0x20 folds capitals onto small letters, so one range covers both cases.
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  const locale_t utf8 = utf8_locale();
  // Without the locale, no character outside ASCII counts as a letter or digit.
  return utf8 && iswalnum_l(static_cast<wint_t>(cp), utf8);
}

namespace {

// Letter case by the C library's tables, ASCII by hand since it is most of
// what passes.
std::string map_case(std::string_view text, bool upper) {
  const locale_t utf8 = utf8_locale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (upper) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
      else out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    char32_t cp = next_code_point(text, i);
    // One code point maps to one code point, so "ß" cannot become "SS"; without the locale it
    // passes unchanged. The byte length may still change.
    if (utf8) cp = static_cast<char32_t>(upper ? towupper_l(static_cast<wint_t>(cp), utf8)
                                               : towlower_l(static_cast<wint_t>(cp), utf8));
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return map_case(text, false); }

std::string unicode_upper(std::string_view text) { return map_case(text, true); }

// Gives the size in bytes of one white space character at the start, or 0, which is what ends the
// loop in trim.
std::size_t leading_white_space(std::string_view s) {
  for (auto w : kWhiteSpace) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t trailing_white_space(std::string_view s) {
  for (auto w : kWhiteSpace) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

// Copies nothing: the result is a view into the caller's text.
std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_white_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_white_space(s)) s.remove_suffix(n);
  return s;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes from 0x80 up stay as they are, so UTF-8 sequences survive.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Appends the escape and returns how many bytes of s it covers, or returns 0 and appends nothing,
// leaving the byte at i to the caller. Needs i < s.size().
std::size_t append_unicode_line_break_escape(std::string& out, std::string_view s, std::size_t i) {
  if (s[i] == '\xC2' && i + 1 < s.size() && s[i + 1] == '\x85') {
    out += "\\u0085";
    return 2;
  }
  if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
    out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    return 3;
  }
  return 0;
}

std::string escape_unicode_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = append_unicode_line_break_escape(out, s, i)) {
      i += n;
    } else {
      // Copying byte by byte cannot cause a false match inside a character, because C2 and E2
      // occur only as lead bytes in UTF-8.
      out += s[i++];
    }
  }
  return out;
}

std::string shell_quote(std::string_view s) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:,@%=").find(c) != std::string_view::npos;
  };
  // An empty text must be quoted, or the shell would see no argument at all.
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped within single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view first_chars(std::string_view text, std::size_t count, bool* cut) {
  // A code point takes at least a byte: a text no longer than `count` bytes is whole.
  if (text.size() <= count) {
    if (cut) *cut = false;
    return text;
  }
  std::size_t i = 0;
  // A malformed sequence counts as one character. "héllo" cut to 2 stops at byte 3, "hé"; "éé" is
  // longer than 2 bytes but ends whole, with `cut` false.
  for (std::size_t k = 0; k < count && i < text.size(); ++k) next_code_point(text, i);
  if (cut) *cut = i < text.size();
  return text.substr(0, i);
}

std::string_view first_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out; while it continues a character, the cut moves back to
  // that character's lead. "aé" cut to 2 bytes gives "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string single_line_preview(std::string_view text, std::size_t limit) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  bool cut = false;
  auto head = first_chars(flat, limit, &cut);
  if (!cut) return flat;
  // The ellipsis comes on top of the limit, so a cut preview has limit + 1 characters.
  return std::string(head) + "\u2026";
}

std::string base64_encode(std::span<const unsigned char> bytes) { return encode(bytes, kStandard, true); }

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// `out` must have room for (size + 2) / 3 * 4 characters; no terminating zero is written.
std::size_t base64_encode_into(std::span<const unsigned char> bytes, char* out) {
  return encode_into(bytes, kStandard, true, out);
}

std::string base64url_encode(std::span<const unsigned char> bytes) {
  return encode(bytes, kUrlSafe, false);
}

namespace {

std::expected<std::string, std::string> decode_standard(std::string_view text, bool lenient) {
  // Built at compile time; characters outside the alphabet, '=' among them, hold -1.
  static constexpr auto kValue = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(kStandard[k])] = k;
    return t;
  }();
  // Declared out here because `text` may become a view of it for the rest of the function.
  std::string padded;
  // One character past a full group is no padding's doing.
  if (lenient && text.size() % 4 == 1) return std::unexpected("invalid length");
  // Lenient input may lack its padding: "TQ" is filled up to "TQ==" and then takes the common
  // path.
  if (lenient && text.size() % 4 != 0) {
    padded.assign(text);
    padded.append(4 - text.size() % 4, '=');
    text = padded;
  }
  if (text.size() % 4 != 0) return std::unexpected("invalid length");
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int d;
      // '=' counts only in the padding places of the last group. In "T=Q=" one pad is counted, so
      // the '=' at 1 goes to the table and is refused.
      if (c == '=' && last && k >= 4 - pad) {
        d = 0;
      } else {
        d = kValue[static_cast<unsigned char>(c)];
        if (d < 0) return std::unexpected("invalid character at " + std::to_string(i + k));
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Each '=' stands for one byte less in the last group.
    std::size_t keep = last ? 3 - pad : 3;
    // Padding bits must be zero, so each text decodes from one spelling.
    if (!lenient && last && pad > 0 && (v & ((1u << (8 * pad)) - 1)) != 0) {
      // "TR==" lands here: R is 17, whose low four bits are not zero. Lenient decoding drops them
      // and gives "M", as "TQ==" does.
      return std::unexpected("non-canonical padding");
    }
    for (std::size_t k = 0; k < keep; ++k) out += static_cast<char>((v >> (16 - 8 * k)) & 0xFF);
  }
  return out;
}

}  // namespace

// Drops the reason for a failure; base64_decode_checked keeps it.
std::optional<std::string> base64_decode(std::string_view text, bool lenient) {
  auto decoded = decode_standard(text, lenient);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::expected<std::string, std::string> base64_decode_checked(std::string_view text, bool lenient) {
  return decode_standard(text, lenient);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  static constexpr auto kValue = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(kUrlSafe[k])] = k;
    return t;
  }();
  // A single character over holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const int d = kValue[static_cast<unsigned char>(c)];
    // Padding is refused too, since '=' is not in this alphabet.
    if (d < 0) return std::nullopt;
    // Old bits fall off the top unharmed, as only the lowest `held` bits, at most 12, still
    // matter.
    bits = (bits << 6) | static_cast<std::uint32_t>(d);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  // What is left over must be zero, so each text decodes from one spelling.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

namespace {

void form_escape(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Read as unsigned because isalnum is undefined for negative values and the hex digits are
  // indexed by shifting.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string form_unescape(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // "%4a" gives 4 * 16 + 10 = 74, "J".
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      // A '%' without two hex digits after it stays as it is, so "100%" is kept.
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string form_encode(std::span<const std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // `out` is non-empty after the first field even if its name and value are empty, because '='
    // is always added.
    if (!out.empty()) out += '&';
    form_escape(out, name);
    out += '=';
    form_escape(out, value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    // Splitting comes before unescaping, so an escaped %26 or %3D stays part of its name or value.
    // Repeated names are all kept, in order.
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives a and "b=c", while "a" alone gets an empty value.
    const auto eq = pair.find('=');
    out.emplace_back(form_unescape(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_unescape(pair.substr(eq + 1)));
  }
  return out;
}

}  // namespace velmoran::text
