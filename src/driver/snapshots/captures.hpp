#pragma once

// Screenshots kept for a short time under a capture id, so that a later call
// can act on a point read off that very image or ask for it again: only the
// session, driver run and target that produced it, only within its
// lifetime, and for actions only once. Also the desktop capture scale: the
// ratio between the full desktop frame and the smaller image an agent was
// shown, by which desktop-scope coordinates are mapped back.

#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "driver/contract/capture.hpp"
#include "driver/contract/capture_errors.hpp"

namespace quv::snapshots {

struct CaptureRegistryLimits {
  std::chrono::milliseconds ttl = std::chrono::seconds(60);
  std::size_t max_captures = 32;  // live captures, and expired ids remembered
  std::size_t max_bytes = 64u << 20;
  std::size_t max_decoded_bytes = 512u << 20;
  std::uint32_t max_width = 16384;
  std::uint32_t max_height = 16384;
};

// The primary display, or one window of one process.
struct CaptureTarget {
  bool desktop = true;
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  static CaptureTarget whole_desktop() { return {}; }
  static CaptureTarget window(std::uint32_t pid, std::uint64_t window_id) { return {false, pid, window_id}; }
  friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;
};

struct CaptureRecord {
  using Instant = std::chrono::steady_clock::time_point;
  CaptureTarget target;
  contract::CaptureBinding owner;
  Instant expires_at;
  std::shared_ptr<const std::string> png;
  std::array<unsigned char, 32> sha256{};  // of the PNG bytes, taken once at registration
  std::size_t byte_size = 0;
  std::uint32_t encoded_width = 0;
  std::uint32_t encoded_height = 0;
  std::uint32_t native_width = 0;
  std::uint32_t native_height = 0;
  // A PNG pixel (x, y) maps to X = a·x + (b·y + e), Y = c·x + (d·y + f).
  std::array<double, 6> transform{};
  boost::json::value metadata;
};

using contract::CaptureRegistryError;

enum class CaptureLookupError : std::uint8_t {
  unknown,
  expired,
  stale,
  other_target,
  point_outside,
  mapped_point,
  frame_changed,
};
std::string_view capture_reference_error_text(CaptureLookupError error);

struct RegisterCapture {
  CaptureTarget target;
  std::string png;
  std::uint32_t encoded_width = 0;
  std::uint32_t encoded_height = 0;
  std::uint32_t native_width = 0;
  std::uint32_t native_height = 0;
  double scale_x = 1;
  double scale_y = 1;
  boost::json::value metadata;
};

struct AdmittedPoint {
  double x = 0;
  double y = 0;
  CaptureTarget target;
  std::uint32_t native_width = 0;
  std::uint32_t native_height = 0;
};

class RetainedCaptureRegistry final : public contract::CaptureRegistry {
 public:
  using Instant = CaptureRecord::Instant;
  using Now = std::function<Instant()>;

  static std::expected<std::shared_ptr<RetainedCaptureRegistry>, CaptureRegistryError> create(
      CaptureRegistryLimits limits = {}, Now now = &std::chrono::steady_clock::now);

  [[nodiscard]] std::uint64_t runtime_id() const { return runtime_id_; }

  contract::CaptureBinding binding_for(std::string_view session_id) const override;
  // Ids of another registry are unknown here.
  std::optional<contract::CaptureLookupFailure> lookup_capture(const contract::CaptureId& id,
                                                               const contract::CaptureBinding& binding) const override;

  // The id's text, the owner the call's session. The PNG's header is read,
  // and the whole image decoded, before the lock is taken.
  std::expected<std::string, CaptureRegistryError> register_capture(std::optional<std::string_view> session,
                                                                    RegisterCapture capture);
  std::expected<CaptureRecord, CaptureLookupError> resolve_capture(const contract::CaptureId& id,
                                                                   const contract::CaptureBinding& owner) const;
  // Consumes the capture and maps the point, or leaves it live and says why not.
  std::expected<AdmittedPoint, CaptureLookupError> admit_capture_point(const contract::CaptureId& id,
                                                                       const contract::CaptureBinding& owner,
                                                                       const CaptureTarget& live_target,
                                                                       std::uint32_t live_width,
                                                                       std::uint32_t live_height, double x, double y);
  // The session-end hook: the captures of its current generation go, and
  // the generation moves on so nothing issued under it binds any more.
  void end_session(std::string_view session_id);

 private:
  RetainedCaptureRegistry(CaptureRegistryLimits limits, Now now, std::uint64_t runtime_id);
  void purge_expired(Instant now) const;
  void remove(const contract::CaptureId& id, bool remember_expired) const;
  std::expected<CaptureRecord, CaptureLookupError> resolve_locked(const contract::CaptureId& id,
                                                                  const contract::CaptureBinding& owner,
                                                                  Instant now) const;

  CaptureRegistryLimits limits_;
  Now now_;
  std::uint64_t runtime_id_ = 0;
  std::array<std::uint8_t, 16> id_key_{};
  mutable std::mutex generations_mutex_;
  mutable std::map<std::string, std::uint64_t, std::less<>> generations_;
  mutable std::mutex mutex_;
  mutable std::map<contract::CaptureId, CaptureRecord> captures_;
  mutable std::deque<contract::CaptureId> order_;    // live, oldest first
  mutable std::deque<contract::CaptureId> expired_ids_;  // oldest first
  mutable std::size_t total_bytes_ = 0;
  std::uint64_t next_sequence_ = 0;
};

// ---- the desktop capture scale, per session ----

// Rewrites x/from_x/to_x and y/from_y/to_y of a desktop-scope call that
// carries no `capture_id`, by the recorded scale of its session (by key).
void apply_desktop_capture_scale(boost::json::value& arguments, std::string_view session);
// After a get_desktop_state that did not fail: records the ratio of the full
// frame to the returned image, or forgets it for a full-size image.
void record_desktop_capture_scale(std::string_view session, const boost::json::value& output);
void clear_desktop_capture_scale(std::string_view session_id);

}  // namespace quv::snapshots
