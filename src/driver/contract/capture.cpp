#include "driver/contract/capture.hpp"

#include "base/digest.hpp"
#include "driver/contract/conventions.hpp"

namespace quv::contract {

namespace {

constexpr std::string_view kPrefix = "capture_";
constexpr std::size_t kKeyDigits = 32;
constexpr std::size_t kSuffixDigits = 16;
constexpr std::size_t kIdLength = kPrefix.size() + kKeyDigits + 1 + kSuffixDigits;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<CaptureId> parse_capture_id(std::string_view text) {
  auto invalid = [] { return velmoran::fail(std::string(kCaptureIdInvalid)); };
  if (text.size() != kIdLength || !text.starts_with(kPrefix) ||
      text[kPrefix.size() + kKeyDigits] != '_') {
    return invalid();
  }
  CaptureId id;
  std::string_view key = text.substr(kPrefix.size(), kKeyDigits);
  for (std::size_t k = 0; k < id.id_bytes.size(); ++k) {
    int high = hex_value(key[2 * k]);
    int low = hex_value(key[2 * k + 1]);
    if (high < 0 || low < 0) return invalid();
    id.id_bytes[k] = static_cast<std::uint8_t>(high * 16 + low);
  }
  for (char c : text.substr(kIdLength - kSuffixDigits)) {
    int digit = hex_value(c);
    if (digit < 0) return invalid();
    id.id_suffix = id.id_suffix * 16 + static_cast<std::uint64_t>(digit);
  }
  return id;
}

std::string format_capture_id(const CaptureId& id) {
  std::string out(kPrefix);
  out += velmoran::digest::hex(id.id_bytes.data(), id.id_bytes.size());
  out += '_';
  std::array<unsigned char, 8> suffix{};
  for (std::size_t k = 0; k < suffix.size(); ++k) suffix[k] = static_cast<unsigned char>(id.id_suffix >> (56 - 8 * k));
  out += velmoran::digest::hex(suffix.data(), suffix.size());
  return out;
}

Result<CaptureBinding> session_capture_binding(const CaptureRegistry& registry,
                                               std::optional<std::string_view> session) {
  if (!session || is_blank(*session)) return velmoran::fail("the call carries no session to bind its capture to");
  return registry.binding_for(*session);
}

std::string_view code_name(CaptureBindingCode code) {
  switch (code) {
    case CaptureBindingCode::capture_id_invalid: return "capture_id_invalid";
    case CaptureBindingCode::capture_binding_failed: return "capture_binding_failed";
    case CaptureBindingCode::capture_not_found: return "capture_not_found";
    case CaptureBindingCode::capture_expired: return "capture_expired";
    case CaptureBindingCode::capture_generation_mismatch: return "capture_generation_mismatch";
    case CaptureBindingCode::capture_target_mismatch: return "capture_target_mismatch";
  }
  return "capture_binding_failed";
}

std::optional<CaptureBindingCode> check_capture_binding(const CaptureRegistry& registry,
                                                        const boost::json::value& arguments,
                                                        std::optional<std::string_view> session) {
  const auto* o = arguments.if_object();
  const auto* text = o ? o->if_contains("capture_id") : nullptr;
  if (!text || !text->is_string()) return std::nullopt;
  auto id = parse_capture_id(text->get_string());
  if (!id) return CaptureBindingCode::capture_id_invalid;
  auto binding = session_capture_binding(registry, session);
  if (!binding) return CaptureBindingCode::capture_binding_failed;
  auto failure = registry.lookup_capture(*id, *binding);
  if (!failure) return std::nullopt;
  switch (*failure) {
    case CaptureLookupFailure::not_found: return CaptureBindingCode::capture_not_found;
    case CaptureLookupFailure::expired: return CaptureBindingCode::capture_expired;
    case CaptureLookupFailure::generation_mismatch:
      return CaptureBindingCode::capture_generation_mismatch;
    case CaptureLookupFailure::target_mismatch: return CaptureBindingCode::capture_target_mismatch;
  }
  return CaptureBindingCode::capture_not_found;
}

}  // namespace quv::contract
