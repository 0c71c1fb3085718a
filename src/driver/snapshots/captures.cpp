#include "driver/snapshots/captures.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "base/digest.hpp"
#include "base/ids.hpp"
#include "base/picture/picture.hpp"
#include "base/text.hpp"

namespace quv::snapshots {

using boost::json::value;
using contract::CaptureBinding;
using contract::CaptureId;

std::string_view capture_reference_error_text(CaptureLookupError error) {
  switch (error) {
    case CaptureLookupError::unknown: return "capture id is unknown";
    case CaptureLookupError::expired: return "capture has expired";
    case CaptureLookupError::stale: return "capture belongs to another runtime or session generation";
    case CaptureLookupError::other_target: return "capture belongs to another target";
    case CaptureLookupError::point_outside: return "screenshot point must be finite and within the encoded capture";
    case CaptureLookupError::mapped_point: return "mapped action point is not finite";
    case CaptureLookupError::frame_changed: return "capture native action frame no longer matches the live target";
  }
  return "capture id is unknown";
}

namespace {

std::atomic<std::uint64_t> runtime_counter{1};

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // 0 for a pixel format the registry does not keep (indexed colour, lower
  // depths).
  std::uint32_t bytes_per_pixel = 0;
};

// The IHDR of a PNG; none for anything that is not one. Grey, grey and
// alpha, RGB and RGBA at 8 or 16 bits per channel have a pixel size.
std::optional<PngHeader> read_png_header(std::string_view png) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (png.size() < 33 || !png.starts_with(kSignature) || png.substr(12, 4) != "IHDR") return std::nullopt;
  if (velmoran::picture::big_endian(png, 8) != 13) return std::nullopt;
  PngHeader h;
  h.width = velmoran::picture::big_endian(png, 16);
  h.height = velmoran::picture::big_endian(png, 20);
  if (h.width == 0 || h.height == 0) return std::nullopt;
  const auto depth = static_cast<std::uint8_t>(png[24]);
  const auto colour = static_cast<std::uint8_t>(png[25]);
  std::uint32_t channels = 0;
  switch (colour) {
    case 0: channels = 1; break;
    case 4: channels = 2; break;
    case 2: channels = 3; break;
    case 6: channels = 4; break;
    default: break;
  }
  if (depth == 8 || depth == 16) h.bytes_per_pixel = channels * depth / 8;
  return h;
}

bool finite_point(const std::array<double, 6>& t, double x, double y) {
  return std::isfinite(std::fma(t[0], x, std::fma(t[1], y, t[4]))) &&
         std::isfinite(std::fma(t[2], x, std::fma(t[3], y, t[5])));
}

}  // namespace

std::expected<std::shared_ptr<RetainedCaptureRegistry>, CaptureRegistryError> RetainedCaptureRegistry::create(
    CaptureRegistryLimits limits, Now now) {
  if (limits.ttl.count() <= 0 || limits.max_captures == 0 || limits.max_bytes == 0 || limits.max_decoded_bytes == 0 ||
      limits.max_width == 0 || limits.max_height == 0) {
    return std::unexpected(CaptureRegistryError::InvalidConfig);
  }
  std::uint64_t id = runtime_counter.load();
  do {
    if (id == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(CaptureRegistryError::IdExhausted);
  } while (!runtime_counter.compare_exchange_weak(id, id + 1));
  return std::shared_ptr<RetainedCaptureRegistry>(new RetainedCaptureRegistry(limits, std::move(now), id));
}

RetainedCaptureRegistry::RetainedCaptureRegistry(CaptureRegistryLimits limits, Now now, std::uint64_t runtime_id)
    : limits_(limits), now_(std::move(now)), runtime_id_(runtime_id) {
  velmoran::ids::unique_random_bytes(id_key_);
}

CaptureBinding RetainedCaptureRegistry::binding_for(std::string_view session_id) const {
  std::lock_guard lock(generations_mutex_);
  auto at = generations_.find(session_id);
  if (at == generations_.end()) at = generations_.emplace(std::string(session_id), 1).first;
  return {std::string(session_id), runtime_id_, at->second};
}

void RetainedCaptureRegistry::end_session(std::string_view session_id) {
  if (velmoran::text::is_blank(session_id)) return;  // no capture is ever kept for it
  const CaptureBinding ended = binding_for(session_id);
  {
    std::lock_guard lock(mutex_);
    std::vector<CaptureId> dropped;
    for (const auto& [id, record] : captures_) {
      if (record.owner == ended) dropped.push_back(id);
    }
    for (const auto& id : dropped) remove(id, false);
  }
  // A capture registered meanwhile under the old generation is left to it:
  // only the generation the drop was for moves on.
  std::lock_guard lock(generations_mutex_);
  auto at = generations_.find(session_id);
  if (at != generations_.end() && at->second == ended.generation &&
      at->second < std::numeric_limits<std::uint64_t>::max()) {
    ++at->second;
  }
}

void RetainedCaptureRegistry::remove(const CaptureId& id, bool remember_expired) const {
  auto at = captures_.find(id);
  if (at == captures_.end()) return;
  total_bytes_ -= std::min(total_bytes_, at->second.byte_size);
  captures_.erase(at);
  std::erase(order_, id);
  if (remember_expired) {
    expired_ids_.push_back(id);
    while (expired_ids_.size() > limits_.max_captures) expired_ids_.pop_front();
  }
}

void RetainedCaptureRegistry::purge_expired(Instant now) const {
  while (!order_.empty() && captures_.at(order_.front()).expires_at <= now) remove(order_.front(), true);
}

std::expected<std::string, CaptureRegistryError> RetainedCaptureRegistry::register_capture(
    std::optional<std::string_view> session, RegisterCapture capture) {
  using E = CaptureRegistryError;
  auto owner = contract::session_capture_binding(*this, session);
  if (!owner) return std::unexpected(E::InvalidBinding);
  if (capture.encoded_width == 0 || capture.encoded_height == 0) return std::unexpected(E::InvalidEncodedDimensions);
  if (capture.native_width == 0 || capture.native_height == 0) return std::unexpected(E::InvalidNativeActionDimensions);
  const double product = capture.scale_x * capture.scale_y;
  if (!std::isfinite(capture.scale_x) || !std::isfinite(capture.scale_y) || !std::isfinite(product) ||
      std::abs(product) <= std::numeric_limits<double>::epsilon()) {
    return std::unexpected(E::InvalidTransform);
  }
  if (velmoran::text::is_blank(owner->session_id) || owner->runtime_id == 0 || owner->generation == 0) {
    return std::unexpected(E::InvalidBinding);
  }
  const auto& t = capture.target;
  if (!t.desktop && (t.pid == 0 || t.window_id == 0)) return std::unexpected(E::InvalidTarget);
  if (capture.png.size() > limits_.max_bytes) return std::unexpected(E::CaptureTooLarge);
  const auto header = read_png_header(capture.png);
  if (!header) return std::unexpected(E::InvalidPng);
  if (header->width > limits_.max_width || header->height > limits_.max_height) return std::unexpected(E::PngDecodeLimitExceeded);
  if (header->bytes_per_pixel == 0) return std::unexpected(E::InvalidPng);
  if (header->width != capture.encoded_width || header->height != capture.encoded_height) {
    return std::unexpected(E::InvalidEncodedDimensions);
  }
  if (std::uint64_t{header->width} * header->height * header->bytes_per_pixel > limits_.max_decoded_bytes) {
    return std::unexpected(E::PngDecodeLimitExceeded);
  }
  const std::array<double, 6> transform{capture.scale_x, 0, 0, capture.scale_y, 0, 0};
  const double right = header->width - 1.0;
  const double bottom = header->height - 1.0;
  if (!finite_point(transform, 0, 0) || !finite_point(transform, right, 0) || !finite_point(transform, 0, bottom) ||
      !finite_point(transform, right, bottom)) {
    return std::unexpected(E::InvalidTransformExtent);
  }
  if (!velmoran::picture::decode_picture(capture.png, velmoran::picture::PictureFormat::png)) {
    return std::unexpected(E::InvalidPng);
  }
  const Instant now = now_();
  if (now > Instant::max() - limits_.ttl) return std::unexpected(E::ExpiryOverflow);

  CaptureRecord record;
  record.target = capture.target;
  record.owner = std::move(*owner);
  record.expires_at = now + limits_.ttl;
  record.byte_size = capture.png.size();
  record.sha256 = velmoran::digest::sha256(capture.png);
  record.png = std::make_shared<const std::string>(std::move(capture.png));
  record.encoded_width = capture.encoded_width;
  record.encoded_height = capture.encoded_height;
  record.native_width = capture.native_width;
  record.native_height = capture.native_height;
  record.transform = transform;
  record.metadata = std::move(capture.metadata);

  std::lock_guard lock(mutex_);
  purge_expired(now);
  if (next_sequence_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(E::IdExhausted);
  while (!order_.empty() &&
         (order_.size() >= limits_.max_captures || total_bytes_ + record.byte_size > limits_.max_bytes)) {
    remove(order_.front(), false);
  }
  const CaptureId id{id_key_, next_sequence_++};
  total_bytes_ += record.byte_size;
  captures_.emplace(id, std::move(record));
  order_.push_back(id);
  return contract::format_capture_id(id);
}

std::expected<CaptureRecord, CaptureLookupError> RetainedCaptureRegistry::resolve_locked(const CaptureId& id,
                                                                                        const CaptureBinding& owner,
                                                                                        Instant now) const {
  auto at = captures_.find(id);
  if (at == captures_.end()) {
    const bool expired = std::find(expired_ids_.begin(), expired_ids_.end(), id) != expired_ids_.end();
    return std::unexpected(expired ? CaptureLookupError::expired : CaptureLookupError::unknown);
  }
  if (at->second.expires_at <= now) {
    remove(id, true);
    return std::unexpected(CaptureLookupError::expired);
  }
  if (at->second.owner != owner) return std::unexpected(CaptureLookupError::stale);
  return at->second;
}

std::expected<CaptureRecord, CaptureLookupError> RetainedCaptureRegistry::resolve_capture(
    const CaptureId& id, const CaptureBinding& owner) const {
  const Instant now = now_();
  std::lock_guard lock(mutex_);
  return resolve_locked(id, owner, now);
}

std::optional<contract::CaptureLookupFailure> RetainedCaptureRegistry::lookup_capture(
    const CaptureId& id, const CaptureBinding& binding) const {
  auto found = resolve_capture(id, binding);
  if (found) return std::nullopt;
  switch (found.error()) {
    case CaptureLookupError::expired: return contract::CaptureLookupFailure::expired;
    case CaptureLookupError::stale: return contract::CaptureLookupFailure::generation_mismatch;
    default: return contract::CaptureLookupFailure::not_found;
  }
}

std::expected<AdmittedPoint, CaptureLookupError> RetainedCaptureRegistry::admit_capture_point(
    const CaptureId& id, const CaptureBinding& owner, const CaptureTarget& live_target, std::uint32_t live_width,
    std::uint32_t live_height, double x, double y) {
  const Instant now = now_();
  std::lock_guard lock(mutex_);
  auto record = resolve_locked(id, owner, now);
  if (!record) return std::unexpected(record.error());
  if (record->target != live_target) return std::unexpected(CaptureLookupError::other_target);
  if (record->native_width != live_width || record->native_height != live_height) {
    return std::unexpected(CaptureLookupError::frame_changed);
  }
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0 || x >= record->encoded_width ||
      y >= record->encoded_height) {
    return std::unexpected(CaptureLookupError::point_outside);
  }
  const auto& t = record->transform;
  const double mx = std::fma(t[0], x, std::fma(t[1], y, t[4]));
  const double my = std::fma(t[2], x, std::fma(t[3], y, t[5]));
  if (!std::isfinite(mx) || !std::isfinite(my)) return std::unexpected(CaptureLookupError::mapped_point);
  remove(id, false);
  return AdmittedPoint{mx, my, record->target, record->native_width, record->native_height};
}

// ---- the desktop capture scale ----

namespace {

struct Scale {
  double x = 1;
  double y = 1;
};

std::mutex scales_mutex;
std::map<std::string, Scale, std::less<>> scales;

const value* member(const value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

std::optional<double> number(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

bool is_text(const value* v, std::string_view text) { return v && v->is_string() && v->get_string() == text; }

}  // namespace

void apply_desktop_capture_scale(value& arguments, std::string_view session) {
  auto* o = arguments.if_object();
  if (!o) return;
  if (!is_text(o->if_contains("scope"), "desktop") && !is_text(o->if_contains("coordinate_frame"), "desktop")) return;
  if (o->contains("capture_id")) return;
  Scale scale;
  {
    std::lock_guard lock(scales_mutex);
    auto at = scales.find(session);
    if (at == scales.end()) return;
    scale = at->second;
  }
  auto rewrite = [&](std::string_view key, double factor) {
    auto* v = o->if_contains(key);
    if (!v) return;
    const auto n = number(v);
    if (!n) return;
    const double product = *n * factor;
    *v = std::isfinite(product) ? value(product) : value(nullptr);
  };
  for (const auto* key : {"x", "from_x", "to_x"}) rewrite(key, scale.x);
  for (const auto* key : {"y", "from_y", "to_y"}) rewrite(key, scale.y);
}

void record_desktop_capture_scale(std::string_view session, const value& output) {
  std::optional<Scale> scale;
  const auto width = number(member(output, "screenshot_width"));
  const auto original_width = number(member(output, "screenshot_original_width"));
  if (width && original_width && *width > 0 && *original_width > 0) {
    const auto height = number(member(output, "screenshot_height"));
    const auto original_height = number(member(output, "screenshot_original_height"));
    if (height && original_height && *height > 0 && *original_height > 0) {
      scale = Scale{*original_width / *width, *original_height / *height};
    }
  }
  // A NaN ratio counts as different from 1.
  const bool downscaled = scale && (!(scale->x == 1) || !(scale->y == 1));
  std::lock_guard lock(scales_mutex);
  if (downscaled) {
    scales.insert_or_assign(std::string(session), *scale);
  } else if (auto at = scales.find(session); at != scales.end()) {
    scales.erase(at);
  }
}

void clear_desktop_capture_scale(std::string_view session_id) {
  std::lock_guard lock(scales_mutex);
  if (auto at = scales.find(session_id); at != scales.end()) scales.erase(at);
}

}  // namespace quv::snapshots
