/*
 * Maps case by converting UTF-8 to UTF-16, running an ICU mapping over it and converting back; the
 * lower and upper functions differ only in the mappings they hand to the shared helper. Character
 * classes are asked of ICU directly.
 */
#include "base/unicode/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "base/text.hpp"

namespace velmoran::text {

namespace {

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);
using SimpleMap = std::string (*)(std::string_view);

// ICU's full mapping in the root locale; the C library's simple one should
// ICU refuse the text.
std::string full_case(std::string_view text, CaseMap map, SimpleMap simple) {
  // Repaired first, because ICU's conversion rejects ill-formed UTF-8; the simple fallback then
  // gets the repaired text too.
  const std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, valid.data(), static_cast<int32_t>(valid.size()), &status);
  // Measuring with no buffer reports an overflow for non-empty text, which is the expected answer
  // here and not a failure.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return simple(valid);
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  // ICU calls return at once when the status already holds a failure, so it is cleared before each
  // call.
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), units, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return simple(valid);
  // One UTF-16 unit maps to at most three, as U+0390 does in upper case.
  std::u16string mapped(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t n = map(mapped.data(), static_cast<int32_t>(mapped.size()), wide.data(), units, "", &status);
  if (U_FAILURE(status)) return simple(valid);
  mapped.resize(static_cast<std::size_t>(n));
  // A UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two units.
  std::string out(mapped.size() * 3 + 1, '\0');
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, mapped.data(), n, &status);
  if (U_FAILURE(status)) return simple(valid);
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

}  // namespace

std::string unicode_full_lower(std::string_view text) { return full_case(text, &u_strToLower, &unicode_lower); }

std::string unicode_full_upper(std::string_view text) { return full_case(text, &u_strToUpper, &unicode_upper); }

bool unicode_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace velmoran::text
