/*
 * Puts text into desktop elements by three routes and reports how far each one got, judged by
 * reading the element back. The first rewrites a whole value, the second inserts at the caret and
 * resends a lost tail, and the third fills an empty focused document from a bounded worker. That
 * third route has two parties, the worker and the waiting caller, which settle through one atomic
 * cell per call who may still act. A second flag, held by the desktop services and so seen by
 * later calls, says that a write is running and may still land.
 */
#include "driver/desktop/text_input.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "driver/desktop/bounded_call.hpp"
#include "driver/desktop/windows.hpp"

namespace quv::desktop {

namespace {

using namespace std::chrono_literals;

// The waits around read-backs: one 40 ms pause after a send, then up to 20 reads 30 ms apart, so a
// field that keeps changing costs about 600 ms per pass on top of the reads themselves.
constexpr auto kAfterSend = 40ms;
constexpr auto kSettlePoll = 30ms;
constexpr int kSettleReads = 20;
constexpr int kRetypes = 2;

std::string without_returns(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// The byte offsets of the scalar values of valid-or-not UTF-8: a lead byte
// starts one, continuation bytes belong to it.
std::vector<std::size_t> scalar_starts(std::string_view s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) out.push_back(i);
  }
  // The closing offset lets unit i be the bytes from out[i] to out[i + 1], the last one included,
  // and makes the count size() - 1. "aé" is three bytes and gives {0, 1, 3}, so two units; an
  // empty string gives {0}, so none.
  out.push_back(s.size());
  return out;
}

void pause(DesktopServices& desktop, std::chrono::milliseconds d) {
  if (d.count() > 0) velmoran::time::wait_blocking(desktop.clock(), d);
}

std::optional<std::string> read_field(DesktopServices& desktop, const ElementRef& field) {
  auto text = desktop.port().element_text(field);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Returns the first error and stops there, so with a delay the characters before the failing one
// may already be in the field.
std::optional<Error> send(DesktopServices& desktop, const ElementRef& field, std::string_view text,
                          std::uint32_t delay_ms) {
  auto& port = desktop.port();
  if (delay_ms == 0) {
    auto sent = port.insert_text_at_caret(field, text);
    return sent ? std::nullopt : std::optional<Error>(std::move(sent.error()));
  }
  const auto starts = scalar_starts(text);
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    // The delay falls between characters, not before the first or after the last: five characters
    // at 10 ms wait four times.
    if (i > 0) pause(desktop, std::chrono::milliseconds(delay_ms));
    auto sent = port.insert_text_at_caret(field, text.substr(starts[i], starts[i + 1] - starts[i]));
    if (!sent) return std::move(sent.error());
  }
  return std::nullopt;
}

}  // namespace

// Works on whole scalar values so that a cut never falls inside a multi-byte character. With "say
// " before and "say hello" after, the prefix is 4 and the suffix 0, which leaves "hello".
std::string inserted_text(std::string_view before, std::string_view after) {
  const std::string b = without_returns(before), a = without_returns(after);
  const auto bs = scalar_starts(b), as = scalar_starts(a);
  auto unit = [](const std::string& s, const std::vector<std::size_t>& st, std::size_t i) {
    return std::string_view(s).substr(st[i], st[i + 1] - st[i]);
  };
  const std::size_t bn = bs.size() - 1, an = as.size() - 1;
  std::size_t prefix = 0;
  while (prefix < bn && prefix < an && unit(b, bs, prefix) == unit(a, as, prefix)) ++prefix;
  std::size_t suffix = 0;
  // The suffix may not reach into the prefix, or repeated characters would be counted twice. From
  // "aa" to "aaa" the prefix takes 2, nothing of the old text is left for a suffix, and the result
  // is "a".
  while (suffix < bn - prefix && suffix < an - prefix &&
         unit(b, bs, bn - 1 - suffix) == unit(a, as, an - 1 - suffix)) {
    ++suffix;
  }
  return a.substr(as[prefix], as[an - suffix] - as[prefix]);
}

std::optional<ValueAppend> append_element_value(DesktopServices& desktop, const ElementRef& element,
                                                std::string_view text, const Result<std::string>& current) {
  if (!current) return std::nullopt;
  ValueAppend write{*current, *current + std::string(text), std::nullopt};
  auto after = desktop.port().set_element_text_read_back(element, write.expected);
  if (!after) return std::nullopt;
  write.after = std::move(*after);
  return write;
}

// Appending an empty text leaves expected equal to before, so it stays "pending" even when the
// read-back matches.
std::string_view value_readback_status(const ValueAppend& write) {
  return write.after && *write.after == write.expected && *write.after != write.before ? "confirmed" : "pending";
}

KeyEventsOutcome type_with_key_events(DesktopServices& desktop, const ElementRef& field, std::string_view text,
                                      std::uint32_t delay_ms) {
  KeyEventsOutcome out;
  out.before = read_field(desktop, field);
  out.error = send(desktop, field, text, delay_ms);
  pause(desktop, kAfterSend);
  out.after = read_field(desktop, field);
  // The floor of 30 ms also makes a resend go character by character when the first send went in
  // one piece with a delay of 0.
  const auto retype_delay = std::max<std::uint32_t>(delay_ms, 30);
  const std::string wanted = without_returns(text);
  for (int pass = 0; pass < kRetypes && !out.error; ++pass) {
    for (int i = 0; i < kSettleReads; ++i) {
      pause(desktop, kSettlePoll);
      auto again = read_field(desktop, field);
      // Two equal reads in a row count as settled, and so do two failed ones. If that never
      // happens, the last read is the one judged below.
      const bool settled = again == out.after;
      out.after = std::move(again);
      if (settled) break;
    }
    if (!out.before || !out.after) break;
    const std::string got = inserted_text(*out.before, *out.after);
    // Resends only when the field gained a proper, non-empty beginning of the text. For "hello", a
    // gain of "he" sends "llo"; a gain of nothing, of "hxl" or of five or more bytes ends the
    // loop, since there is no clear point to continue from.
    if (got.empty() || got.size() >= wanted.size() || !wanted.starts_with(got)) break;
    out.error = send(desktop, field, std::string_view(wanted).substr(got.size()), retype_delay);
    pause(desktop, kAfterSend);
    out.after = read_field(desktop, field);
  }
  // A field that already held "hello" and did not change contains the text but is not verified,
  // because nothing shows that this call put it there.
  out.verified = out.before && out.after && *out.after != *out.before &&
                 out.after->find(text) != std::string::npos;
  return out;
}

namespace {

// "\r\n" and a lone "\r" as "\n": a document may keep its lines either way.
std::string line_feeds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') out.push_back(s[i]);
    else if (i + 1 == s.size() || s[i + 1] != '\n') out.push_back('\n');
  }
  return out;
}

// The declined write, with the worker thread and the step that declined it
// at debug level.
FocusedTyping not_applicable(const DesktopWords& words, std::string_view stage) {
  namespace log = velmoran::log;
  log::write(log::Level::debug, "focused_document_type", fmt::format("focused {} type path not applicable", words.ax),
             {{"thread_id", std::to_string(::gettid())}, {"stage", std::string(stage)}});
  // The default result is a decline with an empty reason; the stage goes to the log only.
  return {};
}

// The window is the one in front and still there, its process readable
// and, when one is expected, that one.
bool is_still_exact_foreground(DesktopPort& port, WindowId window, std::optional<std::uint32_t> pid) {
  // Without an expected pid the owner must still be readable and non-zero.
  if (window == 0 || port.foreground_window() != window || !port.window_exists(window)) return false;
  const auto owner = port.window_pid(window);
  return owner && *owner != 0 && (!pid || *owner == *pid);
}

// The element is an enabled Document holding the keyboard focus.
bool is_exact_focused_document(DesktopPort& port, const ElementRef& element) {
  auto reader = port.open_tree_reader();
  if (!reader) return false;
  // The element is read afresh on each call, and a focus that cannot be read counts as not held.
  auto node = (*reader)->read(element);
  return node && node->props.control_type == "Document" && node->props.enabled == true &&
         port.element_has_focus(element) == true;
}

using Written = std::optional<std::string>;  // none: written and checked; else what failed after dispatch

// Writes the text, checks it, puts the caret at the document's end and
// checks that nothing else moved meanwhile.
Written write_focused_document_value(DesktopPort& port, const ElementRef& field, WindowId window, std::uint32_t pid,
                               std::string_view text) {
  const auto& w = port.words();
  // Even a refused write returns a reason, which the caller turns into `unknown`: from here on no
  // failure may become a decline, or the text could be typed a second time.
  if (!port.set_element_text(field, text)) return fmt::format("{} failed after dispatch", w.value_set_call);
  const std::string wanted = line_feeds(text);
  auto back = port.element_text(field);
  if (!back) return fmt::format("{} read-back failed after dispatch", w.value_interface);
  if (line_feeds(*back) != wanted) return fmt::format("{} read-back did not match after dispatch", w.value_interface);
  // Offsets count characters of the text as the document holds it.
  const auto end = static_cast<std::int32_t>(scalar_starts(*back).size() - 1);
  // The end is counted on the text read back, not on the text sent. "one\r\ntwo é" kept as
  // "one\ntwo é" ends at 9, although the sent form has 10 characters and the kept one 10 bytes.
  if (!port.set_caret_offset(field, end)) {
    return fmt::format("{} caret placement failed after dispatch", w.text_interface);
  }
  auto caret = port.caret_offset(field);
  if (!caret) return fmt::format("{} caret read-back failed after dispatch", w.text_interface);
  if (*caret != end) return fmt::format("{} caret was not at the document end after dispatch", w.text_interface);
  // The value is read a second time because the first match was made before the caret moved.
  auto last = port.element_text(field);
  if (!last) return fmt::format("Final {} read-back failed after dispatch", w.value_interface);
  if (line_feeds(*last) != wanted) return fmt::format("{} changed during caret placement", w.value_interface);
  if (!is_still_exact_foreground(port, window, pid)) return std::string("Foreground identity changed after dispatch");
  const auto focused = port.element_has_focus(field);
  if (!focused) return std::string("Focused element read-back failed after dispatch");
  if (!*focused || !is_exact_focused_document(port, field)) {
    return std::string("Focused Document target changed after dispatch");
  }
  return std::nullopt;
}

// The probe, the second look right before the write, the claim and the
// write. `write_state`: 0 no write started, 1 a write started, 2 abandoned
// by the caller; each side moves it only from 0.
FocusedTyping type_into_focused_document(DesktopPort& port, std::atomic<bool>& in_flight, WindowId window,
                                         std::optional<std::uint32_t> expected_pid, std::string_view text,
                                         std::atomic<int>& write_state) {
  using Kind = FocusedTyping::Kind;
  const auto& words = port.words();
  // A caller that gave up before the worker got going has set the cell to 2, so the probe is not
  // even begun.
  if (write_state.load() != 0) return not_applicable(words, "cancelled_before_probe");
  if (!is_still_exact_foreground(port, window, std::nullopt)) {
    return not_applicable(words, "target_not_exact_foreground");
  }
  // This pid is kept for the later checks, so a window that passes to another process before or
  // during the write is noticed even when the caller expected no particular one.
  const auto pid = port.window_pid(window);
  if (!pid || *pid == 0) return not_applicable(words, "target_pid_unavailable");
  if (expected_pid && *pid != *expected_pid) return not_applicable(words, "target_pid_mismatch");
  auto field = port.focused_editable(window);
  if (!field || !*field) return not_applicable(words, "focused_element_unavailable");
  if (!is_exact_focused_document(port, **field)) return not_applicable(words, "focused_element_not_exact_document");
  auto current = port.element_text(**field);
  if (!current) return not_applicable(words, "value_unavailable");
  // Only an empty document qualifies, since the write sets the whole value and would replace what
  // is there.
  if (!current->empty() || !is_still_exact_foreground(port, window, *pid)) {
    return not_applicable(words, "initial_eligibility_not_met");
  }
  // Looked at again right before the write: the user may have moved on.
  auto again = port.focused_editable(window);
  if (!again || !*again) return not_applicable(words, "focused_element_changed_before_write");
  if (!is_still_exact_foreground(port, window, *pid) || !port.same_element(**again, **field) ||
      !is_exact_focused_document(port, **again)) {
    return not_applicable(words, "target_or_focus_changed_before_write");
  }
  // Equal to the first read means still empty, so text that arrived between the two looks is not
  // overwritten.
  auto before = port.element_text(**field);
  if (!before) return not_applicable(words, "value_unavailable_before_write");
  if (*before != *current) return not_applicable(words, "value_changed_or_read_only_before_write");
  // Raised before the claim, so a caller that wins it meanwhile does not
  // type natively either.
  in_flight.store(true);
  struct Lowered {
    std::atomic<bool>& flag;
    // Lowers the flag on every way out, a lost claim and an exception from the write included;
    // left raised, it would make later calls that do not complete report a write in flight.
    ~Lowered() { flag.store(false); }
  } lowered{in_flight};
  int idle = 0;
  // Winning moves the cell from 0 to 1, after which the caller can no longer abandon the call.
  // Losing means the caller set 2 and may be typing natively, so nothing is written.
  if (!write_state.compare_exchange_strong(idle, 1)) return not_applicable(words, "cancelled_before_write");
  if (auto failed = write_focused_document_value(port, **field, window, *pid, text)) {
    return FocusedTyping{Kind::unknown, std::move(*failed)};
  }
  return FocusedTyping{Kind::written, {}};
}

}  // namespace

FocusedTyping focused_typing_worker(DesktopServices& desktop, WindowId window, std::string_view text,
                                    std::optional<std::uint32_t> expected_pid) {
  using Kind = FocusedTyping::Kind;
  auto& port = desktop.port();
  if (is_chromium_target_window(port, window)) return {};
  // Shared ownership, because the worker can outlive this call once the deadline passes. For the
  // same reason the work holds its own copy of the text and shares the port and the flag.
  auto state = std::make_shared<std::atomic<int>>(0);
  auto work = [port = desktop.shared_port(), in_flight = desktop.focused_write_in_flight(), window, expected_pid,
               text = std::string(text), state](const FlightToken&) {
    return type_into_focused_document(*port, *in_flight, window, expected_pid, text, *state);
  };
  const auto& words = desktop.words();
  auto run = run_bounded_uia_call<FocusedTyping>(
      words, desktop.clock(), desktop.focused_typing_gate(),
      {"focused document typing", "native typing if no write started; otherwise an unknown-effect result without retry",
       std::chrono::milliseconds(200)},
      std::move(work));
  if (run.outcome == BoundedOutcome::completed) return std::move(*run.value);
  int idle = 0;
  // Succeeds only while no write has started, and then stops the worker from starting one later.
  const bool abandoned = state->compare_exchange_strong(idle, 2);
  // A write under way may still land, whoever claimed the cell.
  if (desktop.focused_write_in_flight()->load()) {
    return {Kind::unknown, fmt::format("focused {} write is still in flight", words.ax)};
  }
  // Comes after the flag check on purpose: a call turned away by the gate has an untouched cell of
  // its own, yet an earlier call's write may still be landing.
  if (abandoned || run.outcome == BoundedOutcome::skipped) return {};
  // Reached when this call's write had claimed the cell and has since ended, but its answer did
  // not get back in time.
  if (run.outcome == BoundedOutcome::timed_out) return {Kind::unknown, fmt::format("focused {} call timed out", words.ax)};
  return {Kind::unknown, fmt::format("focused {} worker ended without a result", words.ax)};
}

// A class name that cannot be read counts as no match, and the prefix must be whole:
// "HwndWrapper[App;;1]" passes, "HwndWrappe" does not.
bool is_hwnd_wrapper_window(DesktopPort& port, WindowId window) {
  constexpr std::string_view kPrefix = "HwndWrapper";
  const auto name = port.class_name(window);
  return name && name->starts_with(kPrefix);
}

}  // namespace quv::desktop
