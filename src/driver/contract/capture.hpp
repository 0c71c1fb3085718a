#pragma once

// Capture ids, which name an earlier screenshot whose coordinates an action
// uses, and the registry that resolves them for the session that asks: its
// interface, and the check that records whether a click's `capture_id` names
// a capture its session may use.

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quv::contract {

using velmoran::Result;

// "capture_", 32 hexadecimal digits (the issuing registry's key), "_" and 16
// (the capture's sequence number): 57 characters.
struct CaptureId {
  std::array<std::uint8_t, 16> id_bytes{};
  std::uint64_t id_suffix = 0;
  friend auto operator<=>(const CaptureId&, const CaptureId&) = default;
};

inline constexpr std::string_view kCaptureIdInvalid = "capture id has an invalid format";

// Either case of hexadecimal digit is taken; anything else fails with
// kCaptureIdInvalid.
Result<CaptureId> parse_capture_id(std::string_view text);

// Lower-case digits, so that it parses back to the same id.
std::string format_capture_id(const CaptureId& id);

// Whose a capture is: the session that registered it, under which registry
// and which of the session's generations (a new one once the session ends).
struct CaptureBinding {
  std::string session_id;
  std::uint64_t runtime_id = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const CaptureBinding&, const CaptureBinding&) = default;
};

enum class CaptureLookupFailure : std::uint8_t {
  not_found,
  expired,
  generation_mismatch,  // another registry, another session or an ended generation
  target_mismatch,
};

class CaptureRegistry {
 public:
  virtual ~CaptureRegistry() = default;
  // The binding a call of this session looks captures up with.
  [[nodiscard]] virtual CaptureBinding binding_for(std::string_view session_id) const = 0;
  // Nothing when the capture is live and bound to `binding`.
  [[nodiscard]] virtual std::optional<CaptureLookupFailure> lookup_capture(
      const CaptureId& id, const CaptureBinding& binding) const = 0;
};

// The lookup binding of a call's session key, taken as given (not
// trimmed); fails when it is absent or blank.
Result<CaptureBinding> session_capture_binding(const CaptureRegistry& registry,
                                               std::optional<std::string_view> session);

// Why a click's `capture_id` does not bind, as the turn record keeps it.
enum class CaptureBindingCode : std::uint8_t {
  capture_id_invalid,
  capture_binding_failed,
  capture_not_found,
  capture_expired,
  capture_generation_mismatch,
  capture_target_mismatch,
};

std::string_view code_name(CaptureBindingCode code);

// Nothing when the call has no string `capture_id` (a wrong type is the
// typed reading's to refuse) or when it names a capture of the call's
// session; otherwise the one code that says why not. Never refuses a call.
std::optional<CaptureBindingCode> check_capture_binding(const CaptureRegistry& registry,
                                                        const boost::json::value& arguments,
                                                        std::optional<std::string_view> session);

}  // namespace quv::contract
