#include "driver/contract/capture_errors.hpp"

#include <cstddef>

namespace quv::contract {

namespace {

struct Words {
  std::string_view name;
  std::string_view text;
};
constexpr Words kCaptureRegistryErrors[] = {
    {"InvalidConfig", "capture registry limits and ttl must be non-zero"},
    {"InvalidBinding", "capture binding is invalid"},
    {"InvalidTarget", "capture target is invalid"},
    {"InvalidEncodedDimensions", "encoded screenshot dimensions are invalid or do not match the PNG"},
    {"InvalidNativeActionDimensions", "native action dimensions are invalid"},
    {"InvalidTransform", "screenshot-to-action transform is invalid"},
    {"InvalidTransformExtent", "screenshot-to-action transform is not finite across the encoded image extent"},
    {"InvalidPng", "capture bytes are not a valid PNG"},
    {"PngDecodeLimitExceeded", "PNG dimensions or decoded allocation exceed registry limits"},
    {"CaptureTooLarge", "capture exceeds the registry byte limit"},
    {"IdExhausted", "capture id space is exhausted"},
    {"ExpiryOverflow", "capture expiry cannot be represented"},
};

}  // namespace

std::string_view capture_registry_error_text(CaptureRegistryError error) {
  return kCaptureRegistryErrors[static_cast<std::size_t>(error)].text;
}

std::string_view capture_registry_error_name(CaptureRegistryError error) {
  return kCaptureRegistryErrors[static_cast<std::size_t>(error)].name;
}

}  // namespace quv::contract
