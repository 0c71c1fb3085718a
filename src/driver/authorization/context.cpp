#include "driver/authorization/context.hpp"

namespace quv::authorization {

namespace {

bool lapsed_at(const AuthorizationContext& c, Instant now) {
  if (c.ended->is_set()) return true;
  if (c.monotonic_deadline && now >= *c.monotonic_deadline) return true;
  if (!c.idles()) return false;
  if (c.idle_latch->is_set()) return true;
  if (c.last_activity->since(now) < *c.idle_lifetime) return false;
  c.idle_latch->set();
  return true;
}

bool expired_at(const CapabilityManifest& m, std::int64_t wall) {
  return m.expires_at && wall > 0 && *m.expires_at < static_cast<UnixMillis>(wall);
}

}  // namespace

bool context_lapsed_on_clocks(const AuthorizationContext& context) {
  return lapsed_at(context, context.clocks->monotonic());
}

std::optional<std::string> context_in_force_on_clocks(const AuthorizationContext& c) {
  if (c.untimed()) return "authorization context expired";  // its latch is set
  // One reading of each clock judges the whole call and is the stamp it
  // leaves (a manifest on clocks of its own is read by them).
  const Instant now = c.clocks->monotonic();
  if (lapsed_at(c, now)) return "authorization context expired";
  const CapabilityManifest* m = c.manifest.get();
  const std::int64_t wall = m ? m->clocks->wall() : 0;
  const Instant manifest_now = !m || m->clocks == c.clocks ? now : m->clocks->monotonic();
  auto manifest_idle = [&] {
    return m->idle_timeout_seconds &&
           (m->activity->idle_expired.is_set() ||
            m->activity->last_activity.since(manifest_now) > std::chrono::seconds(*m->idle_timeout_seconds));
  };
  if (m) {
    if (expired_at(*m, wall)) return "capability manifest expired";
    if (manifest_idle()) {
      m->activity->idle_expired.set();
      return "capability manifest idle timeout exceeded";
    }
  }
  if (c.ended->is_set()) return "authorization context has been revoked";
  if (c.idles()) {
    if (c.idle_latch->is_set() || !c.last_activity->refresh_within(now, *c.idle_lifetime)) {
      c.idle_latch->set();
      return "authorization context idle timeout exceeded";
    }
  }
  // The manifest's check again, by the same readings: only its idle state
  // can have changed since.
  if (m && m->idle_timeout_seconds) {
    if (m->activity->idle_expired.is_set() ||
        !m->activity->last_activity.refresh_within(manifest_now, std::chrono::seconds(*m->idle_timeout_seconds))) {
      m->activity->idle_expired.set();
      return "capability manifest idle timeout exceeded";
    }
  }
  return std::nullopt;
}

}  // namespace quv::authorization
