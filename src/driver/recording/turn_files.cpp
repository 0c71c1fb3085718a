/*
 * Writes what a recorded turn leaves on disk: the state and screenshot of each phase, the action
 * document and the evidence document that says what was captured and why something is absent.
 * Documents are first built in memory as JSON, with the action document redacted as it is built,
 * and evidence then goes to disk through a temporary file and a rename. The click verdict reads
 * the finished action document by its key names, so that document has to exist first and the two
 * must agree on spelling. Nothing here keeps state between calls, and file failures come back as
 * error results that name the path.
 */
#include "driver/recording/turn_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/fs.hpp"
#include "base/json_tree.hpp"
#include "base/json_indent.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "driver/engine/execution_record.hpp"

namespace quv::recording {

namespace {

namespace stdfs = std::filesystem;
using boost::json::array;
using boost::json::object;
using boost::json::value;

velmoran::Error system_error(std::string_view what, const stdfs::path& path, int err) {
  return velmoran::Error{fmt::format("{} {}: {}", what, path.string(), std::strerror(err))};
}

// An existing regular file is truncated and overwritten. O_NOFOLLOW makes the open fail when the
// last path component is a symbolic link, though links higher up in the path are still followed. A
// failed write can leave a partial file, which is why write_json_file sends its text to a
// temporary name first.
Result<void> write_new(const stdfs::path& path, std::string_view bytes) {
  velmoran::proc::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(system_error("write", path, errno));
  if (auto written = velmoran::fs::write_all(fd.get(), bytes); !written) {
    return std::unexpected(velmoran::Error{fmt::format("write {}: {}", path.string(), written.error().message)});
  }
  return {};
}

// The enumerator's value is used directly as an index, so the name table must list the names in
// enumerator order, starting at zero.
template <class E>
std::string_view name_of(E e) {
  return json_enum(e).names[static_cast<std::size_t>(e)];
}

// Both tables are indexed by the enum's numeric value without a bounds check. A new or moved
// enumerator needs the same change at the same position here, or records will carry the wrong
// name.
constexpr std::string_view kEvidenceKinds[] = {"accessibility_readback", "browser_readback", "value_readback",
                                               "window_change",          "native_api_result", "screenshot_comparison",
                                               "event_receipt",          "operator_observation"};
constexpr std::string_view kEscalationSteps[] = {"activate_target",        "retry_with_pixel_target",
                                                 "retry_with_page_action", "refresh_page_state",
                                                 "request_permission",     "elevate_access",
                                                 "expand_capture_scope",   "prepare_session",
                                                 "retry_with_foreground_delivery"};

value optional_text(const std::optional<std::string>& text) { return text ? value(*text) : value(nullptr); }

// Absent optionals are written as null, so a reader finds the same keys in every record.
// semantic_click looks these keys and names up as text, so a rename here must be made there too.
object action_truth(const contract::ActionRecord& r) {
  object o;
  o["effect"] = name_of(r.effect);
  o["transport"] = engine::transport_name(r.transport);
  o["route"] = name_of(engine::route_of(r.transport));
  o["requested_delivery"] = name_of(r.requested_delivery);
  o["actual_delivery"] = r.actual_delivery ? value(name_of(*r.actual_delivery)) : value(nullptr);
  o["delivered_count"] = r.delivered_count ? value(*r.delivered_count) : value(nullptr);
  array attempts;
  for (const auto& a : r.attempts) {
    attempts.push_back(object{{"transport", engine::transport_name(a.transport)},
                              {"delivery", name_of(a.delivery)},
                              {"detail", optional_text(a.detail)}});
  }
  o["attempts"] = std::move(attempts);
  array fallbacks;
  for (const auto& f : r.fallbacks) {
    fallbacks.push_back(object{{"from", engine::transport_name(f.from)},
                               {"to", engine::transport_name(f.to)},
                               {"reason", f.reason}});
  }
  o["fallbacks"] = std::move(fallbacks);
  array evidence;
  for (const auto& e : r.evidence) {
    evidence.push_back(object{{"kind", kEvidenceKinds[static_cast<std::size_t>(e.kind)]}, {"detail", e.detail}});
  }
  o["evidence"] = std::move(evidence);
  o["escalation"] = r.escalation
                        ? value(object{{"kind", kEscalationSteps[static_cast<std::size_t>(r.escalation->kind)]},
                                       {"detail", optional_text(r.escalation->detail)}})
                        : value(nullptr);
  o["detail"] = optional_text(r.detail);
  o["refusal"] = r.refusal ? value(object{{"code", r.refusal->code}, {"hint", optional_text(r.refusal->hint)}})
                           : value(nullptr);
  return o;
}

// JSON has no form for NaN or infinity, so such a coordinate becomes null.
value coordinate(double v) { return std::isfinite(v) ? value(v) : value(nullptr); }

// A time before the start counts as zero instead of wrapping to a huge unsigned number: 1500
// against a start of 1000 gives 500, and 900 gives 0.
std::uint64_t since(std::int64_t at, std::int64_t start) {
  return at > start ? static_cast<std::uint64_t>(at - start) : 0;
}

const value* member(const object& o, std::string_view key) { return o.if_contains(key); }

// A missing key passes, but a key that is present must satisfy the predicate, so an explicit null
// is not treated as missing.
bool absent_or(const object& o, std::string_view key, auto&& ok) {
  const value* v = member(o, key);
  return !v || ok(*v);
}

// Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tried. The double
// 1.0 does not count as one.
bool is_one(const value& v) { return (v.is_int64() && v.get_int64() == 1) || (v.is_uint64() && v.get_uint64() == 1); }
bool empty_array(const value& v) { return v.is_array() && v.get_array().empty(); }
bool string_is(const value* v, std::string_view s) { return v && v->is_string() && v->get_string() == s; }

// A click delivered by an accessibility action, which has no point to mark.
bool semantic_click(const object& doc) {
  // Every test from here on must pass. A required member that is missing or of the wrong type
  // gives false, so a doubtful record is never excused from having a marker.
  if (!string_is(member(doc, "tool"), "click")) return false;
  const value* error = member(doc, "result_error");
  if (!error || !error->is_bool() || error->get_bool()) return false;
  if (doc.contains("click_point") || doc.contains("click_point_image")) return false;
  const value* args_value = member(doc, "arguments");
  if (!args_value || !args_value->is_object()) return false;
  const object& args = args_value->get_object();
  const value* token = member(args, "element_token");
  if (!token || !token->is_string() || token->get_string().empty()) return false;
  if (args.contains("x") || args.contains("y")) return false;
  // Options that merely spell out a plain single left click are accepted: `raw` false, `button`
  // "left", a count of 1 and an empty modifier list. Any other value could mean a different
  // gesture.
  if (!absent_or(args, "raw", [](const value& v) { return v.is_bool() && !v.get_bool(); })) return false;
  if (!absent_or(args, "button", [](const value& v) { return v.is_string() && v.get_string() == "left"; })) {
    return false;
  }
  for (std::string_view key : {"count", "click_count"}) {
    if (!absent_or(args, key, is_one)) return false;
  }
  for (std::string_view key : {"modifier", "modifiers"}) {
    if (!absent_or(args, key, empty_array)) return false;
  }
  const value* truth_value = member(doc, "action_truth");
  if (!truth_value || !truth_value->is_object()) return false;
  const object& t = truth_value->get_object();
  const value* transport = member(t, "transport");
  bool known = false;
  for (std::string_view name : {"macos_ax_action", "windows_uia_invoke", "windows_uia_toggle", "linux_at_spi_action",
                                "windows_uia_selection", "windows_uia_expand_collapse"}) {
    known = known || string_is(transport, name);
  }
  if (!known || !string_is(member(t, "route"), "accessibility")) return false;
  if (!string_is(member(t, "effect"), "confirmed") && !string_is(member(t, "effect"), "unverifiable")) return false;
  const value* actual = member(t, "actual_delivery");
  if (!string_is(actual, "background") && !string_is(actual, "foreground")) return false;
  // The check above has already shown `actual` to be a present string, which the dereference here
  // relies on.
  if (!string_is(member(t, "requested_delivery"), actual->get_string())) return false;
  const value* escalation = member(t, "escalation");
  if (!escalation || !escalation->is_null()) return false;
  const value* fallbacks = member(t, "fallbacks");
  if (!fallbacks || !empty_array(*fallbacks)) return false;
  const value* count = member(t, "delivered_count");
  // A null count means that none was reported and is accepted; a reported count has to be exactly
  // one.
  if (!count || !(count->is_null() || is_one(*count))) return false;
  const value* attempts = member(t, "attempts");
  // An empty attempt list passes. A single attempt must name the same transport and delivery as
  // the record itself, and two or more mean that the action did not go straight through.
  if (!attempts || !attempts->is_array() || attempts->get_array().size() > 1) return false;
  for (const auto& attempt : attempts->get_array()) {
    if (!attempt.is_object()) return false;
    if (!string_is(attempt.get_object().if_contains("transport"), transport->get_string())) return false;
    if (!string_is(attempt.get_object().if_contains("delivery"), actual->get_string())) return false;
  }
  return true;
}

object entry(std::string_view status, std::optional<std::string_view> classification = std::nullopt) {
  object o{{"status", status}};
  if (classification) o["classification"] = *classification;
  return o;
}

// The order of the cases matters. A target that turned out to have no state returns at once,
// without walk details. After that a captured state wins even when `applicable` is false, and only
// then is the absence explained, as a failure or as a missing target pid.
object state_entry(const PhaseCapture& capture, bool applicable) {
  if (applicable && capture.state_not_applicable) {
    return entry("not_applicable", capture.state_classification.value_or("not_applicable"));
  }
  object o = capture.state                                ? entry("captured")
             : applicable ? entry("unavailable", capture.state_classification.value_or("capture_failed"))
                          : entry("not_applicable", "no_target_pid");
  if (capture.walk_details) {
    // The details are merged last, so one named `status` or `classification` replaces the value
    // set above.
    for (const auto& m : *capture.walk_details) o[m.key()] = m.value();
  }
  return o;
}

object image_entry(const PhaseCapture& capture) {
  if (capture.image) return entry("captured");
  return entry("unavailable", capture.image_classification.value_or("capture_failed"));
}

}  // namespace

// The text goes to a sibling file, `evidence.json` by way of `evidence.tmp`, and is then renamed
// over the target, so a reader sees the old document or the whole new one. Both names share a
// folder, which keeps the rename within one file system. Two documents that differ only in
// extension would share the temporary name, so they must not be written at the same time.
Result<void> write_json_file(const stdfs::path& path, const value& document) {
  stdfs::path temporary = path;
  temporary.replace_extension("tmp");
  const std::string text = velmoran::json::write_indented(document, velmoran::json::KeyOrder::sorted);
  if (auto written = write_new(temporary, text); !written) return written;
  if (::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(system_error("rename", path, errno));
  return {};
}

Result<void> write_plain_file(const stdfs::path& path, std::string_view bytes) { return write_new(path, bytes); }

// Parents are created as needed, but the last component is made with mkdir and checked with lstat,
// so a symbolic link to a directory is refused. A real directory that already exists is a success,
// which lets both phases of a turn call this for the same folder.
Result<void> make_turn_folder(const stdfs::path& folder) {
  if (folder.has_parent_path()) {
    std::error_code ec;
    stdfs::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(velmoran::Error{fmt::format("create {}: {}", folder.parent_path().string(), ec.message())});
  }
  if (::mkdir(folder.c_str(), 0755) == 0) return {};
  // errno is saved at once because the lstat below may overwrite it.
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // "File exists" would not explain the failure when something other than a directory holds the
  // name, so it is reported as not a directory.
  return std::unexpected(system_error("create", folder, err == EEXIST ? ENOTDIR : err));
}

// Turn 7 becomes `turn-00007`, so names sort in turn order up to 99999. Larger numbers are written
// in full with six or more digits.
std::string turn_folder_name(std::uint32_t turn) { return fmt::format("turn-{:05}", turn); }

std::string utc_timestamp(std::int64_t unix_ms) {
  using namespace std::chrono;
  // Only years of four digits are written; a clock outside them reads as 1970.
  constexpr std::int64_t kYear0 = -62167219200000;
  constexpr std::int64_t kYear10000 = 253402300800000;
  if (unix_ms < kYear0 || unix_ms >= kYear10000) unix_ms = 0;
  // Rounding down, not toward zero, keeps the time within the day positive before 1970. For -1 the
  // day is 1969-12-31, `in_day` is 86399999 and the text ends in `T23:59:59.999Z`.
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(unix_ms)));
  const year_month_day ymd(day);
  const std::int64_t in_day = unix_ms - duration_cast<milliseconds>(day.time_since_epoch()).count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), in_day / 3600000,
                     in_day / 60000 % 60, in_day / 1000 % 60, in_day % 1000);
}

// Each value is applied to the text left by the one before, so longer values must come first: with
// "ab" ahead of "abc", the text "abc" would become "[redacted]c". Empty values are skipped, as
// they would match at every position without moving forward.
bool redact_text(const std::vector<std::string>& values, std::string& text) {
  bool changed = false;
  for (const auto& secret : values) {
    if (secret.empty() || text.find(secret) == std::string::npos) continue;
    std::string out;
    std::size_t at = 0;
    // The search resumes after the match in the source text, so matches do not overlap: "aba" in
    // "ababa" gives "[redacted]ba".
    for (std::size_t found; (found = text.find(secret, at)) != std::string::npos; at = found + secret.size()) {
      out.append(text, at, found - at);
      out += "[redacted]";
    }
    out.append(text, at);
    text = std::move(out);
    changed = true;
  }
  return changed;
}

// Walks the tree in place and tells whether anything changed. Strings and object keys are
// searched; numbers, booleans and null stay as they are.
bool redact_value(const std::vector<std::string>& values, value& v) {
  if (values.empty()) return false;
  bool changed = false;
  if (auto* s = v.if_string()) {
    std::string text(*s);
    if (redact_text(values, text)) {
      *s = text;
      changed = true;
    }
  } else if (auto* a = v.if_array()) {
    // The recursive call stands to the left of `||` so that it runs for every element. The other
    // way round, the first change would end the redaction of the rest.
    for (auto& e : *a) changed = redact_value(values, e) || changed;
  } else if (auto* o = v.if_object()) {
    bool keys_changed = false;
    for (auto& m : *o) {
      changed = redact_value(values, m.value()) || changed;
      std::string key(m.key());
      keys_changed = redact_text(values, key) || keys_changed;
    }
    if (keys_changed) {
      // A redacted key is taken out and stored again under its new name.
      object out;
      for (auto& m : *o) {
        std::string key(m.key());
        redact_text(values, key);
        // Two keys that redact to the same name end up as one member, holding the value of the
        // later one.
        out[key] = std::move(m.value());
      }
      *o = std::move(out);
      changed = true;
    }
  }
  return changed;
}

// An empty result means that nothing was replaced, so the original bytes still stand. JSON that
// did change is written anew with sorted keys and indentation, so its layout may differ from the
// input. Bytes that don't parse are searched as plain text, after conversion to valid UTF-8.
std::optional<std::string> redact_state_document(const std::vector<std::string>& values, std::string_view bytes) {
  if (values.empty()) return std::nullopt;
  if (auto parsed = velmoran::json::parse_tree(bytes)) {
    value doc = std::move(*parsed);
    if (!redact_value(values, doc)) return std::nullopt;
    return velmoran::json::write_indented(doc, velmoran::json::KeyOrder::sorted);
  }
  std::string text = velmoran::text::lossy_utf8(bytes);
  if (!redact_text(values, text)) return std::nullopt;
  return text;
}

// With no image and this classification, image_entry reports the screenshot as unavailable for
// privacy and not as a failed capture.
PhaseCapture privacy_capture() {
  PhaseCapture c;
  c.image_classification = "privacy_suppressed";
  return c;
}

// The phase forms the file names, so "before" gives `before_state.json` and `before.png`, the
// latter being the name the evidence document cites. The folder is made even when there is nothing
// to write, and a failed state write ends the call before the image.
Result<void> write_phase_files(const stdfs::path& folder, std::string_view phase, const PhaseCapture& capture) {
  if (auto made = make_turn_folder(folder); !made) return made;
  const std::string name(phase);
  if (capture.state) {
    if (auto written = write_plain_file(folder / (name + "_state.json"), *capture.state); !written) return written;
  }
  if (capture.image) return write_plain_file(folder / (name + ".png"), *capture.image);
  return {};
}

object build_action_document(const ActionDocumentInput& in, const std::vector<std::string>& redact) {
  object doc;
  doc["tool"] = in.tool;
  // Redaction works in place, so the arguments are copied to leave the caller's input as it was.
  value arguments = in.arguments;
  const bool redacted = redact_value(redact, arguments);
  doc["arguments"] = std::move(arguments);
  doc["result_summary"] = in.result_summary;
  doc["result_error"] = in.result_error;
  doc["timestamp"] = utc_timestamp(in.written_ms);
  doc["t_ms_from_session_start"] = since(in.written_ms, in.recording_started_ms);
  doc["t_start_ms_from_session_start"] = since(in.call_started_ms, in.recording_started_ms);
  if (in.click_point) {
    doc["click_point"] = object{{"x", coordinate(in.click_point->first)}, {"y", coordinate(in.click_point->second)}};
  }
  if (in.click_point_image) doc["click_point_image"] = "click_source.png";
  if (in.action) doc["action_truth"] = action_truth(*in.action);
  // The flag speaks for the arguments alone; the pass below may replace text elsewhere without
  // setting it.
  if (redacted) doc["redacted"] = true;
  value whole = std::move(doc);
  // This second pass reaches what the first did not, such as the result summary and the details
  // within `action_truth`. Redaction never changes the kind of a value, so the document is still
  // an object when it is taken back out.
  redact_value(redact, whole);
  return std::move(whole.get_object());
}

bool is_click_family(std::string_view tool) {
  return tool == "click" || tool == "right_click" || tool == "double_click";
}

// The first matching rule gives the reason, so the narrow ones come first. A failed click without
// a point, and with no action record or a refused one, never reached a target; a refusal with a
// point did. A click that falls through all the rules is expected to have a marker.
ClickVerdict click_verdict(const object& doc, const std::optional<contract::ActionRecord>& action, bool has_point,
                           bool capture_failed) {
  const value* tool = doc.if_contains("tool");
  const bool family = tool && tool->is_string() && is_click_family(tool->get_string());
  const value* error_value = doc.if_contains("result_error");
  const bool error = error_value && error_value->is_bool() && error_value->get_bool();
  const bool refused = action && action->effect == contract::ActionEffect::refused;
  const bool none_or_refused = !action || refused;
  if (family && error && none_or_refused && !has_point) return {false, false, "action_refused_before_target_resolution"};
  if (family && error && refused) return {false, false, "action_refused_before_dispatch"};
  // After a failed capture the semantic excuse is not used, so the click still expects a marker
  // and the evidence can show it as unavailable.
  if (!capture_failed && semantic_click(doc)) return {false, false, "semantic_action_without_point"};
  if (!family) return {false, false, "not_a_click_action"};
  return {true, false, ""};
}

object build_evidence_document(const EvidenceInput& in) {
  object doc;
  doc["schema"] = "quv-turn-evidence/v1";
  doc["before"] = object{{"state", state_entry(in.before, in.state_applicable)}, {"screenshot", image_entry(in.before)}};
  doc["after"] = object{{"state", state_entry(in.after, in.state_applicable)}, {"screenshot", image_entry(in.after)}};
  // A separate click image counts as named whether it was captured or its capture failed. In both
  // cases the click entry points to `click_source.png`; otherwise it points to `before.png` and
  // the `click_source` entry is left out.
  const bool source_named = in.click_source || in.click_failure.has_value();
  object click = in.verdict.marker_expected
                     ? (in.verdict.marker_written ? entry("captured") : entry("unavailable", "capture_failed"))
                     : entry("not_applicable", in.verdict.reason);
  click["source_image"] = source_named ? "click_source.png" : "before.png";
  doc["click"] = std::move(click);
  if (source_named) {
    // When no source image was captured, `source_named` can only be true because a failure is set,
    // so the dereference has a value.
    object source = in.click_source ? entry("captured") : entry("unavailable", *in.click_failure);
    if (in.click_source) source["source_image"] = "click_source.png";
    doc["click_source"] = std::move(source);
  }
  return doc;
}

// Evidence takes the temporary-file route, unlike the phase files, which are written directly
// under their final names.
Result<void> write_evidence(const stdfs::path& folder, const EvidenceInput& input) {
  return write_json_file(folder / "evidence.json", build_evidence_document(input));
}

}  // namespace quv::recording
