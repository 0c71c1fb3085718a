/*
 * Turns a caller's reference to an earlier read, either an element token or pixels of a screenshot
 * or zoomed image, into a row or a coordinate mapping, or into a refusal that says how to get a
 * valid reference. The lookups run inside the store's locked callback, where they select among the
 * snapshot records of one process by session and window. Element calls go through
 * resolve_element_target. Pixel calls start at image_mapping or scroll_point_from_pixels, which
 * reach screenshot_frame_lookup for the scale, while zoomed images take theirs from
 * find_zoom_context. Where more than one record could be meant, the answer is a refusal and not a
 * guess.
 */
#include "driver/snapshots/resolve.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "driver/engine/pipeline.hpp"

namespace quv::snapshots {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;

namespace {

// Used when the pid is known and a well-formed token names a read that is not among its records.
// The longer wording below is for a token that may not have been issued here at all.
constexpr std::string_view kStale = "element_token is stale; call get_window_state again to refresh";
constexpr std::string_view kStaleOrUnknown = "element_token is stale or unknown; call get_window_state again to refresh";
// Added when the session has no current snapshot, where the likely cause is a differing session
// label and a plain "stale" would not help.
constexpr std::string_view kSessionNote =
    "Snapshots belong to the session that read them, and an unnamed one-shot CLI call's session ends with that call, "
    "so pass the same \"session\" label to get_window_state and to this call.";

// Builds the common shape of a refusal: the message as text, and status, code and message in the
// structured part. The message is copied into the object first and moved into the text last; the
// other way round would leave the object with an empty one.
ToolResult refusal(std::string_view code, std::string message, object extra = {}) {
  object structured;
  structured["status"] = "refused";
  structured["refusal"] = object{{"code", code}, {"message", message}};
  // Extra fields go beside "status" and "refusal" at the top level, so one of the same name would
  // replace them.
  for (auto& [k, v] : extra) structured[k] = std::move(v);
  ToolResult r;
  r.content.push_back(engine::ContentItem::of_text(std::move(message)));
  r.structured = std::move(structured);
  r.is_error = true;
  return r;
}

// Gives text such as "current snapshots for pid 42: s0000002a (window 7), s0000002b (window 9)".
std::string snapshot_list(std::uint32_t pid, const std::vector<CurrentSnapshot>& current) {
  std::string out = fmt::format("current snapshots for pid {}: ", pid);
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{} (window {})", current[i].snapshot_id, current[i].window_id);
  }
  return out;
}

// The same pairs in the same order as the text list, for callers that read the structured part.
array snapshot_array(const std::vector<CurrentSnapshot>& current) {
  array out;
  for (const auto& c : current) out.push_back(object{{"snapshot_id", c.snapshot_id}, {"window_id", c.window_id}});
  return out;
}

// Accepts decimal digits alone, with blanks around them allowed: " 12 " gives 12, while "", "-3"
// and "+3" give nothing.
std::optional<std::uint64_t> bare_row(std::string_view token) {
  token = velmoran::text::trim(token);
  if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  // A number too large for 64 bits is reported through ec and gives nothing. The caller then
  // treats the token as malformed, not as a row out of range.
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return n;
}

// An absent window is written as null, so the key is present in the result either way.
value optional_window(std::optional<std::uint64_t> window) { return window ? value(*window) : value(nullptr); }

}  // namespace

// There are three cases, by how much is known. Without a pid there is no process to list snapshots
// for. With a pid but no snapshot the advice is to read the window first, with the note on session
// labels. Otherwise the current snapshots are listed, in the text and in the structured part.
ToolResult stale_element_token_refusal(const std::vector<CurrentSnapshot>& current, std::optional<std::uint32_t> pid) {
  if (!pid) {
    return refusal("stale_element_token",
                   std::string(kStaleOrUnknown) +
                       ". This token cannot be attributed to a pid: this runtime never minted it, or the snapshot it "
                       "names has been gone long enough that the process is no longer known.");
  }
  std::string message =
      current.empty()
          ? fmt::format("{}; pid {} has no current snapshot in this session. Call get_window_state for the window you "
                        "mean, then use the element_token it prints. {}",
                        kStaleOrUnknown, *pid, kSessionNote)
          : fmt::format("{} (a current token names its own pid); {}", kStaleOrUnknown, snapshot_list(*pid, current));
  return refusal("stale_element_token", std::move(message),
                 object{{"pid", *pid}, {"current_snapshots", snapshot_array(current)}});
}

// Gives one of three outcomes: no element was asked for, a row with its window, or a refusal. A
// full token picks its record by snapshot number. A bare row number is accepted only if this
// session has read one window in question exactly once. Both then pass the same checks of window
// and row.
ElementResolution resolve_element_target(SnapshotStore& store, std::uint32_t pid, const value& arguments,
                                         const std::optional<std::string>& session) {
  const auto* o = arguments.if_object();
  const auto* given = o ? o->if_contains("element_token") : nullptr;
  // A missing token, one that is not a string, or arguments that are not an object all count as no
  // element target and not as an error, which leaves the caller to its other ways of addressing.
  if (!given || !given->is_string()) return NoElementTarget{};
  const std::string_view text = given->get_string();
  const auto window = window_id_argument(arguments);

  // The return type is spelled out because the branches return different types. The record
  // pointers collected below lead into the store's state and must not leave this callback.
  return store.locked([&](SnapshotStore::State& state) -> ElementResolution {
    // Static and const so that `records` can refer to it when the pid has no entry, and so that
    // the conditional yields a reference to the stored vector and not a copy.
    static const std::vector<SnapshotRecord> kNone;
    auto at = state.snapshots.find(pid);
    const auto& records = at == state.snapshots.end() ? kNone : at->second;
    std::vector<const SnapshotRecord*> of_session;
    for (const auto& r : records) {
      if (r.session == session) of_session.push_back(&r);
    }
    // Used for the messages only: the session's own reads if it has any, otherwise those of the
    // whole process. No row is resolved through this list.
    std::vector<const SnapshotRecord*> candidates = of_session;
    if (candidates.empty()) {
      for (const auto& r : records) candidates.push_back(&r);
    }

    const SnapshotRecord* record = nullptr;
    std::uint64_t row = 0;
    if (const auto token = parse_element_token(text)) {
      // The number identifies one read by itself, so all records of the pid are searched,
      // whichever session made them. This is why the refusals below can tell a caller to pass the
      // full token.
      for (const auto& r : records) {
        if (r.number == token->number) record = &r;
      }
      // The read was replaced or dropped, or belongs to another pid. The row is not looked up in a
      // newer read, where the same number can mean another element.
      if (!record) {
        const auto current = state.current_snapshots(pid, session);
        std::string message =
            current.empty() ? fmt::format("{}; pid {} has no current snapshot in this session. {}", kStale, pid,
                                          kSessionNote)
                            : fmt::format("{}; {}", kStale, snapshot_list(pid, current));
        return refusal("stale_element_token", std::move(message),
                       object{{"current_snapshots", snapshot_array(current)}});
      }
      row = token->row;
    } else if (const auto n = bare_row(text)) {
      // A bare number does not say which read it came from. The code below looks for the one read
      // it can mean and otherwise sets a reason. `chosen` may be set along with a reason, and then
      // serves only to word the refusal.
      row = *n;
      enum class Reason { none, no_current_snapshot, unattributed_bare_row, stale_bare_row, ambiguous_window };
      Reason reason = Reason::none;
      const SnapshotRecord* chosen = nullptr;
      bool chosen_of_session = false;
      if (window) {
        for (const auto* r : of_session) {
          if (r->window_id == *window) {
            chosen = r;
            chosen_of_session = true;
            break;
          }
        }
        if (!chosen) {
          // Another session's read of this window is picked up so that the refusal can quote its
          // token. The reason is set in the same step, so the row is not taken from it.
          for (const auto& r : records) {
            if (r.window_id == *window) {
              chosen = &r;
              break;
            }
          }
          reason = chosen ? Reason::unattributed_bare_row : Reason::no_current_snapshot;
        }
      } else if (of_session.empty()) {
        // This session has read nothing of the process. One foreign read can be named in the
        // refusal, several cannot be told apart, and none means that there is no snapshot to
        // offer.
        if (records.empty()) {
          reason = Reason::no_current_snapshot;
        } else if (records.size() == 1) {
          chosen = &records.front();
          reason = Reason::unattributed_bare_row;
        } else {
          reason = Reason::ambiguous_window;
        }
      } else if (of_session.size() == 1) {
        // With a single read in the session, the window does not have to be given.
        chosen = of_session.front();
        chosen_of_session = true;
      } else {
        reason = Reason::ambiguous_window;
      }
      if (chosen_of_session) {
        // Finding the session's current record is not enough. If the window was read twice, row 3
        // may have been printed by the first read while the record holds the second. The row is
        // accepted only if the count is 1 and that read is the one on record.
        const auto* count = state.read_count({session.value_or(""), pid, chosen->window_id});
        if (!count) {
          reason = Reason::unattributed_bare_row;
        } else if (count->count != 1 || count->latest != chosen->number) {
          reason = Reason::stale_bare_row;
        }
      }
      // From here a reason of none implies that `chosen` is set and belongs to this session, so
      // `record` is not null after this branch.
      if (reason == Reason::none) {
        record = chosen;
      } else {
        std::string message;
        std::string_view word;
        // Empty when no single read was chosen. The two messages that use it, and that dereference
        // `chosen`, belong to reasons that are set only along with a chosen record.
        const std::string chosen_token = chosen ? format_element_token(chosen->number, row) : std::string();
        switch (reason) {
          case Reason::no_current_snapshot:
            word = "no_current_snapshot";
            message = fmt::format(
                "element_token \"{}\" is a row number, and pid {} has no current snapshot. Call get_window_state, then "
                "pass \"<snapshot_id>:{}\".",
                row, pid, row);
            break;
          case Reason::unattributed_bare_row:
            word = "unattributed_bare_row";
            message = fmt::format(
                "element_token \"{0}\" is a bare row number, and this session has not read window {1}: a row number "
                "names a row of a read you made, and there is none behind it. Pass the full token from the read you "
                "mean (\"{2}\" is row [{0}] of the current snapshot), or call get_window_state and use a row it "
                "prints.",
                row, chosen->window_id, chosen_token);
            break;
          case Reason::stale_bare_row:
            word = "stale_bare_row";
            message = fmt::format(
                "element_token \"{0}\" is a bare row number, and it no longer names the read it was printed in: window "
                "{1} has been read again since, and rows belong to the read that printed them. Acting on it would mean "
                "acting on whatever element now sits at row [{0}], which may not be the element you selected. Pass "
                "the full token from the read you mean (\"{2}\" is row [{0}] of the current snapshot), or re-read and "
                "use a row the new tree prints.",
                row, chosen->window_id, chosen_token);
            break;
          // Only ambiguous_window gets here, since none was handled above.
          default: {
            word = "ambiguous_window";
            std::string list;
            // Offers the same row in each candidate as a ready token. For row 5 that reads
            // "s0000002a:5" (window 7), and so on.
            for (std::size_t i = 0; i < candidates.size(); ++i) {
              if (i) list += ", ";
              list += fmt::format("\"{}\" (window {})", format_element_token(candidates[i]->number, row),
                                  candidates[i]->window_id);
            }
            message = fmt::format(
                "element_token \"{0}\" is a row number, not a token. Pass the full token, <snapshot_id>:{0}: {1}; or "
                "add window_id.",
                row, list);
            break;
          }
        }
        // These two reasons concern one known window. For the others window_id is null and no
        // current snapshot is named.
        const bool names_window = reason == Reason::unattributed_bare_row || reason == Reason::stale_bare_row;
        object extra{{"code", "invalid_element_token"},
                     {"reason", word},
                     {"pid", pid},
                     {"window_id", names_window ? value(chosen->window_id) : value(nullptr)}};
        if (names_window) extra["current_snapshot"] = format_snapshot_id(chosen->number);
        return refusal("invalid_element_token", std::move(message), std::move(extra));
      }
    } else {
      // Neither a token nor a row number, which includes digits that overflow. The example uses
      // the last candidate's real snapshot number if there is one, so that its id exists. The part
      // before the colon, s0000002a in s0000002a:11, is repeated as the id.
      const std::string example =
          candidates.empty() ? std::string("s0000002a:11") : format_element_token(candidates.back()->number, 11);
      return refusal("invalid_element_token",
                     fmt::format("element_token \"{}\" has invalid format: use <snapshot_id>:<row>, e.g. \"{}\" for "
                                 "row [11] of the read whose snapshot_id is {}.",
                                 text, example, example.substr(0, example.find(':'))));
    }

    // This can fail only for a full token, because a bare row with a window was matched by that
    // window already. Neither value is preferred, since either could be the mistaken one.
    if (window && *window != record->window_id) {
      return refusal("conflicting_element_target", "element_token conflicts with window_id");
    }
    if (row < record->rows.size()) {
      const auto& r = record->rows[row];
      // A row that exists but has no element, or is marked as no target, falls through to the
      // refusal below just like a row past the end.
      if (r.element && r.kind != RowKind::no_target) return ElementTarget{r, record->window_id, row};
    }
    const std::string id = format_snapshot_id(record->number);
    const std::size_t count = record->rows.size();
    // The empty case is kept apart because count is unsigned, and 0 - 1 would wrap to a huge
    // number. With 12 rows the text reads "rows [0] to [11] only".
    const std::string rows = count == 0 ? std::string("no rows") : fmt::format("rows [0] to [{}] only", count - 1);
    return refusal("invalid_element_token",
                   fmt::format("element_token {0}:{1} is out of range: snapshot {0} has {2} ({3} element(s)). Row "
                               "numbers belong to one read: a read with a smaller max_elements, max_depth or another "
                               "query can stop before row [{1}]. Use a row printed in {0}, or re-read with a larger "
                               "max_elements (or a query that matches the target) and use that read's rows.",
                               id, row, rows, count));
  });
}

// Built by hand and not through refusal(): the code and reason sit at the top level, with no
// "status" or "refusal" object. The reason is machine-readable, and the text tells the caller
// which read to make next.
ToolResult screenshot_context_missing(FrameMissing reason, std::optional<std::uint32_t> pid,
                                      std::optional<std::uint64_t> window) {
  const std::string w = window ? fmt::format("window {}", *window) : std::string("this window");
  // Fills the suggested call with the numbers that are known. A pid without a window still gives
  // the generic form, since the window is the part the caller has to choose.
  const std::string c = pid && window ? fmt::format("get_window_state(pid:{}, window_id:{})", *pid, *window)
                        : window      ? fmt::format("get_window_state(pid, window_id:{})", *window)
                                      : std::string("get_window_state(pid, window_id)");
  std::string message;
  std::string_view word;
  // There is no default, so a reason added to the enumeration needs its own case, or the word and
  // the message stay empty.
  switch (reason) {
    case FrameMissing::window_never_read:
      word = "window_never_read";
      message = fmt::format(
          "No screenshot of {} in this session: it has not been read yet. Call {} and take x,y from that window's own "
          "screenshot; pixels read off another window's screenshot do not apply to it.",
          w, c);
      break;
    case FrameMissing::no_screenshot:
      word = "no_screenshot";
      message = fmt::format(
          "No screenshot frame for {}: its latest read had no screenshot and the window changed size since the last "
          "one (or it was never captured). Call {} with the default screenshot and take x,y from that image.",
          w, c);
      break;
    case FrameMissing::other_session:
      word = "other_session";
      message = fmt::format(
          "The current screenshot of {} belongs to another session. Call {} on this connection before using pixels.",
          w, c);
      break;
    case FrameMissing::ambiguous_window:
      word = "ambiguous_window";
      message = fmt::format(
          "Pass window_id: this process has several windows without one shared screenshot frame. Then call {} if that "
          "window has no screenshot yet.",
          c);
      break;
  }
  ToolResult r;
  r.content.push_back(engine::ContentItem::of_text(std::move(message)));
  r.structured = object{{"code", "screenshot_context_missing"},
                        {"reason", word},
                        {"pid", pid ? value(*pid) : value(nullptr)},
                        {"window_id", optional_window(window)}};
  r.is_error = true;
  return r;
}

// Finds the frame whose pixels the caller is using. With a window, that window's record in this
// session must have one. Without a window, the session's records must agree on a scale. Frames of
// other sessions are not used, but they do change the reason that is given.
std::variant<ScreenshotFrame, ToolResult> screenshot_frame_lookup(SnapshotStore& store,
                                                                  std::optional<std::uint32_t> pid,
                                                                  std::optional<std::uint64_t> window,
                                                                  const std::optional<std::string>& session) {
  return store.locked([&](SnapshotStore::State& state) -> std::variant<ScreenshotFrame, ToolResult> {
    std::vector<const SnapshotRecord*> candidates;
    const std::vector<SnapshotRecord>* records = nullptr;
    if (pid) {
      if (auto at = state.snapshots.find(*pid); at != state.snapshots.end()) records = &at->second;
    }
    if (records) {
      for (const auto& r : *records) {
        if (r.session == session) candidates.push_back(&r);
      }
    }
    // Reads r.frame without a check, so it may be called only for a record that has one, as both
    // uses below make sure.
    auto frame_of = [](const SnapshotRecord& r) {
      return ScreenshotFrame{r.window_id, r.frame->frame_id, r.frame->scale, r.number};
    };
    if (window) {
      // The first record of the window decides, and one without a frame ends the search with a
      // refusal.
      for (const auto* r : candidates) {
        if (r->window_id != *window) continue;
        if (r->frame) return frame_of(*r);
        return screenshot_context_missing(FrameMissing::no_screenshot, pid, window);
      }
      // Separates a window that some other session has captured from one that nobody has, because
      // the advice differs: the caller may believe that a screenshot already exists.
      const bool other = records && std::any_of(records->begin(), records->end(), [&](const SnapshotRecord& r) {
                           return r.session != session && r.window_id == *window && r.frame;
                         });
      return screenshot_context_missing(other ? FrameMissing::other_session : FrameMissing::window_never_read, pid,
                                        window);
    }
    if (candidates.empty()) return screenshot_context_missing(FrameMissing::window_never_read, pid, window);
    const auto* first = candidates.front();
    // With the window omitted, pixels are still usable if all the session's windows have a frame
    // at the same scale. Scales of 1.5 and 1.5 pass, 1.5 and 2.0 do not, and the 1e-9 absorbs
    // rounding. A single window with a frame passes trivially.
    const bool shared = first->frame && std::all_of(candidates.begin(), candidates.end(), [&](const SnapshotRecord* r) {
                          return r->frame && std::abs(r->frame->scale - first->frame->scale) < 1e-9;
                        });
    if (shared) return frame_of(*first);
    // A single candidate can fail the test above only by lacking a frame, so it is reported as
    // having no screenshot. With several, naming the window is what helps.
    return screenshot_context_missing(
        candidates.size() == 1 ? FrameMissing::no_screenshot : FrameMissing::ambiguous_window, pid, window);
  });
}

// Collects the two facts about a call that the pixel functions need, so that they do not depend on
// the whole call scope.
PixelCaller pixel_caller(const engine::CallScope& scope) {
  return {session_label(scope), scope.options.native_window_pixels};
}

std::variant<double, ToolResult> screenshot_scale_for_action(SnapshotStore& store, std::uint32_t pid,
                                                             std::optional<std::uint64_t> window,
                                                             const PixelCaller& caller) {
  // Checked before the lookup, so a caller that works in native pixels needs no earlier
  // screenshot.
  if (caller.native_window_pixels) return 1.0;
  auto frame = screenshot_frame_lookup(store, pid, window, caller.session);
  if (auto* refused = std::get_if<ToolResult>(&frame)) return std::move(*refused);
  return std::get<ScreenshotFrame>(frame).scale;
}

namespace {

// Truncates toward zero and clamps to the 32-bit range: -1.9 gives -1 and 3e9 gives 2147483647.
// The clamp has to come before the cast, because converting an out-of-range double to an integer
// is undefined. NaN is caught first since it would pass through the clamp unchanged.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(v), lo, hi));
}

}  // namespace

// Multiplies image pixels by the frame's scale and drops the fraction after that, not before: at a
// scale of 1.5, (100.5, 40) gives (150, 60). A refusal from the scale lookup is passed on as it
// is.
std::variant<std::pair<std::int32_t, std::int32_t>, ToolResult> scroll_point_from_pixels(
    SnapshotStore& store, std::uint32_t pid, std::optional<std::uint64_t> window, const PixelCaller& caller, double x,
    double y) {
  auto scale = screenshot_scale_for_action(store, pid, window, caller);
  if (auto* refused = std::get_if<ToolResult>(&scale)) return std::move(*refused);
  const double s = std::get<double>(scale);
  return std::pair{saturate(x * s), saturate(y * s)};
}

// Gives both kinds of image the same form, an origin and a factor. A plain screenshot starts at
// (0, 0) with the frame's scale. A zoomed region brings its own origin and factor, and that path
// does not look at native_window_pixels.
std::variant<ImageMapping, ToolResult> image_mapping(SnapshotStore& store, std::uint32_t pid,
                                                     std::optional<std::uint64_t> window, const PixelCaller& caller,
                                                     bool from_zoom) {
  if (from_zoom) {
    auto zoom = find_zoom_context(store, pid, window, caller.session);
    if (auto* refused = std::get_if<ToolResult>(&zoom)) return std::move(*refused);
    const auto& z = std::get<ZoomContext>(zoom);
    return ImageMapping{z.origin_x, z.origin_y, z.factor};
  }
  auto scale = screenshot_scale_for_action(store, pid, window, caller);
  if (auto* refused = std::get_if<ToolResult>(&scale)) return std::move(*refused);
  return ImageMapping{0, 0, std::get<double>(scale)};
}

// The code appears twice in the structured part: inside "refusal", as in the other refusals, and
// at the top level, where screenshot_context_missing puts its own.
ToolResult zoom_context_missing(std::uint32_t pid, std::optional<std::uint64_t> window) {
  return refusal("zoom_context_missing",
                 "The zoom coordinate context is missing or was replaced by a newer snapshot. Call get_window_state "
                 "and zoom again on the same connection before using from_zoom coordinates.",
                 object{{"code", "zoom_context_missing"}, {"pid", pid}, {"window_id", optional_window(window)}});
}

// Looks for the one zoom that the caller can mean, among this session's records of the process.
// The context is copied out of the callback, so it stays valid after the store is released.
std::variant<ZoomContext, ToolResult> find_zoom_context(SnapshotStore& store, std::uint32_t pid,
                                                        std::optional<std::uint64_t> window,
                                                        const std::optional<std::string>& session) {
  auto found = store.locked([&](SnapshotStore::State& state) -> std::optional<ZoomContext> {
    auto at = state.snapshots.find(pid);
    if (at == state.snapshots.end()) return std::nullopt;
    std::optional<ZoomContext> one;
    int seen = 0;
    for (const auto& r : at->second) {
      // The zoom belongs to a snapshot record, so once a newer read has replaced that record its
      // context is gone too. Without a window, any window of the process qualifies here.
      if (r.session != session || (window && r.window_id != *window) || !r.frame || !r.zoom) continue;
      one = r.zoom;
      ++seen;
    }
    // Two zoomed windows and no window_id give seen = 2, and then none is returned: taking the
    // last would map the point by an origin that may belong to the other image.
    return seen == 1 ? one : std::nullopt;
  });
  if (!found) return zoom_context_missing(pid, window);
  return *found;
}

}  // namespace quv::snapshots
