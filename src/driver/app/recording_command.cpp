/*
 * Runs the recording commands: start, stop and status are calls to a running daemon, while render
 * works on a recording's folder with ffmpeg and needs no daemon. For render, zoom_segments groups
 * clicks into time segments, zoom_expressions turns these into three ffmpeg expressions (zoom,
 * left edge, top edge), and render joins them into one filter string. Times are milliseconds until
 * segment_levels converts them to the seconds that the expressions compare with. Segments must be
 * disjoint and in time order, because the expressions apply at most one of them at a given moment.
 */
#include "driver/app/recording_command.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <boost/json/object.hpp>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "driver/app/daemon_control.hpp"
#include "driver/cli/call_command.hpp"
#include "driver/cli/options.hpp"
#include "driver/pipe/client.hpp"
#include "driver/pipe/endpoint.hpp"
#include "driver/recording/video.hpp"

namespace quv::app {

using cli::positional_args;
using cli::print_err;
using cli::print_out;
using cli::require_daemon;

namespace {

namespace stdfs = std::filesystem;
using boost::json::object;
using boost::json::value;

// Segments ffmpeg 5.1's expression parser takes as one nested chain (85
// pass its depth limit); more get the balanced form.
constexpr std::size_t kNestedSegmentLimit = 84;
// A longer filter does not fit in one argument (the kernel takes 128 KiB):
// ffmpeg reads it from a file instead.
constexpr std::size_t kFilterArgumentLimit = 100000;



// The shortest decimal that reads back as the value, never with an exponent.
std::string number(double v) {
  // The longest finite doubles need about 330 characters in fixed notation, so 400 is enough.
  // to_chars writes no terminating zero, hence the string is built from the two pointers.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : "0";
}

// One segment ready for the filter: the expressions for zoom and for the left and top edge of the
// visible window, with its start and end in seconds. The expressions hold only inside that span;
// within adds the time test.
struct Levels {
  std::string z, x, y;
  double start = 0, end = 0;
};

Levels segment_levels(const ZoomSegment& segment, double display_scale, double width, double height) {
  const double s = segment.start / 1000;
  const double e = segment.end / 1000;
  const double duration = std::max(0.0, segment.end - segment.start);
  double a = segment.ease_in;
  double b = segment.ease_out;
  // A short segment shortens both eases, keeping their ratio.
  if (a + b > 0 && duration < a + b) {
    // A segment of 500 ms with eases of 400 and 600 gets the factor 0.5, so they become 200 and
    // 300 and just fill it.
    const double factor = duration / (a + b);
    a *= factor;
    b *= factor;
  }
  // At least one millisecond, because both values become divisors in the expressions below and an
  // ease of zero would divide by zero.
  const double in = std::max(a / 1000, 0.001);
  const double out_time = std::max(b / 1000, 0.001);
  const double in_end = s + in;
  const double out_start = e - out_time;
  const double cx = segment.focus_x * display_scale;
  const double cy = segment.focus_y * display_scale;
  const std::string ease_in = "max(0,min(1,(time-" + number(s) + ")/" + number(in) + "))";
  const std::string ease_out = "max(0,min(1,(" + number(e) + "-time)/" + number(out_time) + "))";
  const std::string progress = "if(lt(time," + number(in_end) + ")," + ease_in + ",if(gt(time," + number(out_start) +
                               ")," + ease_out + ",1))";
  // Progress p runs from 0 to 1 and back; 1-(1-p)^5 makes the zoom move fast at first and settle
  // gently. At p = 0.5 it is already 0.96875, so a zoom of 2 stands at 1.96875.
  const std::string eased = "(1-pow(1-(" + progress + "),5))";
  const std::string zoom = "(1+" + eased + "*(" + number(segment.zoom) + "-1))";
  // The visible window is size/zoom long and centred on the focus, then clamped to stay inside the
  // picture. With size 1920, zoom 2 and centre 1800 the window is 960 long; 1800 - 480 = 1320 is
  // past the last valid edge, 1920 - 960, so the result is 960.
  const auto level = [&](double size, double centre) {
    const std::string w = number(size);
    return "max(0,min(" + w + "-" + w + "/" + zoom + "," + number(centre) + "-" + w + "/(2*" + zoom + ")))";
  };
  return {zoom, level(width, cx), level(height, cy), s, e};
}

std::string within(const Levels& l, const std::string& level, const std::string& otherwise) {
  return "if(between(time," + number(l.start) + "," + number(l.end) + ")," + level + "," + otherwise + ")";
}

// The segments lo..hi (disjoint, in time order) as a binary search on time.
std::string balanced(const std::vector<Levels>& levels, std::size_t lo, std::size_t hi, std::string Levels::*level,
                     const std::string& otherwise) {
  if (lo == hi) return within(levels[lo], levels[lo].*level, otherwise);
  // Rounds up so that both halves hold at least one segment: lo 0 and hi 1 give mid 1, hence 0..0
  // and 1..1. Rounding down would give mid 0 and make mid - 1 wrap around. Nesting grows with the
  // logarithm of the count: 100 segments need at most seven comparisons before a leaf. The leaf
  // still tests its own span, since time may fall in a gap.
  const std::size_t mid = (lo + hi + 1) / 2;
  return "if(lt(time," + number(levels[mid].start) + ")," + balanced(levels, lo, mid - 1, level, otherwise) + "," +
         balanced(levels, mid, hi, level, otherwise) + ")";
}

std::optional<value> structured_content(const value& result) {
  const object* o = result.if_object();
  if (!o) return std::nullopt;
  if (const value* s = o->if_contains("structuredContent")) return *s;
  if (const value* s = o->if_contains("structured_content")) return *s;
  return std::nullopt;
}

std::optional<std::uint64_t> next_turn_of(const value& content) {
  const object* o = content.if_object();
  const value* n = o ? o->if_contains("next_turn") : nullptr;
  if (n && n->is_uint64()) return n->get_uint64();
  // Boost.JSON parses a whole number that fits as int64 and uses uint64 only above that range, so
  // ordinary turn numbers arrive here. A negative one counts as absent.
  if (n && n->is_int64() && n->get_int64() >= 0) return static_cast<std::uint64_t>(n->get_int64());
  return std::nullopt;
}

std::string five_digits(std::uint64_t n) {
  std::string s = std::to_string(n);
  return s.size() < 5 ? std::string(5 - s.size(), '0') + s : s;
}

// Callers test the outcome twice: a failed Result is reported with its own message, while a reply
// whose ok is false goes to refused.
velmoran::Result<pipe::DaemonResponse> recording_call(const std::string& socket, const std::string& tool, value args) {
  pipe::DaemonRequest request{"call"};
  request.name = tool;
  request.args = std::move(args);
  request.observation_origin = pipe::ObservationOrigin::direct;
  request.client_kind = pipe::ClientKind::cli;
  return pipe::send_daemon_request(socket, request);
}

int refused(const pipe::DaemonResponse& reply) {
  if (reply.error) print_err(*reply.error + "\n");
  return 1;
}

int render(const std::vector<std::string>& words) {
  constexpr std::string_view usage =
      "Usage: quv-driver recording render <input-dir> <out.mp4> [--no-zoom] [--scale N]\n";
  std::vector<std::string> positional;
  for (const auto& w : words) {
    if (w.size() < 2 || !w.starts_with("--")) positional.push_back(w);
  }
  if (positional.empty() || positional[0].empty()) {
    print_err(std::string(usage));
    return 64;
  }
  if (positional.size() < 2 || positional[1].empty()) {
    print_err(std::string(usage) + "(second positional argument is the output path)\n");
    return 64;
  }
  bool no_zoom = false;
  double scale = 2;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--no-zoom") no_zoom = true;
    if (words[i] == "--scale" && i + 1 < words.size()) {
      const std::string& text = words[++i];
      // An infinity or not-a-number would be written into the filter as a
      // word ffmpeg cannot zoom by: it counts as no number.
      if (const auto v = velmoran::text::decimal_number(text); v && std::isfinite(*v)) scale = *v;
    }
  }
  const stdfs::path input = positional[0];
  const stdfs::path output = positional[1];
  print_out("Rendering " + positional[0] + " -> " + positional[1] + (no_zoom ? " (no-zoom baseline)" : "") + "\n");
  const auto failed = [](const std::string& why) {
    print_err("Render failed: " + why + "\n");
    return 1;
  };
  auto model = recording::load_recording(input);
  if (!model) return failed("load " + positional[0] + ": " + model.error().message());
  const auto ffmpeg = recording::find_ffmpeg();
  if (!ffmpeg) {
    return failed("ffmpeg not found on PATH. Install with: winget install Gyan.FFmpeg (Windows), brew install ffmpeg "
                  "(macOS), or apt install ffmpeg (Linux).");
  }
  double duration_ms = 0;
  // The duration is only reported in the closing message, so a missing ffprobe, a failed run or
  // unreadable output leaves it at 0 and rendering goes on. ffprobe prints seconds: "12.5" becomes
  // 12500.
  if (const auto ffprobe = recording::find_ffprobe()) {
    auto probed = velmoran::proc::run_capture({*ffprobe, "-v", "error", "-show_entries", "format=duration", "-of",
                                               "default=noprint_wrappers=1:nokey=1", model->video_path.string()},
                                              std::chrono::seconds(60), velmoran::proc::SpawnOptions{.pipe_error = true});
    if (probed && probed->exit_code == 0) {
      const std::string text(velmoran::text::trim(velmoran::text::lossy_utf8(probed->output)));
      if (const auto seconds = velmoran::text::decimal_number(text); seconds && std::isfinite(*seconds)) {
        duration_ms = *seconds * 1000;
      }
    }
  }
  const auto segments = no_zoom ? std::vector<ZoomSegment>() : zoom_segments(model->clicks, scale);
  if (output.has_parent_path()) {
    std::error_code ignored;
    // An error is not reported here; if the folder can't be used, ffmpeg fails to open the output
    // and that message is shown.
    stdfs::create_directories(output.parent_path(), ignored);
  }
  // Rounds both sides up to even numbers (1279 becomes 1280), since yuv420p stores colour at half
  // the width and height and libx264 refuses odd sizes. It stays last in the chain, after any
  // zoom.
  std::string filter = "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p";
  if (!segments.empty()) {
    const auto e = zoom_expressions(segments, model->display_scale_factor, model->video_width, model->video_height);
    (void)velmoran::fs::write_file_atomically(input / "render.expression.txt",
                                              "z:\n" + e.z + "\n\nx:\n" + e.x + "\n\ny:\n" + e.y + "\n");
    // The single quotes keep the commas inside the expressions from being read as separators
    // between filters. d=1 gives one output frame for each input frame.
    filter = "zoompan=z='" + e.z + "':x='" + e.x + "':y='" + e.y + "':d=1:s=" + std::to_string(model->video_width) +
             "x" + std::to_string(model->video_height) + ":fps=30," + filter;
  }
  std::vector<std::string> argv{*ffmpeg, "-y", "-loglevel", "error", "-i", model->video_path.string(), "-vf", filter};
  const stdfs::path script = input / "render.filter.txt";
  if (filter.size() > kFilterArgumentLimit) {
    if (auto written = velmoran::fs::write_file_atomically(script, filter); !written) return failed(written.error().full());
    // Positions 6 and 7 are "-vf" and the filter text in argv above; an argument inserted before
    // them there must move these indexes too.
    argv[6] = "-filter_script:v";
    argv[7] = script.string();
  }
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "medium", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                           output.string()});
  auto ran = velmoran::proc::run_capture(argv, std::chrono::hours(24), velmoran::proc::SpawnOptions{.pipe_error = true});
  // Done before the outcome is looked at, so the script is removed on failure as well.
  if (filter.size() > kFilterArgumentLimit) (void)velmoran::fs::remove_file(script);
  if (!ran) return failed("spawn ffmpeg: " + ran.error().full());
  if (ran->exit_code != 0) {
    return failed("ffmpeg failed (exit code: " + std::to_string(ran->exit_code) +
                  "): " + velmoran::text::lossy_utf8(ran->error));
  }
  print_out("✅ Wrote " + positional[1] + "\n   input_duration_ms: " + std::to_string(std::llround(duration_ms)) +
      "\n   zoom_region_count: " + std::to_string(segments.size()) + "\n");
  return 0;
}

}  // namespace

std::vector<ZoomSegment> zoom_segments(std::vector<recording::RecordedClick> clicks, double scale) {
  std::ranges::stable_sort(clicks, {}, &recording::RecordedClick::t_ms);
  std::vector<ZoomSegment> segments;
  for (const auto& c : clicks) {
    // A click covers 600 ms before it to 1500 ms after it, and joins the last segment unless the
    // gap is 1500 ms or more, which means clicks at least 3600 ms apart. Clicks at 1000 and 4000
    // give one segment, 400 to 5500; one at 5000 instead of 4000 starts a second at 4400. A joined
    // segment keeps the focus of its first click. A start can be negative for a click in the first
    // 600 ms.
    if (segments.empty() || (c.t_ms - 600) - segments.back().end >= 1500) {
      segments.push_back(ZoomSegment{c.t_ms - 600, c.t_ms + 1500, c.x, c.y, scale});
    } else {
      segments.back().end = c.t_ms + 1500;
    }
  }
  return segments;
}

ZoomExpressions zoom_expressions(const std::vector<ZoomSegment>& segments, double display_scale, double width,
                                 double height) {
  std::vector<Levels> levels;
  levels.reserve(segments.size());
  for (const auto& s : segments) levels.push_back(segment_levels(s, display_scale, width, height));
  ZoomExpressions e{"1", "0", "0"};
  if (levels.empty()) return e;
  if (levels.size() > kNestedSegmentLimit) {
    return {balanced(levels, 0, levels.size() - 1, &Levels::z, "1"),
            balanced(levels, 0, levels.size() - 1, &Levels::x, "0"),
            balanced(levels, 0, levels.size() - 1, &Levels::y, "0")};
  }
  // Built from the last segment to the first: each step wraps the chain so far as its "otherwise"
  // branch, leaving the earliest segment outermost. Outside all segments the innermost values 1,
  // 0, 0 remain, which is the full picture.
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    e.z = within(*it, it->z, e.z);
    e.x = within(*it, it->x, e.x);
    e.y = within(*it, it->y, e.y);
  }
  return e;
}

int run_recording_command(const std::string& action, const std::vector<std::string>& words,
                          const std::optional<std::string>& socket_option) {
  // Must come before the daemon check, so that a recording can be rendered with no daemon running.
  if (action == "render") return render(words);
  const std::string socket = socket_option.value_or(pipe::default_socket_path());
  if (auto status = require_daemon(socket, "Quv Driver daemon is not running.")) return *status;
  if (action == "start") {
    const auto named = positional_args(words);
    if (named.empty()) {
      print_err("Usage: quv-driver recording start <output-dir>\n");
      return 64;
    }
    std::string dir = named[0];
    if (dir.starts_with('~')) {
      // Never a shared folder in place of a home that is not set.
      const char* home = std::getenv("HOME");
      if (!home || !*home || !velmoran::text::is_valid_utf8(home)) {
        print_err("HOME is not set; give an absolute output directory\n");
        return 1;
      }
      dir = home + dir.substr(1);
    }
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) {
      print_err("Failed to create output directory " + dir + ": " + ec.message() + "\n");
      return 1;
    }
    auto started = recording_call(socket, "start_recording", object{{"output_dir", dir}});
    if (!started) {
      print_err("recording start: " + started.error().message + "\n");
      return 1;
    }
    if (!started->ok) return refused(*started);
    print_out("Recording started → " + dir + "\n");
    // Only adds the turn number to the message. Recording has already started, so a failure here
    // is passed over and the exit status stays 0.
    auto state = recording_call(socket, "get_recording_state", object{});
    if (state && state->result) {
      if (auto content = structured_content(*state->result)) {
        if (auto next = next_turn_of(*content)) print_out("Next turn: " + five_digits(*next) + "\n");
      }
    }
    return 0;
  }
  if (action == "stop") {
    auto stopped = recording_call(socket, "stop_recording", object{});
    if (!stopped) {
      print_err("recording stop: " + stopped.error().message + "\n");
      return 1;
    }
    if (!stopped->ok) return refused(*stopped);
    print_out("Recording stopped.\n");
    return 0;
  }
  if (action == "status" || action.empty()) {
    auto state = recording_call(socket, "get_recording_state", object{});
    if (!state) {
      print_err("recording status: " + state.error().message + "\n");
      return 1;
    }
    if (!state->ok) return refused(*state);
    if (!state->result) return 0;
    // Without structured content an empty object stands in, which reads as disabled below. o
    // points into content, so content has to be a named value that lives to the end of the branch.
    const value content = structured_content(*state->result).value_or(object{});
    const object* o = content.if_object();
    const value* enabled = o ? o->if_contains("enabled") : nullptr;
    if (!(enabled && enabled->is_bool() && enabled->get_bool())) {
      print_out("Recording: disabled\n");
      return 0;
    }
    // o can't be null here, because enabled was found through it.
    const value* dir = o->if_contains("output_dir");
    print_out("Recording: enabled\n  output_dir: " + (dir && dir->is_string() ? std::string(dir->get_string()) : "(none)") +
        "\n  next_turn:  " + five_digits(next_turn_of(content).value_or(0)) + "\n");
    return 0;
  }
  print_err("Unknown recording subcommand '" + action +
      "'. Valid: start <dir>, stop, status, render <input-dir> <out.mp4> [--no-zoom] [--scale N]\n");
  return 64;
}

}  // namespace quv::app
