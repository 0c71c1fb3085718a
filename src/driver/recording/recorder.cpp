#include "driver/recording/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "base/picture/picture.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/engine/arguments.hpp"

namespace quv::recording {

namespace {

namespace stdfs = std::filesystem;
using boost::json::object;
using boost::json::value;
using engine::member;
using Clock = std::chrono::steady_clock;

std::int64_t now_ms() { return std::max<std::int64_t>(0, velmoran::time::wall_ms()); }

stdfs::path resolve_output_dir(const std::string& text) {
  const char* home = std::getenv("HOME");
  if (text.size() > 1 && text.starts_with("~/") && home && velmoran::text::is_valid_utf8(home)) {
    return stdfs::path(home) / text.substr(2);
  }
  return stdfs::path(text);
}

// The "video" member of session.json.
struct VideoState {
  enum class Kind : std::uint8_t { absent, running, finalized } kind = Kind::absent;
  std::optional<std::string> error;
  std::optional<FinalizedVideo> video;
};

object build_video_status(const VideoState& state) {
  switch (state.kind) {
    case VideoState::Kind::running: return object{{"path", "recording.mp4"}, {"present", true}};
    case VideoState::Kind::finalized:
      // The folder's bytes may not be UTF-8; the record must stay valid JSON.
      return object{{"absolute_path", velmoran::text::lossy_utf8(state.video->path.string())},
                    {"duration_ms", state.video->duration_ms},
                    {"finalized", true},
                    {"path", "recording.mp4"},
                    {"present", true}};
    case VideoState::Kind::absent: break;
  }
  object o{{"present", false}};
  if (state.error) o["error"] = *state.error;
  return o;
}

value build_session_json(std::int64_t started_ms, const VideoState& video, bool cursor_present, std::uint64_t samples) {
  return object{{"cursor", object{{"present", cursor_present}, {"sample_count", samples}}},
                {"schema_version", 1},
                {"started_at_monotonic_ms", started_ms},
                {"started_at_unix_ms", started_ms},
                {"video", build_video_status(video)}};
}

std::optional<std::int64_t> pid_of(const value& arguments) {
  const value* v = member(arguments, "pid");
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> window_of(const value& arguments) {
  const value* v = member(arguments, "window_id");
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<double> number_of(const value& arguments, std::string_view key) {
  const value* v = member(arguments, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

value without_metadata(const value& arguments) {
  const auto* o = arguments.if_object();
  if (!o) return arguments;
  object copy;
  for (const auto& m : *o) {
    if (!m.key().starts_with("_")) copy[m.key()] = m.value();
  }
  return copy;
}

}  // namespace

struct Recorder::ActiveRecording {
  stdfs::path output_dir;
  std::optional<std::string> owner;
  std::unique_ptr<desktop::CursorSampler> sampler;
  RedactValues redact;
  std::int64_t started_ms = 0;
  std::unique_ptr<VideoRecording> video;
  std::uint32_t next_turn = 1;
};

struct TurnContext {
  std::optional<std::uint64_t> window;
  std::optional<std::int64_t> pid;
  std::optional<std::pair<double, double>> predicted_point;
  bool point_resolved = false;  // the element's centre, not a point the call named
  std::optional<std::uint64_t> walk_ms;
  PhaseCapture before;
  stdfs::path folder;
  std::string tool;
  value arguments;
  RedactValues redact;
  std::uint64_t generation = 0;
  std::int64_t call_started_ms = 0;
  std::int64_t recording_started_ms = 0;
  std::optional<std::string> predicted_refusal;
  std::shared_ptr<ClickCaptureSlot> click_slot;
  bool capture_allowed = true;
};

object recording_state_object(const RecordingSnapshot& s) {
  const auto text = [](const std::optional<std::string>& t) { return t ? value(*t) : value(nullptr); };
  return object{{"enabled", s.recording},          {"last_error", text(s.last_error)},
                {"last_video_path", text(s.last_video_path)}, {"next_turn", s.next_turn},
                {"output_dir", text(s.output_dir)}, {"owner", text(s.owner)},
                {"recording", s.recording},        {"video_active", s.video_active}};
}

void ClickCaptureSlot::record_action_screenshot(const RecorderPlatform& platform, std::uint64_t window,
                                                std::uint64_t pid, std::int32_t x, std::int32_t y) {
  if (window != window_ || pid != pid_ || !platform.capture_window) return;
  std::lock_guard lock(mutex_);
  if (kept_.image || kept_.failure) return;
  auto shot = platform.capture_window(window);
  if (!shot || shot->covered || !shot->origin_known) {
    kept_.failure = "capture_failed";
    return;
  }
  const std::int64_t dx = std::int64_t{x} - shot->left;
  const std::int64_t dy = std::int64_t{y} - shot->top;
  if (dx < 0 || dy < 0 || dx >= shot->width || dy >= shot->height) {
    kept_.failure = "capture_failed";
    return;
  }
  const auto px = static_cast<double>(dx);
  const auto py = static_cast<double>(dy);
  if (!velmoran::picture::png_contains_point(shot->png, px, py)) {
    kept_.failure = "invalid_capture";
    return;
  }
  kept_.image = std::move(shot->png);
  kept_.point = {px, py};
}

ClickCaptureSlot::Taken ClickCaptureSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(kept_, Taken{});
}

Recorder::Recorder(RecorderPlatform platform) : platform_(std::move(platform)) {
  if (!platform_.state) platform_.state = std::make_shared<StateCapture>(StateCaptureHooks{});
}

Recorder::~Recorder() {
  std::lock_guard lock(mutex_);
  finalize_recording();
}

std::optional<std::string> Recorder::active_directory() const {
  std::lock_guard lock(directory_mutex_);
  return directory_;
}

Result<RecordingSnapshot> Recorder::begin_recording(const StartRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (request.owner && platform_.session_ended && platform_.session_ended(*request.owner)) {
      return velmoran::fail(fmt::format(
          "Failed to start recording: session {} has ended; refusing to start a recording owned by a dead session",
          *request.owner));
    }
    const stdfs::path dir = resolve_output_dir(request.output_dir);
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return velmoran::fail("Failed to start recording: " + ec.message());
    finalize_recording();
    const auto start = Clock::now();

    std::optional<std::string> video_error;
    std::unique_ptr<VideoRecording> video;
    if (request.record_video) {
      auto started = platform_.video ? platform_.video(dir / "recording.mp4")
                                     : velmoran::fail("no video backend registered for this platform");
      if (started) {
        video = std::move(*started);
      } else {
        video_error = started.error().message;
        velmoran::log::warn("recording",
                            "Video capture failed to start; per-turn recording will continue without video: " +
                                *video_error);
      }
    }
    std::unique_ptr<desktop::CursorSampler> sampler;
    if (platform_.pointer) {
      const stdfs::path cursor = dir / "cursor.jsonl";
      velmoran::proc::Fd fd(::open(cursor.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
      auto started = fd ? desktop::start_cursor_sampler(std::move(fd), start, platform_.pointer)
                        : velmoran::fail(fmt::format("open {}: {}", cursor.string(), std::strerror(errno)));
      if (started) {
        sampler = std::move(*started);
      } else {
        velmoran::log::warn("recording", "Cursor sampler failed to start: " + started.error().message);
      }
    }
    const std::int64_t started_ms = now_ms();
    VideoState state;
    if (video) state.kind = VideoState::Kind::running;
    else state.error = video_error;
    (void)write_json_file(dir / "session.json", build_session_json(started_ms, state, sampler != nullptr, 0));

    ++generation_;
    walk_ms_ = request.walk_ms;
    // Only the video's failure: session.json reports last_error as the video's error.
    last_error_ = video_error;
    active_ = std::make_unique<ActiveRecording>(ActiveRecording{dir, request.owner, std::move(sampler), request.redact,
                                                                started_ms, std::move(video), 1});
    std::lock_guard directory(directory_mutex_);
    directory_ = dir.string();
  }
  return recording_snapshot();
}

std::optional<std::string> Recorder::finalize_recording() {
  if (!active_) return std::nullopt;
  std::unique_ptr<ActiveRecording> active = std::move(active_);
  {
    std::lock_guard directory(directory_mutex_);
    directory_.reset();
  }
  std::optional<std::string> failure;
  std::optional<FinalizedVideo> good;
  if (active->video) {
    auto stopped = active->video->stop();
    active->video.reset();
    if (!stopped) {
      failure = stopped.error().message;
    } else if (*stopped) {
      const FinalizedVideo& v = **stopped;
      struct stat st {};
      if (!v.finalized) {
        failure = "video backend did not finalize " + v.path.string();
      } else if (::stat(v.path.c_str(), &st) != 0) {
        failure = fmt::format("finalized video is missing at {}: {}", v.path.string(), std::strerror(errno));
      } else if (st.st_size == 0) {
        failure = "finalized video is empty at " + v.path.string();
      } else {
        good = v;
      }
    }
  }
  const std::uint64_t samples = active->sampler ? desktop::stop_cursor_sampler(*active->sampler) : 0;
  VideoState state;
  if (failure) {
    last_error_ = failure;
    state.error = failure;
  } else if (good) {
    last_error_.reset();
    state.kind = VideoState::Kind::finalized;
    state.video = good;
  } else {
    state.error = last_error_;
  }
  (void)write_json_file(active->output_dir / "session.json",
                        build_session_json(active->started_ms, state, samples > 0, samples));
  last_video_ = good;
  return failure;
}

Result<void> Recorder::stop_recording_if(const StopSelector& selector) {
  std::lock_guard lock(mutex_);
  if (!active_) return {};
  using K = StopSelector::Kind;
  const bool matches = selector.kind == K::any ||
                       (selector.kind == K::owner_session && active_->owner && *active_->owner == selector.owner) ||
                       (selector.kind == K::generation && selector.generation == generation_);
  if (!matches) return {};
  if (auto failure = finalize_recording()) return velmoran::fail("video finalization failed: " + *failure);
  return {};
}

RecordingSnapshot Recorder::recording_snapshot() {
  std::lock_guard lock(mutex_);
  RecordingSnapshot s;
  s.last_error = last_error_;
  if (active_) {
    s.generation = generation_;
    s.output_dir = velmoran::text::lossy_utf8(active_->output_dir.string());
    s.owner = active_->owner;
    s.next_turn = active_->next_turn;
    s.recording = true;
    s.video_active = active_->video != nullptr;
  } else if (last_video_) {
    s.last_video_path = velmoran::text::lossy_utf8(last_video_->path.string());
  }
  return s;
}

std::shared_ptr<ClickCaptureSlot> Recorder::click_capture_slot(const TurnContext& turn) { return turn.click_slot; }

std::shared_ptr<TurnContext> Recorder::capture_before_state(const BeforeCall& call) {
  auto turn = std::make_shared<TurnContext>();
  {
    std::lock_guard lock(mutex_);
    if (!active_) return nullptr;
    if (active_->owner) {
      const bool own = (call.session_id && *call.session_id == *active_->owner) ||
                       (call.transport_session_id && *call.transport_session_id == *active_->owner);
      if (!own) return nullptr;
    }
    const std::uint32_t n = active_->next_turn++;
    turn->folder = active_->output_dir / turn_folder_name(n);
    turn->generation = generation_;
    turn->walk_ms = walk_ms_;
    turn->recording_started_ms = active_->started_ms;
    turn->redact = active_->redact;
  }
  turn->tool = std::string(call.tool);
  turn->arguments = without_metadata(call.arguments);
  turn->call_started_ms = call.started_ms;
  turn->capture_allowed = call.capture_allowed;
  turn->predicted_refusal = call.predicted_refusal;
  turn->pid = pid_of(turn->arguments);
  const bool click = is_click_family(call.tool);
  std::optional<std::pair<double, double>> resolver_point;
  std::optional<ResolvedTarget> resolved;
  if (turn->pid && platform_.recording_target_resolver) {
    resolved = platform_.recording_target_resolver(*turn->pid, turn->arguments, click, call.session_id);
  }
  if (resolved) {
    turn->window = resolved->window;
    resolver_point = resolved->point;
  } else {
    turn->window = window_of(turn->arguments);
  }
  if (click) {
    const auto x = number_of(turn->arguments, "x");
    const auto y = number_of(turn->arguments, "y");
    if (!(x && y)) {
      turn->predicted_point = resolver_point;
    } else if (platform_.map_click) {
      turn->predicted_point = platform_.map_click(turn->arguments, turn->window, turn->pid, *x, *y, call.session_id);
    } else {
      turn->predicted_point = std::pair{*x, *y};
    }
    turn->point_resolved = !(x && y) && resolver_point;
  }
  if (call.capture_allowed) {
    const StateCapturePlan plan = !turn->walk_ms           ? StateCapturePlan(std::string("state_capture_disabled"))
                                  : turn->predicted_refusal ? StateCapturePlan(std::string("action_refused_before_dispatch"))
                                                            : StateCapturePlan(*turn->walk_ms);
    turn->before = platform_.state->capture_application_state(turn->window, turn->pid, plan);
  } else {
    turn->before = privacy_capture();
  }
  {
    std::lock_guard lock(mutex_);
    if (!active_ || generation_ != turn->generation) return nullptr;
    if (turn->before.state) {
      if (auto redacted = redact_state_document(*turn->redact, *turn->before.state)) turn->before.state = std::move(*redacted);
    }
    if (auto written = write_phase_files(turn->folder, "before", turn->before); !written) {
      last_error_ = written.error().message;
    }
  }
  if (call.capture_allowed && click && turn->window && turn->pid && *turn->pid >= 0) {
    turn->click_slot = std::make_shared<ClickCaptureSlot>(*turn->window, static_cast<std::uint64_t>(*turn->pid));
  }
  return turn;
}

void Recorder::record_turn(std::shared_ptr<TurnContext> turn, std::string_view summary,
                           const std::optional<contract::ActionRecord>& action, bool is_error) {
  const auto inactive = [&] {
    if (active_ && generation_ == turn->generation) return false;
    velmoran::log::warn("quv_driver_core::recording", "discarding a turn from an inactive recording generation");
    return true;
  };
  {
    std::lock_guard lock(mutex_);
    if (inactive()) return;
  }
  const bool refused = action && action->effect == contract::ActionEffect::refused;
  PhaseCapture after;
  if (turn->capture_allowed) {
    const bool skip_refused = is_error && ((!action && turn->predicted_refusal) || refused);
    const StateCapturePlan plan = !turn->walk_ms  ? StateCapturePlan(std::string("state_capture_disabled"))
                                  : skip_refused ? StateCapturePlan(std::string("action_refused_before_dispatch"))
                                                 : StateCapturePlan(*turn->walk_ms);
    after = platform_.state->capture_application_state(turn->window, turn->pid, plan);
  } else {
    after = privacy_capture();
  }

  std::lock_guard lock(mutex_);
  if (inactive()) return;
  ClickCaptureSlot::Taken slot;
  if (turn->click_slot) {
    slot = turn->click_slot->take();
    turn->click_slot.reset();
  }
  const auto& redact = *turn->redact;
  if (after.state) {
    if (auto redacted = redact_state_document(redact, *after.state)) after.state = std::move(*redacted);
  }
  const bool click_source = slot.image.has_value();
  const std::optional<std::string>* click_image = click_source ? &slot.image : &turn->before.image;
  std::optional<std::pair<double, double>> point =
      click_source ? std::optional(slot.point) : slot.failure ? std::nullopt : turn->predicted_point;
  if (point && *click_image) {
    if (auto size = velmoran::picture::png_dimensions(**click_image)) {
      const auto [x, y] = *point;
      const bool inside = std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0 && x < size->first &&
                          y < size->second;
      if (!inside) point.reset();
    }
  }

  auto failed = [&](const velmoran::Error& error) { last_error_ = error.message; };
  if (auto made = make_turn_folder(turn->folder); !made) return failed(made.error());
  const std::int64_t written_ms = now_ms();
  // A predicted refusal that did not happen: the skipped before state says so.
  if (turn->predicted_refusal && turn->before.state_classification == "action_refused_before_dispatch" &&
      !(is_error && (!action || refused))) {
    turn->before.walk_details.reset();
    turn->before.state.reset();
    turn->before.state_classification = "skipped_predicted_refusal";
    turn->before.state_not_applicable = false;
  }
  const auto document = [&](std::optional<std::pair<double, double>> at) {
    return build_action_document({turn->tool, turn->arguments, summary, is_error, written_ms, turn->call_started_ms,
                                  turn->recording_started_ms, at, click_source || slot.failure.has_value(), action},
                                 redact);
  };
  object doc = document(point);
  ClickVerdict verdict = click_verdict(doc, action, point.has_value(), slot.failure.has_value());
  // An element's centre is only where a pointer would have gone: a click
  // carried out by an accessibility action has no point to mark.
  if (point && turn->point_resolved && !click_source) {
    object pointless = document(std::nullopt);
    ClickVerdict semantic = click_verdict(pointless, action, false, slot.failure.has_value());
    if (semantic.reason == "semantic_action_without_point") {
      doc = std::move(pointless);
      verdict = std::move(semantic);
      point.reset();
    }
  }
  std::optional<std::string> marked;
  if (verdict.marker_expected && *click_image && point && platform_.click_marker_renderer) {
    marked = platform_.click_marker_renderer(**click_image, point->first, point->second);
  }
  verdict.marker_written = marked.has_value();
  const bool state_applicable = turn->pid.has_value() && turn->capture_allowed;
  const EvidenceInput evidence{turn->before, after, state_applicable, verdict, click_source, slot.failure};

  const auto& folder = turn->folder;
  Result<void> step = write_json_file(folder / "action.json", doc);
  if (step) step = write_phase_files(folder, "after", after);
  if (step && click_source) step = write_plain_file(folder / "click_source.png", *slot.image);
  if (step && after.state) step = write_plain_file(folder / "app_state.json", *after.state);
  if (step && after.image) step = write_plain_file(folder / "screenshot.png", *after.image);
  if (step && marked) step = write_plain_file(folder / "click.png", *marked);
  if (step) step = write_evidence(folder, evidence);
  if (!step) failed(step.error());
}

}  // namespace quv::recording
