/*
 * Turns key names and UTF-8 text into press and release events and sends them to one target window
 * while a ForegroundHold keeps it in front. Text passes through three forms: units, half-open
 * ranges of units, then events. Both delivery functions prepare their input first, then take the
 * foreground with the optional focus target, send, and wait for proof of reading where the
 * attachment can give it. Once the foreground is taken, they leave through finish with a
 * DeliveryTurn that says how far the input got, so the turn has to match what was really inserted.
 * A character without a virtual key crosses from the key path to the text path when no modifiers
 * are given.
 */
#include "driver/desktop/keyboard.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/desktop/foreground.hpp"
#include "driver/desktop/mouse.hpp"

namespace quv::desktop {

using namespace std::chrono_literals;
using velmoran::fail;

namespace {

// Counts UTF-16 units, not events: a full chunk of 16 plain characters becomes 32 key events, a
// press and a release for each.
constexpr std::size_t kChunkUnits = 16;
// The delivery errors below spell this out as "2000 ms" in their text, so a change here has to be
// made there too.
constexpr auto kReadWait = 2000ms;
// Stands in for the read proof when the attachment cannot confirm reading.
constexpr auto kSettle = 40ms;
constexpr auto kFocusRequestWait = 350ms;
constexpr auto kFocusClickWait = 500ms;

// Table initialisers give the keysym first and the virtual key second. Lookups lower-case only the
// caller's name, so an entry has to be written in lower case or it can never match.
struct NamedKey {
  std::string_view name;
  Key key;
};

// Names compared lower-cased.
constexpr std::array kNamedKeys{
    NamedKey{" ", {0x20, 0x20}},          NamedKey{"space", {0x20, 0x20}},
    NamedKey{"enter", {0xff0d, 0x0d}},    NamedKey{"return", {0xff0d, 0x0d}},
    NamedKey{"tab", {0xff09, 0x09}},      NamedKey{"esc", {0xff1b, 0x1b}},
    NamedKey{"escape", {0xff1b, 0x1b}},   NamedKey{"backspace", {0xff08, 0x08}},
    NamedKey{"del", {0xffff, 0x2e}},      NamedKey{"delete", {0xffff, 0x2e}},
    NamedKey{"ins", {0xff63, 0x2d}},      NamedKey{"insert", {0xff63, 0x2d}},
    NamedKey{"home", {0xff50, 0x24}},     NamedKey{"end", {0xff57, 0x23}},
    NamedKey{"pgup", {0xff55, 0x21}},     NamedKey{"pageup", {0xff55, 0x21}},
    NamedKey{"pgdn", {0xff56, 0x22}},     NamedKey{"pagedown", {0xff56, 0x22}},
    NamedKey{"up", {0xff52, 0x26}},       NamedKey{"down", {0xff54, 0x28}},
    NamedKey{"left", {0xff51, 0x25}},     NamedKey{"right", {0xff53, 0x27}},
    NamedKey{"ctrl", {0xffe3, 0x11}},     NamedKey{"control", {0xffe3, 0x11}},
    NamedKey{"shift", {0xffe1, 0x10}},    NamedKey{"alt", {0xffe9, 0x12}},
    NamedKey{"win", {0xffeb, 0x5b}},      NamedKey{"cmd", {0xffeb, 0x5b}},
    NamedKey{"meta", {0xffeb, 0x5b}},     NamedKey{"windows", {0xffeb, 0x5b}},
    NamedKey{"command", {0xffeb, 0x5b}},  NamedKey{"capslock", {0xffe5, 0x14}},
    NamedKey{"numlock", {0xff7f, 0x90}},
};

// Kept apart from kNamedKeys because the sets differ: "menu" and "option" mean Alt only as
// modifiers, while "capslock" or "enter" are keys but not modifiers.
constexpr std::array kModifiers{
    NamedKey{"ctrl", {0xffe3, 0x11}},    NamedKey{"control", {0xffe3, 0x11}}, NamedKey{"shift", {0xffe1, 0x10}},
    NamedKey{"alt", {0xffe9, 0x12}},     NamedKey{"menu", {0xffe9, 0x12}},    NamedKey{"option", {0xffe9, 0x12}},
    NamedKey{"win", {0xffeb, 0x5b}},     NamedKey{"windows", {0xffeb, 0x5b}}, NamedKey{"cmd", {0xffeb, 0x5b}},
    NamedKey{"command", {0xffeb, 0x5b}}, NamedKey{"meta", {0xffeb, 0x5b}},
};

// The high half comes first in a UTF-16 pair. Enter and Tab units carry unit 0, so both tests are
// false for them without a look at their kind.
bool is_high_surrogate(char16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(char16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

}  // namespace

// ---- key names ----

std::uint32_t character_keysym(char32_t c) {
  // Latin-1's printable characters are their own keysyms.
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  // X11 gives other characters the keysym 0x1000000 plus the code point: U+20AC becomes 0x10020ac.
  return 0x1000000u + static_cast<std::uint32_t>(c);
}

// Tries a single character first, then the name table, then the function keys. A virtual key of 0
// in the result marks a character without a key of its own, which deliver_keys_foreground uses to
// choose between key and text delivery.
Result<Key> resolve_key_name(std::string_view name) {
  if (name.empty()) return fail("Empty key name");
  std::size_t i = 0;
  const char32_t first = velmoran::text::next_code_point(name, i);
  // Decoding moves i past the first code point, so reaching the end means the name is exactly one
  // character, however many bytes it took. A lone control character passes none of the tests
  // inside and goes on to the table lookup.
  if (i == name.size()) {
    // The bound has to come before the cast: U+0141 cut down to a byte would be 0x41 and pass for
    // the letter A.
    if (first < 0x80 && std::isalpha(static_cast<unsigned char>(first))) {
      // The keysym is the lower-case letter and the virtual key the upper-case one, so "a" and "A"
      // both give {0x61, 0x41}. The case of the name does not add Shift; that has to come as a
      // modifier.
      const auto lower = static_cast<char32_t>(std::tolower(static_cast<unsigned char>(first)));
      return Key{lower, static_cast<std::uint16_t>(std::toupper(static_cast<unsigned char>(first)))};
    }
    if (first >= '0' && first <= '9') return Key{first, static_cast<std::uint16_t>(first)};
    if (first == ' ') return Key{0x20, 0x20};
    // Punctuation and non-ASCII characters end here with virtual key 0, for example "é" as {0xe9,
    // 0}. Delete and the C1 controls, 0x7f to 0x9f, are kept out.
    if (first >= 0x20 && !(first >= 0x7f && first <= 0x9f)) return Key{character_keysym(first), 0};
  }
  const std::string lower = velmoran::text::ascii_lower(name);
  for (const auto& named : kNamedKeys) {
    if (named.name == lower) return named.key;
  }
  // "f1" to "f12" as written: no sign, no leading zero.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f' && lower[1] != '0' && lower[1] != '+') {
    // Both ranges are contiguous, so the number is an offset from F1: "f5" gives keysym 0xffc2 and
    // virtual key 0x74. "f13" fails the range test and ends as an unknown key.
    if (auto n = velmoran::text::plus_decimal(std::string_view(lower).substr(1)); n && *n >= 1 && *n <= 12) {
      return Key{static_cast<std::uint32_t>(0xffbe + *n - 1), static_cast<std::uint16_t>(0x70 + *n - 1)};
    }
  }
  return fail(fmt::format("Unknown key: {}", name));
}

std::optional<Key> modifier_virtual_key(std::string_view name) {
  const std::string lower = velmoran::text::ascii_lower(name);
  for (const auto& named : kModifiers) {
    if (named.name == lower) return named.key;
  }
  return std::nullopt;
}

// ---- text ----

std::vector<TextUnit> text_to_units(std::string_view utf8) {
  std::vector<TextUnit> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = velmoran::text::next_code_point(utf8, i);
    if (c == '\t') {
      out.push_back({TextUnit::Kind::tab, 0});
    } else if (c == '\r' || c == '\n') {
      // Skips the line feed of a CR LF pair so that it counts once: "a\r\n\nb" gives a, Enter,
      // Enter, b.
      if (c == '\r' && i < utf8.size() && utf8[i] == '\n') ++i;
      out.push_back({TextUnit::Kind::enter, 0});
    } else if (c >= 0x10000) {
      // Splits the 20 bits above 0x10000 into two halves of ten. U+1F600 leaves 0xf600, which
      // gives 0xd83d and 0xde00.
      const char32_t v = c - 0x10000;
      out.push_back({TextUnit::Kind::character, static_cast<char16_t>(0xd800 + (v >> 10))});
      out.push_back({TextUnit::Kind::character, static_cast<char16_t>(0xdc00 + (v & 0x3ff))});
    } else {
      out.push_back({TextUnit::Kind::character, static_cast<char16_t>(c)});
    }
  }
  return out;
}

std::vector<UnitRange> chunk_text_units(const std::vector<TextUnit>& units) {
  std::vector<UnitRange> out;
  std::size_t start = 0;
  // Ends the open chunk at `end` and starts the next one there. An empty range is dropped, so
  // adjacent Enters or a final Tab leave no empty chunks.
  auto close = [&](std::size_t end) {
    if (end > start) out.push_back({start, end});
    start = end;
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto& u = units[i];
    if (u.kind != TextUnit::Kind::character) {
      // The first call ends the run before the Enter or Tab, the second makes that unit its own
      // chunk: "ab\tc" becomes [0,2), [2,3), [3,4).
      close(i);
      close(i + 1);
      continue;
    }
    // A high surrogate may not end a chunk when its partner follows.
    const bool pair_starts = is_high_surrogate(u.unit) && i + 1 < units.size() &&
                             units[i + 1].kind == TextUnit::Kind::character;
    // Asks whether this unit, or the whole pair it starts, still fits, and closes before it if
    // not. With 15 plain characters and then a pair, 15 + 2 exceeds 16, so the chunk ends at 15
    // and the pair opens the next.
    if (i - start + (pair_starts ? 2 : 1) > kChunkUnits) close(i);
  }
  close(units.size());
  return out;
}

std::vector<InputEvent> text_unit_inputs(const std::vector<TextUnit>& units, UnitRange range) {
  std::vector<InputEvent> out;
  auto stroke = [&](std::uint32_t keysym, std::uint16_t vk) {
    out.push_back(InputEvent::key(keysym, vk, true));
    out.push_back(InputEvent::key(keysym, vk, false));
  };
  // The number of events is not always twice the number of units, since a surrogate pair yields
  // one press and release. Callers therefore compare what was inserted with events.size().
  for (std::size_t i = range.start; i < range.end; ++i) {
    const auto& u = units[i];
    if (u.kind == TextUnit::Kind::enter) {
      stroke(0xff0d, 0x0d);
    } else if (u.kind == TextUnit::Kind::tab) {
      // The partner must lie inside the range, not just inside the text; a range that cuts a pair
      // makes each half come out as U+FFFD. Joined, 0xd83d and 0xde00 give 0x10000 + 0xf400 +
      // 0x200 = U+1F600.
      stroke(0xff09, 0x09);
    } else if (is_high_surrogate(u.unit) && i + 1 < range.end && is_low_surrogate(units[i + 1].unit)) {
      const char32_t c = 0x10000 + ((char32_t{u.unit} - 0xd800) << 10) + (char32_t{units[i + 1].unit} - 0xdc00);
      stroke(character_keysym(c), 0);
      ++i;
    } else {
      // A lone surrogate cannot be typed as a character of its own.
      stroke(character_keysym(is_high_surrogate(u.unit) || is_low_surrogate(u.unit) ? 0xfffd : u.unit), 0);
    }
  }
  return out;
}

// ---- delivery ----

std::string DeliveryFailure::message() const {
  if (!not_restored) return error.full();
  return error.full() + " Focus was not restored: " +
         (*not_restored == DeliveryTurn::foreground_taken
              ? "another window took the foreground during the call, and the driver does not take it back."
              : "the target window stays in front so input it has not read yet cannot reach the previously "
                "foreground window. Bring that window back once the target settles.");
}

DeliveryResult ensure_element_keyboard_focus(DesktopServices& desktop, const FocusTarget& focus, WindowId target) {
  auto& port = desktop.port();
  const auto& words = desktop.words();
  std::string reason;
  // Only an element of the accessibility layer is asked whether it holds the focus.
  const ElementRef asked = focus.is_msaa ? ElementRef() : focus.element;
  // Failures here only record a reason and fall through to the click; confirmed focus and an
  // unanswered request return at once. If the request succeeds but focus is not confirmed in time,
  // the reason stays empty and the final error leaves that part out.
  if (!focus.element) {
    reason = "missing admitted element";
  } else if (focus.is_msaa) {
    reason = fmt::format("element is an MSAA element, not a {} element", words.ax);
  } else if (auto requested = port.focus_element(focus.element); !requested) {
    // A stopped application would take a click too once it goes on, and
    // each question about its focus would wait as long again.
    if (port.element_unanswered(focus.element)) {
      return std::unexpected(DeliveryFailure{std::move(requested.error()), std::nullopt, true});
    }
    reason = requested.error().full();
  } else if (wait_for_keyboard_focus(desktop, asked, kFocusRequestWait)) {
    return {};
  }
  if (focus.click) {
    if (auto clicked = foreground_click(desktop, target, focus.click->x, focus.click->y, 1, "left", {},
                                        ForegroundClickMode::activate_exact_target);
        !clicked) {
      return std::unexpected(DeliveryFailure{std::move(clicked.error()), std::nullopt});
    }
    // The click alone proves nothing: the element still has to report the focus. For a missing or
    // MSAA element `asked` is empty, so this cannot succeed.
    if (wait_for_keyboard_focus(desktop, asked, kFocusClickWait)) return {};
  }
  return std::unexpected(plain(fmt::format(
      "foreground_unavailable: {} did not confirm keyboard focus on exact {} element [{}] in {}{}; no keyboard input "
      "was sent",
      words.foreground_owner, words.ax, focus.index, window_text(words, target),
      reason.empty() ? std::string() : fmt::format("; {} {} failed: {}", words.ax, words.focus_call, reason))));
}

bool wait_for_keyboard_focus(DesktopServices& desktop, const ElementRef& element, std::chrono::milliseconds budget) {
  auto& port = desktop.port();
  // A failed query counts as "not focused yet", so polling goes on until the budget is spent.
  return poll_desktop(desktop, budget, [&] { return element && port.element_has_focus(element).value_or(false); });
}

DeliveryResult deliver_keys_foreground(DesktopServices& desktop, WindowId target, std::string_view key,
                                       const std::vector<std::string>& modifiers,
                                       const std::optional<FocusTarget>& focus) {
  if (target == 0) return std::unexpected(plain("invalid target hwnd"));
  // The name is resolved before the ForegroundHold exists, so an unknown key is refused without
  // disturbing the foreground.
  auto resolved = resolve_key_name(key);
  if (!resolved) return std::unexpected(DeliveryFailure{std::move(resolved.error()), std::nullopt});
  // A character that no key of the table stands for goes as text, proven
  // read like any text; with modifiers it stays a key.
  if (resolved->virtual_key == 0 && modifiers.empty()) return deliver_text_foreground(desktop, target, key, 0, focus);
  std::vector<Key> held;
  for (const auto& name : modifiers) {
    if (auto m = modifier_virtual_key(name)) held.push_back(*m);
  }
  std::vector<InputEvent> events;
  // Ctrl and Shift with "a" give six events: Ctrl down, Shift down, a down, a up, Shift up, Ctrl
  // up.
  for (const auto& m : held) events.push_back(InputEvent::key(m.keysym, m.virtual_key, true));
  events.push_back(InputEvent::key(resolved->keysym, resolved->virtual_key, true));
  events.push_back(InputEvent::key(resolved->keysym, resolved->virtual_key, false));
  for (auto m = held.rbegin(); m != held.rend(); ++m) events.push_back(InputEvent::key(m->keysym, m->virtual_key, false));

  ForegroundHold delivery(desktop, target, "key delivery");
  auto input = delivery.take(focus);
  if (!input) return std::unexpected(std::move(input.error()));
  InputAttachment* attachment = *input;

  const std::size_t inserted = attachment->send(events);
  // A partial insert counts as unread input, because some of the events may still reach the
  // target. Only when nothing went in is the turn none_sent.
  if (inserted < events.size()) {
    return delivery.finish(inserted > 0 ? DeliveryTurn::inserted_unread : DeliveryTurn::none_sent,
                           std::unexpected(plain(delivery.refused(inserted, events.size(), "key events"))));
  }
  // Without read proof the call still reports success, but under a turn of its own, so that it is
  // not mistaken for all_read.
  if (!attachment->confirms_reading()) {
    velmoran::time::wait_blocking(desktop.clock(), kSettle);
    return delivery.finish(DeliveryTurn::sent_unverified, {});
  }
  if (!attachment->wait_read(kReadWait)) {
    // The read proof (on X11 the ping after the input) stands for the sentinel.
    velmoran::log::warn("quv_driver::desktop::keyboard",
                        fmt::format("foreground input drain: target thread did not consume the sentinel within {} ms",
                                    kReadWait.count()));
    return delivery.finish(
        DeliveryTurn::inserted_unread,
        std::unexpected(plain(fmt::format(
            "input_delivery_stalled: {} did not confirm that the target read the key delivery input within 2000 ms. "
            "{} {}",
            desktop.words().read_confirmer, may_still_appear("It was inserted"), delivery.stalled_tail(*attachment)))));
  }
  return delivery.finish(DeliveryTurn::all_read, {});
}

DeliveryResult deliver_text_foreground(DesktopServices& desktop, WindowId target, std::string_view text,
                                       std::uint32_t delay_ms, const std::optional<FocusTarget>& focus) {
  if (target == 0) return std::unexpected(plain("invalid target hwnd"));
  const auto units = text_to_units(text);
  const std::size_t total = units.size();
  // Empty text succeeds at once, without taking the foreground or focusing the element.
  if (total == 0) return {};

  ForegroundHold delivery(desktop, target, "text delivery");
  auto input = delivery.take(focus);
  if (!input) return std::unexpected(std::move(input.error()));
  auto& attachment = **input;
  auto& port = desktop.port();

  // Holds the state to report if the next step fails: none_sent at first, all_read after each
  // confirmed chunk, inserted_unread once events are in without proof.
  DeliveryTurn turn = DeliveryTurn::none_sent;
  if (!attachment.confirms_reading()) {
    // With no read proof to wait for between chunks, the whole text goes out in one send.
    const auto events = text_unit_inputs(units, {0, total});
    const std::size_t inserted = attachment.send(events);
    if (inserted > 0) turn = DeliveryTurn::inserted_unread;
    if (inserted < events.size()) {
      return delivery.finish(turn, std::unexpected(plain(delivery.refused(inserted, events.size(), "events"))));
    }
    velmoran::time::wait_blocking(desktop.clock(), kSettle);
    return delivery.finish(DeliveryTurn::sent_unverified, {});
  }

  std::vector<UnitRange> chunks;
  if (delay_ms > 0) {
    // One character a chunk: a surrogate pair is one keysym, and its halves
    // sent apart would each come out as U+FFFD.
    for (std::size_t i = 0; i < total;) {
      const bool pair = is_high_surrogate(units[i].unit) && i + 1 < total && is_low_surrogate(units[i + 1].unit);
      const std::size_t end = i + (pair ? 2 : 1);
      chunks.push_back({i, end});
      i = end;
    }
  } else {
    chunks = chunk_text_units(units);
  }
  for (const auto& chunk : chunks) {
    // The front window can change between chunks, so it is checked again before each send. Earlier
    // chunks are all proven read by then, so chunk.start is the number of units read: stopping at
    // 16 of 40 reports 24 not sent.
    const auto front = port.foreground_window();
    if (!delivery.accepted(front)) {
      return delivery.finish(
          DeliveryTurn::foreground_taken,
          std::unexpected(plain(delivery.foreign_foreground_error(
              front, fmt::format("{} of {} text units were read and the remaining {} were not sent.", chunk.start,
                                 total, total - chunk.start)))));
    }
    const auto events = text_unit_inputs(units, chunk);
    const std::size_t inserted = attachment.send(events);
    if (inserted < events.size()) {
      // If nothing of this chunk went in, the turn keeps its earlier value: none_sent for the
      // first chunk, all_read for a later one. The message counts units from 1, so [16,32) reads
      // as 17..32.
      if (inserted > 0) turn = DeliveryTurn::inserted_unread;
      return delivery.finish(
          turn, std::unexpected(plain(fmt::format(
                    "{} inserted only {} of {} key events for text units {}..{} of {} ({} earlier units were read). {}",
                    desktop.words().input_call, inserted, events.size(), chunk.start + 1, chunk.end, total,
                    chunk.start, desktop.words().input_refused))));
    }
    // After a timeout the front window only decides the wording. The turn is inserted_unread
    // either way, because the chunk has already been inserted.
    if (!attachment.wait_read(kReadWait)) {
      const auto now = port.foreground_window();
      const std::string range = fmt::format("text units {}..{} of {} within 2000 ms; {} earlier units were read.",
                                            chunk.start + 1, chunk.end, total, chunk.start);
      if (delivery.accepted(now)) {
        return delivery.finish(
            DeliveryTurn::inserted_unread,
            std::unexpected(plain(fmt::format(
                "text_delivery_stalled: the target did not read {} Those units were inserted and may still appear in "
                "the target. Nothing was retried; inspect the target before sending the rest. {}",
                range, delivery.stalled_tail(attachment)))));
      }
      return delivery.finish(
          DeliveryTurn::inserted_unread,
          std::unexpected(plain(delivery.foreign_foreground_error(
              now, fmt::format("the target did not read {} Those units were inserted and may still appear in another "
                               "window.",
                               range)))));
    }
    turn = DeliveryTurn::all_read;
    // There is no pause after the last chunk: three characters with a delay wait twice.
    if (delay_ms > 0 && chunk.end < total) {
      velmoran::time::wait_blocking(desktop.clock(), std::chrono::milliseconds(delay_ms));
    }
  }
  // The text is not empty here, so at least one chunk was sent and confirmed, and the turn is
  // all_read.
  return delivery.finish(turn, {});
}

std::string may_still_appear(std::string_view sent) {
  return fmt::format("{} and may still appear in the target. Nothing was retried; inspect the target before repeating "
                     "it.",
                     sent);
}

}  // namespace quv::desktop
