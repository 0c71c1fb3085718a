// type_text: text into the window in front (desktop scope), into a target
// window through real input in the foreground, or without the front: an
// element's value appended to, or text inserted at the caret of the
// window's focused field; each answer says how far the text is known to
// have arrived.

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "driver/desktop/foreground.hpp"
#include "driver/desktop/text_input.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/input/element_checks.hpp"
#include "driver/input/key_prep.hpp"
#include "driver/input/tools.hpp"
#include "driver/snapshots/sanitize.hpp"

namespace quv::input {

namespace {

namespace asio = boost::asio;
using boost::json::object;
using desktop::FocusedTyping;
using engine::member;
using velmoran::async::run_blocking_checked;

// Applied before the delay is narrowed to 32 bits.
constexpr std::uint64_t kMaxDelayMs = 200;
// Terminals and editors that take typed characters from a channel the
// background routes cannot reach.
constexpr std::string_view kTerminalClasses[] = {"CASCADIA_HOSTING_WINDOW_CLASS", "ConsoleWindowClass", "mintty",
                                                 "nvim", "Vim"};

// Sent as the reason of the escalation in posted_type, when the field could not be read back or
// did not come to hold the text.
constexpr std::string_view kForegroundReason =
    "background insert could not be confirmed \u2014 re-call with delivery_mode:\"foreground\" if a screenshot shows "
    "the text didn't land.";

// The pause between text units: a non-negative integer, at most 200 ms;
// anything else means none.
std::uint32_t delay_ms_arg(const value& arguments) {
  // 5000 gives 200; -5, 1.5 and "20" give 0.
  return static_cast<std::uint32_t>(std::min(unsigned_arg_or(arguments, "delay_ms", 0), kMaxDelayMs));
}

// A key with a null value counts as present here. An `"x": null` is therefore enough to make a
// call count as addressed and to skip the focused-document write. Arguments that are no object
// hold no key.
bool has_key(const value& arguments, std::string_view key) {
  const auto* o = arguments.if_object();
  return o && o->contains(key);
}

ToolResult with_structure(std::string text, object structured) {
  ToolResult r = text_result(std::move(text));
  r.structured = std::move(structured);
  return r;
}

// A key-events typing whose field changed to hold the text: still not
// proof that it went where it was meant to.
object key_events_unverified_result(std::size_t n) {
  // posted_type starts from this object and overwrites `verify` when the read-back showed
  // something weaker.
  return object{{"path", "key_events"},
                {"characters", n},
                {"verified", false},
                {"verify", "changed_contains"},
                {"effect", "unverifiable"}};
}

// Takes a written or an unknown outcome; write_focused_document filters out a declined one first.
// Anything but a written outcome is reported as perhaps done.
ToolResult focused_document_result(const FocusedTyping& typed, std::size_t n) {
  if (typed.kind == FocusedTyping::Kind::written) {
    return with_structure(
        fmt::format("Wrote and verified {} character(s) in the focused Document; caret is at the document end.", n),
        object{{"path", "ax"}, {"characters", n}, {"verified", true}, {"verify", "confirmed"}, {"effect", "confirmed"}});
  }
  // Marked not retryable because the text may already be in the document, and sending it again
  // could enter it twice.
  return with_structure(fmt::format("Focused Document text may have been written but could not be verified ({}). "
                                    "Inspect the current document before retrying.",
                                    typed.reason),
                        object{{"path", "ax"},
                               {"characters", n},
                               {"verified", false},
                               {"verify", "unverifiable"},
                               {"effect", "unverifiable"},
                               {"retryable", false}});
}

// Settles the text, process, element and window of a call, gathers them in a Call and passes that
// to foreground_type or background_type; desktop-scope calls go to desktop_type instead. The
// background route tries to append to an element's value first and falls back to posted_type. Once
// text may have been sent, the answers say so rather than trying another route, so that it is not
// entered twice.
class TypeTextTool final : public engine::DriverTool {
 public:
  explicit TypeTextTool(InputServices services) : s_(std::move(services)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return type_text_descriptor(); }

  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    // Comes first because a desktop call needs no pid and has its own strict reading of the
    // fields.
    if (desktop_scope(arguments)) co_return co_await desktop_type(scope, arguments);
    const auto given_text = string_arg(arguments, "text");
    // An empty string is accepted; just an absent or ill-typed `text` ends here.
    if (!given_text) co_return engine::tool_error_result("Missing required string field: text");
    // Everything that follows, the character count and the read-back comparison included, works on
    // the stripped text. Comparing with the text as given would report a mismatch for tags that
    // were never sent.
    const std::optional<std::string> text(snapshots::strip_trailing_protocol_tags(*given_text));
    auto pid = pid_arg(arguments);
    if (!pid) co_return std::move(pid.error());
    auto resolution = snapshots::resolve_element_target(*s_.store, *pid, arguments, snapshots::session_label(scope));
    if (auto* refused = std::get_if<ToolResult>(&resolution)) co_return std::move(*refused);
    // Points into `resolution`. The Call built below carries this pointer on, which holds because
    // the typing coroutines are awaited inside this frame.
    const auto* element = std::get_if<snapshots::ElementTarget>(&resolution);
    const bool foreground = delivery_mode_arg(arguments) == DeliveryChoice::foreground;
    // A background write to an element the read saw enabled asks again in
    // the write's own hand-off, before anything is sent.
    const bool ask_in_write = !foreground && read_as_enabled(element);
    // Foreground calls and elements not read as enabled are asked now, before a click or a cursor
    // movement can happen.
    if (!ask_in_write) {
      if (auto refused = co_await refuse_disabled_element(s_, "type_text", element, *pid)) co_return std::move(*refused);
    }
    const auto pixel = pixel_form(arguments);
    if (pixel && element) {
      co_return engine::tool_error_result("Pass either element_token (ax) or x,y (px) to type_text, not both.");
    }
    // An element's own window wins over a `window_id` argument, and the process's first window is
    // looked up when neither is given.
    WindowId window = 0;
    if (element) {
      window = element->window_id;
    } else if (auto w = unsigned_arg(arguments, "window_id")) {
      window = *w;
    } else {
      auto first = co_await first_window_of(s_, *pid);
      if (!first) co_return std::move(first.error());
      window = *first;
    }
    // The click gives the field the focus, so the text has to come after it. A failed click ends
    // the call before any text is sent, as the text could otherwise land in whatever field had the
    // focus.
    if (pixel) {
      PixelClickRequest click{*pid, window, pixel->first, pixel->second, foreground, flag_arg(arguments, "from_zoom")};
      if (auto failed = co_await focus_by_pixel_click(s_, scope, arguments, click)) co_return std::move(*failed);
    }
    const std::uint32_t delay = delay_ms_arg(arguments);
    const std::string session = engine::session_name_arg(scope).value_or("");
    std::optional<desktop::Point> point;
    // A row without a valid point still gets its action begun on the overlay, but the cursor is
    // not moved.
    if (element && element->row.point_valid) point = desktop::Point{element->row.screen_x, element->row.screen_y};
    if (element) {
      s_.overlay->begin_action(session, "type_text", window);
      if (point) co_await s_.overlay->animate_cursor_for_action(session, point->x, point->y, std::nullopt);
    } else if (!pixel) {
      co_await glide_cursor_to_window(s_, scope, std::nullopt, window);
    }
    // Filled by position, so the order of Call's members matters here: `delay` and the count are
    // both plain integers and would be swapped without an error.
    Call call{*pid, window, *text, engine::char_count(*text), delay, element, ask_in_write};
    if (foreground) {
      // Decided by the presence of the keys, not by their values. An unaddressed call leaves the
      // choice of field to the focus and may use the focused-document write.
      const bool addressed = has_key(arguments, "element_token") || has_key(arguments, "x") || has_key(arguments, "y");
      co_return co_await foreground_type(call, addressed);
    }
    co_return co_await background_type(call);
  }

 private:
  // One call's settled facts, passed by reference to the typing routes.
  struct Call {
    std::uint32_t pid = 0;
    WindowId window = 0;
    std::string text;
    // The count from engine::char_count, used for the answers; the text itself is what gets sent.
    std::size_t n = 0;
    std::uint32_t delay = 0;
    // Borrowed from the resolution in invoke's frame; null when the call names no element.
    const snapshots::ElementTarget* element = nullptr;
    // The element's enabled state has still to be asked by background_type. When this is true
    // `element` must not be null, since that code follows the pointer without a check.
    bool enabled_unasked = false;
  };

  // An empty return means the route was declined and the caller may type in another way. Any
  // result is final and has to be returned as it is, because text may have been written. The
  // desktop path passes no pid, the window path passes the call's.
  asio::awaitable<std::optional<ToolResult>> write_focused_document(WindowId window,
                                                                    std::optional<std::uint32_t> pid,
                                                                    const std::string& text, std::size_t n) const {
    auto work = [this, window, pid, text] {
      return desktop::focused_typing_worker(s_.desktop(), window, text, pid);
    };
    auto typed = co_await run_blocking_checked(s_.blocking, "focused document typing", std::move(work));
    // A failed hand-off does not tell how far the write got. It is reported as unknown and not as
    // declined, since a decline would let the caller type the same text again.
    if (!typed) {
      co_return focused_document_result({FocusedTyping::Kind::unknown,
                                         fmt::format("focused {} task failed", s_.desktop().words().ax)},
                                        n);
    }
    if (typed->kind == FocusedTyping::Kind::declined) co_return std::nullopt;
    co_return focused_document_result(*typed, n);
  }

  asio::awaitable<ToolResult> desktop_type(const engine::CallScope& scope, const value& arguments) const {
    // The strict typed reader replaces the single-field readers of invoke, so any fault in the
    // fields is refused before the front window is looked up.
    auto input = contract::read_type_text_input(arguments);
    if (!input) co_return refusal_of(std::move(input.error()));
    auto front = co_await foreground_window(s_);
    if (!front) co_return std::move(front.error());
    co_await glide_cursor_to_window(s_, scope, std::nullopt, *front);
    input->text = std::string(snapshots::strip_trailing_protocol_tags(input->text));
    const std::size_t n = engine::char_count(input->text);
    // The document write goes to whatever holds the focus, so it is tried just when the call names
    // no particular place.
    if (!has_key(arguments, "element_token") && !has_key(arguments, "x") && !has_key(arguments, "y")) {
      if (auto written = co_await write_focused_document(*front, std::nullopt, input->text, n)) {
        co_return std::move(*written);
      }
    }
    // Aims at the window found in front at the start, the same one the document write was offered
    // to, rather than looking up the front again.
    auto typing = [this, w = *front, text = input->text] {
      return desktop::deliver_text_foreground(s_.desktop(), w, text);
    };
    auto typed = co_await run_blocking_checked(s_.blocking, "desktop typing", std::move(typing));
    if (!typed) co_return engine::tool_error_result("desktop type task failed: " + typed.error().message);
    if (!*typed) co_return delivery_error_result(typed->error());
    // Nothing is read back on this route, so the effect stays unverifiable even though the
    // delivery reported no error.
    co_return with_structure(
        fmt::format("Typed {} character(s) into the foreground application (scope:desktop).", n),
        object{{"scope", "desktop"},
               {"path", s_.desktop().words().input_call},
               {"characters", n},
               {"effect", "unverifiable"}});
  }

  // Three ways to settle the focus: an element is checked and handed on as a focus target; an
  // unaddressed call offers the text to the focused document first; a call addressed by pixels
  // does neither, as its click has already placed the focus.
  asio::awaitable<ToolResult> foreground_type(const Call& call, bool addressed) const {
    std::optional<desktop::FocusTarget> focus;
    if (call.element) {
      // Has to pass before the real input starts; on success it yields the screen point that goes
      // into the focus target, on failure the refusal to return.
      auto actionable = ensure_element_actionable(s_.desktop().port(), call.window, call.element->row_number,
                                                  snapshots::row_point(call.element->row),
                                                  "foreground typing", checked_element(call.element->row));
      if (auto* refused = std::get_if<ToolResult>(&actionable)) co_return std::move(*refused);
      focus = desktop::FocusTarget{call.element->row.element, call.element->row_number,
                                   std::get<desktop::Point>(actionable),
                                   call.element->row.kind == snapshots::RowKind::legacy};
    } else if (!addressed) {
      auto written = co_await write_focused_document(call.window, call.pid, call.text, call.n);
      if (written) co_return std::move(*written);
    }
    // `focus` is empty unless the call named an element. The lambda owns its copies of the text
    // and the target, while the answers below still read the call.
    auto typing = [this, w = call.window, text = call.text, delay = call.delay, focus = std::move(focus)] {
      return desktop::deliver_text_foreground(s_.desktop(), w, text, delay, focus);
    };
    auto typed = co_await run_blocking_checked(s_.blocking, "typing", std::move(typing));
    if (!typed) co_return task_error(typed.error().message);
    // Text delivery failed after the hand-off succeeded; the pid and window go along so the
    // refusal can name the target.
    if (!*typed) {
      co_return delivery_error_result(typed->error(), s_.desktop().words(), "type_text", call.pid, call.window);
    }
    co_return with_structure(fmt::format("\u2705 Typed {} char(s) on pid {} via {} (delivery_mode:foreground).", call.n,
                                         call.pid, s_.desktop().words().input_call),
                             object{{"path", "key_events"}, {"characters", call.n}, {"effect", "unverifiable"}});
  }

  // The background routes cannot reach the window: a refusal before anything
  // is sent. Blocks.
  bool background_unreachable(WindowId w, bool element) const {
    auto& desktop = s_.desktop();
    auto& port = desktop.port();
    const std::string cls = port.class_name(w).value_or("");
    for (auto prefix : kTerminalClasses) {
      // A prefix match that minds the case: "mintty" also covers a class name that continues after
      // it, while "Mintty" is not covered.
      if (cls.starts_with(prefix)) return true;
    }
    // X11's background text routes go through the accessibility layer,
    // not through posted events, so the posted-event test is not theirs.
    if (port.platform() != desktop::Platform::linux &&
        desktop::classify_background_target(desktop, w, BackgroundEventKind::text_input)) {
      return true;
    }
    // Such a window is out of reach just for text meant for its focused field. A named element can
    // still be written to directly.
    return !element && desktop::is_hwnd_wrapper_window(port, w);
  }

  // What became of the attempt to append to an element's value. `write` is empty when the append
  // did not succeed; `status` and `chromium` carry meaning just when it is set.
  struct Appended {
    std::optional<desktop::ValueAppend> write;
    std::string_view status = "pending";
    bool chromium = false;
  };

  // The checks before anything is sent and, for an element, its value
  // appended to and read back: one hand-off.
  asio::awaitable<ToolResult> background_type(const Call& call) const {
    // What the hand-off found, read by the caller in this order: an answer ends the call, an
    // unreachable window is refused, and an append that succeeded is reported. If none of them
    // holds, posted_type runs.
    struct Prelude {
      std::optional<ToolResult> answer;  // a disabled element, an application that did not answer
      bool unreachable = false;
      std::optional<Appended> appended;
    };
    // Holding `call` by reference works because this coroutine is suspended until the work is done
    // and the Call lives in invoke's frame meanwhile.
    auto work = [this, &call] {
      Prelude out;
      auto& desktop = s_.desktop();
      auto& port = desktop.port();
      // Fills in the answer for an application that did not respond. `sent` tells whether text may
      // already be on its way: nothing before the write, a phrase after it.
      const auto unanswered = [&](std::optional<std::string_view> sent) {
        out.answer = unanswered_app_result(desktop.words(), "type_text", call.pid, call.window, sent);
        return out;
      };
      // The element's text, read in the same round trip as its enabled state.
      std::optional<velmoran::Result<std::string>> current;
      if (call.enabled_unasked) {
        const auto& element = call.element->row.element;
        auto [enabled, text] = port.element_enabled_and_text(element);
        out.answer = enabled_state_refusal(port, "type_text", element, enabled, call.pid, call.window);
        if (out.answer) return out;
        current = std::move(text);
      }
      // Has to precede the write: past this point text can be sent, and a refusal would no longer
      // be true to its meaning.
      out.unreachable = background_unreachable(call.window, call.element != nullptr);
      // Without an element there is no value to append to; the empty `appended` leads on to
      // posted_type.
      if (out.unreachable || !call.element) return out;
      const auto& element = call.element->row.element;
      if (!current) current = port.element_text(element);
      // A failed read ends the call just when the application is not answering. After any other
      // failure the append is still tried and receives the failed read as it is.
      if (!*current && port.element_unanswered(element)) return unanswered(std::nullopt);
      Appended appended;
      appended.write = desktop::append_element_value(desktop, element, call.text, *current);
      // The application went silent during the append, so the text may have arrived. Ending here
      // keeps posted_type from entering it a second time.
      if (!appended.write && port.element_unanswered(element)) return unanswered("The text was sent");
      if (appended.write) {
        appended.status = desktop::value_readback_status(*appended.write);
        appended.chromium = desktop::is_chromium_element_window(port, call.window, element);
      }
      out.appended = std::move(appended);
      return out;
    };
    auto prelude = co_await run_blocking_checked(s_.blocking, "background check", std::move(work));
    if (prelude && prelude->answer) co_return std::move(*prelude->answer);
    if (prelude && prelude->unreachable) {
      co_return background_unavailable_refusal(s_.desktop().port(), call.window, BackgroundEventKind::text_input);
    }
    // An element whose value could not be appended to is not an error: posted_type gets the same
    // element and types into it.
    if (prelude && prelude->appended && prelude->appended->write) co_return value_appended(call, *prelude->appended);
    co_return co_await posted_type(call);
  }

  // The answer to an element's value appended to.
  ToolResult value_appended(const Call& call, const Appended& appended) const {
    const auto& words = s_.desktop().words();
    const bool confirmed = appended.status == "confirmed";
    // The texts start out as the unconfirmed case, so any status other than "confirmed" is worded
    // as pending; the branches below replace them.
    std::string head = "\U0001F4E8 Accepted (verification pending)";
    std::string tail =
        " \u2014 the provider may publish its new value only after this call returns. Take a fresh snapshot before "
        "retrying.";
    object structured{{"path", "ax"}, {"characters", call.n}};
    if (confirmed && !appended.chromium) {
      head = "\u2705 Wrote";
      tail.clear();
    } else if (confirmed) {
      // The accessibility layer echoing the value does not prove that a web renderer took it, so a
      // confirmed read-back is worded as sent and not as written.
      head = "\U0001F4E8 Sent (unverified)";
      tail = fmt::format(
          " \u2014 Electron/web surface: the {0} layer accepts and echoes the write but the renderer may not have "
          "observed it, so the driver cannot confirm via {0}. Verify via the screenshot; if it didn't land, re-type "
          "with the px form (pass x,y to pixel-focus the field).",
          words.ax);
    }
    // `verify` keeps the raw read-back status while `verified` and `effect` hold the conclusion. A
    // confirmed write in a Chromium window thus gives verify "confirmed", verified false and
    // effect "unverifiable"; elsewhere it gives "confirmed", true and "confirmed".
    structured["verified"] = confirmed && !appended.chromium;
    structured["verify"] = appended.status;
    structured["effect"] = confirmed && !appended.chromium ? "confirmed" : "unverifiable";
    if (confirmed && appended.chromium) {
      structured["escalation"] = object{
          {"recommended", "px"},
          {"reason", fmt::format("Electron/web surface \u2014 the {} write was echoed but the renderer may not have "
                                 "observed it. Confirm via the screenshot; if it didn't land, re-type with the element "
                                 "px action (pass x,y to pixel-focus the field, then type).",
                                 words.ax)}};
    }
    return with_structure(fmt::format("{} {} char(s) on pid {} via {} (element_index=[{}]; verify: {}).{}", head,
                                      call.n, call.pid, words.ax_value, call.element->row_number, appended.status,
                                      tail),
                          std::move(structured));
  }

  // Text inserted at the caret of the window's focused field, read back.
  asio::awaitable<ToolResult> posted_type(const Call& call) const {
    // Read in a fixed order after the hand-off: `unanswered`, then `failed`, then a missing
    // `outcome`. A search that got no answer sets the first two together, so testing `failed`
    // first would hide the more exact cause.
    struct Typed {
      std::optional<desktop::KeyEventsOutcome> outcome;  // none: no field holds the focus
      std::optional<velmoran::Error> failed;
      bool unanswered = false;  // the window's application did not answer the search
    };
    auto work = [this, w = call.window, text = call.text, delay = call.delay,
                 element = call.element ? call.element->row.element : desktop::ElementRef()] {
      auto& desktop = s_.desktop();
      Typed out;
      desktop::ElementRef field = element;
      // A named element is typed into directly; the search for the focused field runs just when
      // there is none.
      if (!field) {
        auto focused = desktop.port().focused_editable(w);
        if (!focused) {
          out.failed = std::move(focused.error());
          out.unanswered = desktop.port().window_unanswered(w);
          return out;
        }
        // The search worked but found no editable field with the focus. Nothing has been sent, and
        // the empty outcome becomes a refusal.
        if (!*focused) return out;
        field = **focused;
      }
      out.outcome = desktop::type_with_key_events(desktop, field, text, delay);
      return out;
    };
    auto typed = co_await run_blocking_checked(s_.blocking, "background typing", std::move(work));
    if (!typed) co_return task_error(typed.error().message);
    if (typed->unanswered) {
      // Asked for the foreground, the text would wait in the stopped app.
      co_return unanswered_app_result(s_.desktop().words(), "type_text", call.pid, call.window, std::nullopt);
    }
    if (typed->failed) {
      // An application that lists no accessible objects has no field to
      // take the text either.
      co_return classify_background_failure(s_.desktop().port(), call.window, BackgroundEventKind::text_input,
                                            typed->failed->message, "refused");
    }
    if (!typed->outcome) {
      co_return background_unavailable_refusal(s_.desktop().port(), call.window, BackgroundEventKind::text_input);
    }
    const auto& o = *typed->outcome;
    if (o.error) co_return engine::tool_error_result(o.error->message);
    const auto& words = s_.desktop().words();
    std::string text;
    std::string_view verify;
    // Both readings are needed to judge the typing. With "cd" typed into "ab", a field reading
    // "abcd" is changed_contains and one reading "ab" is unchanged. A field that held "cd" before
    // and after contains the text but did not change, so it is unchanged too. An empty text is
    // found in any value, yet an unaltered field still counts as unchanged.
    if (!o.before || !o.after) {
      text = fmt::format(
          "\U0001F4E8 Sent {} char(s) to pid {} via {} ({}ms delay; not verified \u2014 could not read the focused "
          "field back, e.g. the target isn't foreground or exposes no ValuePattern). If it didn't land, retry with "
          "delivery_mode:\"foreground\".",
          call.n, call.pid, words.posted_input, call.delay);
      verify = "unreadable";
    } else if (o.after->find(call.text) == std::string::npos || *o.after == *o.before) {
      text = fmt::format(
          "\U0001F4E8 Sent {} char(s) to pid {} via {}, but the focused field's value did not contain the requested "
          "text after dispatch \u2014 delivery was incomplete or dropped (e.g. a VCL/LibreOffice grid not in "
          "cell-edit mode). Retry with delivery_mode:\"foreground\".",
          call.n, call.pid, words.posted_input);
      // Also covers a field that did change but does not hold the text, for instance when part of
      // the characters got lost.
      verify = "unchanged";
    } else {
      text = fmt::format(
          "\U0001F4E8 Sent {} char(s) to pid {} via {} ({}ms delay; the field changed and now contains the requested "
          "text, but the insertion point is not known). Take a fresh snapshot to verify the intended final value "
          "before retrying.",
          call.n, call.pid, words.posted_input, call.delay);
      verify = "changed_contains";
    }
    object structured = key_events_unverified_result(call.n);
    // The foreground is recommended for the two weaker outcomes. When the field changed and holds
    // the text, a retry could enter it twice, so no escalation is added.
    if (verify != "changed_contains") {
      structured["verify"] = verify;
      structured["escalation"] = object{{"recommended", "foreground"}, {"reason", kForegroundReason}};
    }
    co_return with_structure(std::move(text), std::move(structured));
  }

  InputServices s_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_type_text_tool(InputServices services) {
  return std::make_unique<TypeTextTool>(std::move(services));
}

}  // namespace quv::input
