#include "driver/cursor/motion/planner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "driver/cursor/motion/dubins.hpp"

namespace quv::cursor::motion {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kStepMs = 1000.0 / 120.0;

struct TimedPoint {
  double ms = 0;
  Point p;
};

enum class Easing : std::uint8_t { smootherstep, cubic_in_out, sine_in_out };

double ease(Easing e, double x) {
  switch (e) {
    case Easing::smootherstep: return x * x * x * (x * (6 * x - 15) + 10);
    case Easing::cubic_in_out: return x < 0.5 ? 4 * x * x * x : 1 - std::pow(2 - 2 * x, 3) / 2;
    case Easing::sine_in_out: return 0.5 - 0.5 * std::cos(kPi * x);
  }
  return x;
}

struct DurationModel {
  enum class Kind : std::uint8_t { fixed, fitts, linear } kind = Kind::fixed;
  double a = 0, b = 0, min = 0, max = 0, scale = 1;  // fixed: a is the ms
};

DurationModel fitts_model(double a, double b, double min, double max, double scale) {
  return {DurationModel::Kind::fitts, a, b, min, max, scale};
}

double move_duration(const DurationModel& m, double distance, double width) {
  switch (m.kind) {
    case DurationModel::Kind::fixed: return m.a;
    case DurationModel::Kind::fitts:
      return std::clamp(m.a + m.b * std::log2(distance / std::max(width, 4.0) + 1), m.min, m.max) * m.scale;
    case DurationModel::Kind::linear: return std::clamp(m.a + m.b * distance, m.min, m.max);
  }
  return 0;
}

struct SpeedProfile {
  enum class Kind : std::uint8_t { plain, overshoot, spring_settle } kind = Kind::plain;
  double amplitude = 0, amplitude_px = 0, peak = 0;
  double frequency = 0, damping = 0, settle_start = 0, main_fraction = 1;
};

struct StyleParams {
  bool cubic = true;
  double start_handle = 0.3, end_handle = 0.3, bend = 0, asymmetry = 0;
  SpeedProfile profile;
  DurationModel duration;
  Easing easing = Easing::smootherstep;
};

// Horizontal moves in either direction bend upwards on screen.
double bend_sign(Point from, Point to) {
  const double d = std::hypot(to.x - from.x, to.y - from.y);
  return (to.x - from.x) / (d == 0 ? 1 : d) >= 0 ? -1.0 : 1.0;
}

std::vector<TimedPoint> sample_style_path(const StyleParams& sp, const PlanRequest& req, double width) {
  const double sigma = bend_sign(req.from, req.to);
  const ArcLengthPath path = sp.cubic ? cubic_path(req.from, req.to, sp.start_handle, sp.end_handle,
                                                   sigma * sp.bend, sp.asymmetry)
                                      : quadratic_path(req.from, req.to, sigma * sp.bend);
  const double dist = std::hypot(req.to.x - req.from.x, req.to.y - req.from.y);
  const double duration = move_duration(sp.duration, dist, width);
  const int n = std::max(static_cast<int>(std::ceil(duration / kStepMs)), 2);
  const auto& pr = sp.profile;
  std::vector<TimedPoint> out;
  out.reserve(n + 1 + 32);
  for (int i = 0; i <= n; ++i) {
    const double x = static_cast<double>(i) / n;
    double progress = 0;
    switch (pr.kind) {
      case SpeedProfile::Kind::plain: progress = ease(sp.easing, x); break;
      case SpeedProfile::Kind::overshoot: {
        const double c = std::min(pr.amplitude, pr.amplitude_px / std::max(dist, 1.0));
        const double f = std::max(10 * pr.peak, 1.5), g = std::max(10 * (1 - pr.peak), 1.5);
        const double h = std::pow(f / (f + g), f) * std::pow(g / (f + g), g);
        progress = ease(sp.easing, x) + c * std::pow(x, f) * std::pow(1 - x, g) / h;
        break;
      }
      case SpeedProfile::Kind::spring_settle: {
        const double a = std::min(pr.amplitude, pr.amplitude_px / std::max(dist, 1.0));
        const double base = ease(sp.easing, std::min(x / pr.main_fraction, 1.0));
        if (x <= pr.settle_start) {
          progress = base;
        } else {
          const double f = (x - pr.settle_start) / (1 - pr.settle_start);
          const double g = std::min(f / 0.18, 1.0);
          const double w = g * g * g * (g * (6 * g - 15) + 10) * a;
          progress = base + std::sin(2 * kPi * pr.frequency * f) * std::exp(-pr.damping * f) * w * (1 - f) * (1 - f) /
                                std::max(0.77 * std::exp(-pr.damping * 0.12), 1e-6);
        }
        break;
      }
    }
    out.push_back({x * duration, point_at(path, progress)});
  }
  out.front().p = req.from;
  out.back().p = req.to;
  return out;
}

std::vector<TimedPoint> plan_magnetic(const PlanRequest& req, std::optional<double>& capture_ms) {
  const ArcLengthPath path = quadratic_path(req.from, req.to, bend_sign(req.from, req.to) * 0.04);
  const double total = path.length;
  std::vector<TimedPoint> out{{0, req.from}};
  if (total <= 0) {
    capture_ms = 0;
    return out;
  }
  const double radius = std::min(0.5 * total, 40.0);
  double travelled = 0, v = 0, tau = 0;
  while (true) {
    const double rem = total - travelled;
    if (rem > radius) {
      v = std::min((rem - radius) * 5.5 + 300, std::min(v + 7000.0 / 120, 1500.0));
    } else {
      if (!capture_ms) capture_ms = tau * 1000;
      v += (radius / std::max(rem, 6.0)) * 11700 / 120;
    }
    travelled = std::min(travelled + v / 120, total);
    tau += 1.0 / 120;
    out.push_back({tau * 1000, point_at(path, travelled / total)});
    if (travelled >= total || tau >= 4) break;
  }
  if (!capture_ms) capture_ms = out.back().ms;
  out.front().p = req.from;
  out.back().p = req.to;
  return out;
}

// One draw source per move: Mulberry32 seeded by FNV-1a over the seed's UTF-16 units.
class MoveRandom {
 public:
  explicit MoveRandom(const std::string& seed) {
    std::uint32_t h = 0x811c9dc5u;
    auto mix = [&h](std::uint32_t unit) { h = (h ^ unit) * 16777619u; };
    for (std::size_t i = 0; i < seed.size();) {
      const auto c = static_cast<unsigned char>(seed[i]);
      std::uint32_t cp = c;
      std::size_t len = 1;
      if (c >= 0xF0) len = 4, cp = c & 0x07;
      else if (c >= 0xE0) len = 3, cp = c & 0x0F;
      else if (c >= 0xC0) len = 2, cp = c & 0x1F;
      if (i + len > seed.size()) len = 1, cp = 0xFFFD;
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(seed[i + k]) & 0x3F);
      i += len;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        mix(0xD800 + (cp >> 10));
        mix(0xDC00 + (cp & 0x3FF));
      } else {
        mix(cp);
      }
    }
    state_ = h == 0 ? 1 : h;
  }
  double next() {
    state_ += 0x6d2b79f5u;
    std::uint32_t t = state_;
    t = (t ^ (t >> 15)) * (t | 1u);
    t ^= t + (t ^ (t >> 7)) * (t | 61u);
    return static_cast<double>(t ^ (t >> 14)) / 4294967296.0;
  }

 private:
  std::uint32_t state_ = 1;
};

std::vector<TimedPoint> plan_adaptive(const PlanSettings&, const PlanRequest& req, double width) {
  const double dist = std::hypot(req.to.x - req.from.x, req.to.y - req.from.y);
  if (width < 16) {
    const ArcLengthPath path = quadratic_path(req.from, req.to, bend_sign(req.from, req.to) * 0.03);
    const double duration = 1.2 * move_duration(fitts_model(50, 150, 180, 1400, 1), dist, width);
    std::vector<double> table(601, 0.0);
    for (int i = 1; i <= 600; ++i) {
      const double s = (i - 0.5) / 600;
      double v = 0;
      if (s < 0.4) v = std::sin(kPi * s / 0.8) + 0.04;
      else if (s < 0.85) v = 1 - 0.65 * (0.5 - 0.5 * std::cos(kPi * (s - 0.4) / 0.45));
      else v = 0.35 * std::sqrt(std::max((1 - s) / 0.15, 0.0)) + 0.02;
      table[i] = table[i - 1] + 1 / std::max(v, 0.001);
    }
    const int n = std::max(static_cast<int>(std::ceil(duration / kStepMs)), 2);
    std::vector<TimedPoint> out;
    out.reserve(n + 1 + 32);
    for (int i = 0; i <= n; ++i) {
      const double c = static_cast<double>(i) / n;
      const double target = table[600] * c;
      std::size_t k = 0;
      if (target > 0) {
        std::size_t lo = 0, hi = 600;  // table[lo] < target <= table[hi]
        while (hi - lo > 1) {
          const std::size_t mid = (lo + hi) / 2;
          if (table[mid] < target) lo = mid;
          else hi = mid;
        }
        k = lo;
      }
      const double frac = (k + (target - table[k]) / std::max(table[k + 1] - table[k], 1e-9)) / 600;
      out.push_back({c * duration, point_at(path, frac)});
    }
    out.front().p = req.from;
    out.back().p = req.to;
    return out;
  }
  StyleParams sp;
  if (dist > 900) {
    MoveRandom random(req.seed);
    sp = {.cubic = true, .start_handle = 0.3, .end_handle = 0.3, .bend = 0.25 + random.next() * (0.35 - 0.25),
          .asymmetry = 0.2, .profile = {}, .duration = {DurationModel::Kind::linear, 350, 0.35, 450, 1100, 1},
          .easing = Easing::cubic_in_out};
  } else {
    sp = {.cubic = false, .bend = 0.02, .duration = fitts_model(50, 150, 180, 1400, 1)};
  }
  return sample_style_path(sp, req, width);
}

StyleParams named_style(const PlanSettings& s) {
  StyleParams sp;
  sp.start_handle = s.start_handle;
  sp.end_handle = s.end_handle;
  double factor = 0.16, base_asym = 0.15, scale = 1.1;
  sp.easing = Easing::smootherstep;
  switch (s.style) {
    case MotionStyle::spring_settle:
      factor = 0.12, base_asym = 0, scale = 1.35;
      sp.profile = {.kind = SpeedProfile::Kind::spring_settle, .amplitude = 0.05, .amplitude_px = 6,
                    .frequency = 1.3, .damping = 2.6, .settle_start = 0.55, .main_fraction = 0.68};
      break;
    case MotionStyle::comet_swoop:
      factor = 0.24, base_asym = 0.2, scale = 1.15;
      sp.easing = Easing::cubic_in_out;
      break;
    default:
      sp.profile = {.kind = SpeedProfile::Kind::overshoot, .amplitude = 0.018, .amplitude_px = 8, .peak = 0.82};
      break;
  }
  sp.bend = s.arc_size * 4 * factor;
  sp.asymmetry = std::clamp(s.arc_flow + base_asym, -1.0, 1.0);
  sp.duration = fitts_model(150, 120, 300, 1000, scale);
  return sp;
}

void correct_timing(std::vector<TimedPoint>& points, std::optional<double>& capture_ms, MotionTiming timing,
                    double fixed_ms, const PlanRequest& req, double width) {
  const double w = points.back().ms;
  const double d_end = std::hypot(points.back().p.x - req.from.x, points.back().p.y - req.from.y);
  std::optional<double> target;
  switch (timing) {
    case MotionTiming::native: break;
    case MotionTiming::fitts: target = fitts_ms(d_end, width); break;
    case MotionTiming::fixed: target = fixed_ms; break;
    case MotionTiming::relaxed:
    case MotionTiming::steady:
    case MotionTiming::calm:
      if (w < timing_floor_ms(timing)) target = timing_floor_ms(timing);
      break;
    case MotionTiming::deliberate:
      target = std::clamp(400 + 120 * std::log2(d_end / width + 1), 450.0, 1300.0);
      break;
  }
  if (!target || !(w > 0) || points.size() < 3) return;
  const double k = *target / w;
  for (auto& p : points) p.ms *= k;
  if (capture_ms) *capture_ms *= k;
}

Trajectory finish_trajectory(std::vector<TimedPoint> points, std::optional<double> capture_ms, const PlanRequest& req,
                             Rect box, bool given, ResolvedEffects effects, MotionStyle style, bool tilt) {
  if (points.empty()) points.push_back({0, req.to});
  Trajectory tr;
  tr.samples.reserve(points.size() + 32);
  double b = normalize_angle(req.start_heading - req.end_heading);
  const std::size_t last = points.size() - 1;
  for (std::size_t j = 0; j <= last; ++j) {
    const std::size_t prev = j >= 2 ? j - 2 : 0, next = std::min(j + 2, last);
    const double dt = std::max((points[next].ms - points[prev].ms) / 1000, 0.001);
    const double vx = (points[next].p.x - points[prev].p.x) / dt, vy = (points[next].p.y - points[prev].p.y) / dt;
    double aim = 0;
    if (tilt) {
      const double k = std::clamp((std::hypot(vx, vy) - 40) / 260, 0.0, 1.0);
      aim = k * normalize_angle(std::atan2(vy, vx) + 3 * kPi / 4);
    }
    const double weight = j == 0 ? 0 : 1 - std::exp(-22 * (points[j].ms - points[j - 1].ms) / 1000);
    b += weight * normalize_angle(aim - b);
    tr.samples.push_back({points[j].ms / 1000, points[j].p.x, points[j].p.y, req.end_heading + b});
  }
  for (int added = 0; std::abs(b) >= 0.002 && added < 36; ++added) {
    b *= std::exp(-22.0 / 120);
    const auto& back = tr.samples.back();
    tr.samples.push_back({back.t + 1.0 / 120, back.x, back.y, req.end_heading + b});
  }
  tr.samples.back().heading = req.end_heading;
  tr.arrival_time = tr.samples.back().t;
  for (const auto& s : tr.samples) {
    if (std::hypot(s.x - req.to.x, s.y - req.to.y) <= 1) {
      tr.arrival_time = s.t;
      break;
    }
  }
  if (capture_ms) tr.capture_time = *capture_ms / 1000;
  tr.target_box = box;
  tr.target_given = given;
  tr.effects = effects;
  tr.style = style;
  return tr;
}

Trajectory plan_instant(const PlanSettings& settings, const PlanRequest& req, Rect box, bool given) {
  const ArcLengthPath path = line_path(req.from, req.to);
  std::vector<TimedPoint> points;
  for (int i = 0; i <= 14; ++i) {
    const double u = i / 15.0;
    points.push_back({120 * u, point_at(path, ease(Easing::smootherstep, u))});
  }
  points.push_back({120, point_at(path, 1)});
  points.front().p = req.from;
  points.back().p = req.to;
  return finish_trajectory(std::move(points), std::nullopt, req, box, given, {}, settings.style, false);
}

}  // namespace

double normalize_angle(double a) {
  a = std::fmod(a, 2 * kPi);
  if (a > kPi) a -= 2 * kPi;
  else if (a < -kPi) a += 2 * kPi;
  return a;
}

Rect target_box(const PlanRequest& req, bool* given) {
  const auto& t = req.target;
  const bool usable = t && t->width > 0 && t->height > 0 && std::isfinite(t->x) && std::isfinite(t->y) &&
                      std::isfinite(t->width) && std::isfinite(t->height);
  if (given) *given = usable;
  return usable ? *t : Rect{req.to.x - 12, req.to.y - 12, 24, 24};
}

double timing_width(const Rect& box) {
  const double m = std::min(box.width, box.height);
  return std::max(std::isnan(m) ? box.width : m, 4.0);
}

double timing_floor_ms(MotionTiming t) {
  switch (t) {
    case MotionTiming::relaxed: return 450;
    case MotionTiming::steady: return 600;
    case MotionTiming::calm: return 750;
    default: return 0;
  }
}

double fixed_duration_ms(const PlanSettings& s) { return s.glide_duration_ms > 0 ? s.glide_duration_ms : 1430; }

double fitts_ms(double distance, double width) {
  return std::clamp(150 + 120 * std::log2(distance / width + 1), 300.0, 1000.0);
}

Trajectory plan_trajectory(const PlanSettings& settings, const PlanRequest& req) {
  bool given = false;
  const Rect box = target_box(req, &given);
  const double width = timing_width(box);
  MotionTiming timing = settings.timing;
  if (settings.glide_duration_ms > 0 && (timing == MotionTiming::native || timing == MotionTiming::steady)) {
    timing = MotionTiming::fixed;
  }
  const double fixed_ms = fixed_duration_ms(settings);
  if (req.instant) return plan_instant(settings, req, box, given);
  if (settings.style == MotionStyle::classic) return plan_classic(settings, req, timing);

  std::optional<double> capture_ms;
  std::vector<TimedPoint> points;
  switch (settings.style) {
    case MotionStyle::magnetic: points = plan_magnetic(req, capture_ms); break;
    case MotionStyle::adaptive: points = plan_adaptive(settings, req, width); break;
    default: {
      StyleParams sp = named_style(settings);
      if (const double floor = timing_floor_ms(timing); floor > 0) {
        const double dist = std::hypot(req.to.x - req.from.x, req.to.y - req.from.y);
        sp.duration = {DurationModel::Kind::fixed, std::max(move_duration(sp.duration, dist, width), floor)};
        sp.easing = Easing::sine_in_out;
      }
      points = sample_style_path(sp, req, width);
      break;
    }
  }
  correct_timing(points, capture_ms, timing, fixed_ms, req, width);
  return finish_trajectory(std::move(points), capture_ms, req, box, given,
                           resolve_effects(settings.effects, settings.style), settings.style,
                           settings.style != MotionStyle::magnetic);
}

}  // namespace quv::cursor::motion
