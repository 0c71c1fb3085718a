#pragma once

// Every refusal of the capture registry, beside the binding check of
// driver/contract/capture.hpp: the value is the whole story (no capture,
// size or limit is named), displayed as its message.

#include <cstdint>
#include <string_view>

namespace quv::contract {

enum class CaptureRegistryError : std::uint8_t {
  InvalidConfig,
  InvalidBinding,
  InvalidTarget,
  InvalidEncodedDimensions,
  InvalidNativeActionDimensions,
  InvalidTransform,
  InvalidTransformExtent,
  InvalidPng,
  PngDecodeLimitExceeded,
  CaptureTooLarge,
  IdExhausted,
  ExpiryOverflow,
};

// The message, e.g. "capture binding is invalid".
std::string_view capture_registry_error_text(CaptureRegistryError error);
// The enumerator's name, e.g. "InvalidBinding".
std::string_view capture_registry_error_name(CaptureRegistryError error);

}  // namespace quv::contract
