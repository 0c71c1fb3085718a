#include "driver/recording/loader.hpp"

#include <sys/stat.h>

#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/fs.hpp"
#include "base/json_tree.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/recording/video.hpp"

namespace quv::recording {

namespace {

namespace stdfs = std::filesystem;
using boost::json::object;
using boost::json::value;
using engine::member;

// A JSON number, or a string that is wholly a decimal floating-point number.
std::optional<double> number_or_numeric_string(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->to_number<double>();
  if (!v->is_string()) return std::nullopt;
  std::string_view s = v->get_string();
  // A decimal number may carry one plus sign, which from_chars does not take.
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return out;
}

std::uint64_t nonnegative_integer(const value* v) {
  if (!v) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

bool metadata_readable(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::uint32_t> probe_number(std::string_view piece) {
  piece = velmoran::text::trim(piece);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t out = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_video_size(const stdfs::path& video) {
  const auto ffprobe = find_ffprobe();
  if (!ffprobe) return std::nullopt;
  auto ran = velmoran::proc::run_capture({*ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=width,height", "-of", "csv=p=0:s=x", video.string()},
                                         std::chrono::seconds(60), velmoran::proc::SpawnOptions{.pipe_error = true});
  if (!ran || ran->exit_code != 0) return std::nullopt;
  return parse_probe_size(velmoran::text::lossy_utf8(ran->output));
}

// The turn folders' action documents, in the order the folder lists them.
std::vector<value> turn_documents(const stdfs::path& folder) {
  std::vector<value> out;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = velmoran::text::lossy_utf8(it->path().filename().string());
    if (name.size() < 5 || !name.starts_with("turn-")) continue;
    std::error_code kind;
    if (!stdfs::is_directory(it->path(), kind)) continue;
    auto text = velmoran::fs::read_file(it->path() / "action.json");
    if (!text || !*text) continue;
    auto parsed = velmoran::json::parse_tree(**text);
    if (parsed) out.push_back(std::move(*parsed));
  }
  return out;
}

std::optional<std::string_view> tool_of(const value& doc) {
  const value* tool = member(doc, "tool");
  if (!tool || !tool->is_string()) return std::nullopt;
  return std::string_view(tool->get_string());
}

// The point a click turn's summary prints: "(screen (x, y))".
std::optional<std::pair<double, double>> summary_point(const value& doc) {
  const value* summary = member(doc, "result_summary");
  const std::string_view text = summary && summary->is_string() ? std::string_view(summary->get_string()) : "";
  const auto open = text.find("(screen (");
  if (open == std::string_view::npos) return std::nullopt;
  const auto from = open + 9;
  const auto close = text.find("))", from);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inner = text.substr(from, close - from);
  const auto comma = inner.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const value x(std::string(velmoran::text::trim(inner.substr(0, comma))));
  const value y(std::string(velmoran::text::trim(inner.substr(comma + 1))));
  auto px = number_or_numeric_string(&x);
  auto py = number_or_numeric_string(&y);
  if (!px || !py) return std::nullopt;
  return std::pair{*px, *py};
}

std::optional<RecordedClick> click_of(const value& doc) {
  const auto tool = tool_of(doc);
  if (!tool || (*tool != "click" && *tool != "double_click" && *tool != "right_click")) return std::nullopt;
  std::optional<std::pair<double, double>> point;
  const value* arguments = member(doc, "arguments");
  const value* click_point = member(doc, "click_point");
  if (arguments) {
    auto x = number_or_numeric_string(member(*arguments, "x"));
    auto y = number_or_numeric_string(member(*arguments, "y"));
    if (x && y) point = std::pair{*x, *y};
  }
  if (!point && click_point) {
    auto x = number_or_numeric_string(member(*click_point, "x"));
    auto y = number_or_numeric_string(member(*click_point, "y"));
    if (!x || !y) return std::nullopt;
    point = std::pair{*x, *y};
  }
  if (!point && arguments) point = summary_point(doc);
  if (!point) return std::nullopt;
  auto t = number_or_numeric_string(member(doc, "t_ms_from_session_start"));
  if (!t) return std::nullopt;
  return RecordedClick{*t, point->first, point->second};
}

std::optional<RecordedAction> action_of(const value& doc) {
  const auto tool = tool_of(doc);
  if (!tool || (*tool != "click" && *tool != "type_text" && *tool != "right_click" && *tool != "double_click" &&
                *tool != "type_text_chars")) {
    return std::nullopt;
  }
  auto t = number_or_numeric_string(member(doc, "t_ms_from_session_start"));
  if (!t) return std::nullopt;
  RecordedAction a;
  a.t_ms = *t;
  a.start_ms = number_or_numeric_string(member(doc, "t_start_ms_from_session_start")).value_or(*t);
  if (const value* b = member(doc, "window_bounds")) {
    auto x = number_or_numeric_string(member(*b, "x"));
    auto y = number_or_numeric_string(member(*b, "y"));
    auto w = number_or_numeric_string(member(*b, "width"));
    auto h = number_or_numeric_string(member(*b, "height"));
    if (x && y && w && h && *w > 0 && *h > 0) a.window_bounds = WindowBounds{*x, *y, *w, *h};
  }
  if (const value* p = member(doc, "click_point")) {
    auto x = number_or_numeric_string(member(*p, "x"));
    auto y = number_or_numeric_string(member(*p, "y"));
    if (x && y) a.click_point = std::pair{*x, *y};
  }
  return a;
}

}  // namespace

std::string RecordingLoadError::message() const {
  switch (kind) {
    case Kind::session_json_not_found: return "session.json not found at " + path.string();
    case Kind::session_json_malformed: return "session.json at " + path.string() + " is malformed: " + detail;
    case Kind::recording_video_not_found: break;
  }
  return "recording.mp4 not found at " + path.string();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_probe_size(std::string_view output) {
  const std::string_view text = velmoran::text::trim(output);
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(x + 1);
  auto width = probe_number(text.substr(0, x));
  auto height = probe_number(rest.substr(0, rest.find('x')));
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

std::expected<RecordingModel, RecordingLoadError> load_recording(const stdfs::path& folder) {
  using Kind = RecordingLoadError::Kind;
  const stdfs::path session = folder / "session.json";
  const stdfs::path cursor = folder / "cursor.jsonl";
  const stdfs::path video = folder / "recording.mp4";
  if (!metadata_readable(session)) {
    return std::unexpected(RecordingLoadError{Kind::session_json_not_found, session, {}});
  }
  auto text = velmoran::fs::read_file(session);
  if (!text || !*text) {
    return std::unexpected(RecordingLoadError{Kind::session_json_malformed, session,
                                              text ? "the file is gone" : text.error().full()});
  }
  auto parsed = velmoran::json::parse_tree(**text);
  if (!parsed) {
    return std::unexpected(RecordingLoadError{Kind::session_json_malformed, session, parsed.error().message});
  }
  const value& doc = *parsed;

  RecordingModel model;
  model.video_path = video;
  const value* video_member = member(doc, "video");
  const auto low32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(v & 0xFFFFFFFFu); };
  model.video_width = low32(video_member ? nonnegative_integer(member(*video_member, "width")) : 0);
  model.video_height = low32(video_member ? nonnegative_integer(member(*video_member, "height")) : 0);
  if (const value* c = member(doc, "cursor")) {
    model.cursor_sample_count = nonnegative_integer(member(*c, "sample_count"));
    const value* scale = member(*c, "display_scale_factor");
    if (scale && scale->is_number()) model.display_scale_factor = scale->to_number<double>();
  }
  if (!metadata_readable(video)) return std::unexpected(RecordingLoadError{Kind::recording_video_not_found, video, {}});
  if (model.video_width == 0 || model.video_height == 0) {
    if (auto probed = probe_video_size(video)) std::tie(model.video_width, model.video_height) = *probed;
  }

  // A trace that is not UTF-8 text is read as none, as a missing one is.
  if (auto trace = velmoran::fs::read_file(cursor); trace && *trace && velmoran::text::is_valid_utf8(**trace)) {
    const std::string& lines = **trace;
    model.cursor_samples.reserve(lines.size() / 48);
    std::size_t at = 0;
    while (at < lines.size()) {
      std::size_t end = lines.find('\n', at);
      if (end == std::string::npos) end = lines.size();
      std::string_view line(lines.data() + at, end - at);
      at = end + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = velmoran::text::trim(line);
      if (line.empty()) continue;
      auto sample = velmoran::json::parse_tree(line);
      if (!sample || !sample->is_object()) continue;
      auto x = number_or_numeric_string(member(*sample, "x"));
      auto y = number_or_numeric_string(member(*sample, "y"));
      if (!x || !y) continue;
      model.cursor_samples.push_back({number_or_numeric_string(member(*sample, "t_ms")).value_or(0), *x, *y});
    }
    std::ranges::stable_sort(model.cursor_samples, {}, &CursorSample::t_ms);
  }
  const auto turns = turn_documents(folder);
  for (const auto& turn : turns) {
    if (auto click = click_of(turn)) model.clicks.push_back(*click);
  }
  std::ranges::stable_sort(model.clicks, {}, &RecordedClick::t_ms);
  for (const auto& turn : turns) {
    if (auto action = action_of(turn)) model.actions.push_back(*action);
  }
  std::ranges::stable_sort(model.actions, {}, &RecordedAction::start_ms);
  return model;
}

}  // namespace quv::recording
