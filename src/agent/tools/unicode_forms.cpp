#include "agent/tools/unicode_forms.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <limits>

namespace velmoran::agent::tools {

namespace {

// One of the library's normalisers, looked up once; none when its data is missing.
template <const icu::Normalizer2* (*Get)(UErrorCode&)>
const icu::Normalizer2* form() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = Get(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

// Text the library cannot take (its data missing, or over 2 GiB) stays as it is.
std::string normalize(const icu::Normalizer2* normaliser, std::string_view text) {
  if (!normaliser || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return std::string(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  normaliser->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

std::string nfd(std::string_view text) { return normalize(form<&icu::Normalizer2::getNFDInstance>(), text); }
std::string nfkc(std::string_view text) { return normalize(form<&icu::Normalizer2::getNFKCInstance>(), text); }

bool nfkc_boundary_before(char32_t cp) {
  const auto* nfkc = form<&icu::Normalizer2::getNFKCInstance>();
  return cp < 0x80 || !nfkc || nfkc->hasBoundaryBefore(static_cast<UChar32>(cp));
}

}  // namespace velmoran::agent::tools
