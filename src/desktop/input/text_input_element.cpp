// The element a TextInput draws as: a focusable box with the key context
// "Input" and the input's actions, holding the text element that shapes,
// scrolls and paints the text, its caret, selection and scroll thumb.

#include <algorithm>

#include "desktop/input/highlight.hpp"
#include "desktop/input/text_input.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"
#include "ui/input_handler.hpp"
#include "ui/scene.hpp"
#include "ui/text/line_layout_cache.hpp"
#include "ui/text/wrapped_line.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::input {
namespace {

// Multi-line text wraps this far short of the right edge, which leaves room for the scroll thumb.
// It is multiplied by the UI scale, as the thumb's sizes are; the caret's width is not.
constexpr float kWrapInset = 12;
constexpr float kCaretWidth = 2;
constexpr float kThumbWidth = 4;
// Keeps the thumb visible when the text is many times taller than the box.
constexpr float kThumbMin = 20;
constexpr float kThumbRadius = 2;
// 102 of 255, about 40 percent, so text beneath the thumb shows through.
constexpr std::uint8_t kThumbAlpha = 0x66;

// What layout hands prepaint and paint.
struct Shown {
  // For plain text this is the model's own string, shared and not copied, which is why paint has
  // to let go of it.
  SharedText text;
  bool placeholder = false;
  ui::text::TextRun style;
  std::optional<ui::text::TextRun> chip;  // for the image chips of the input's own text
  std::optional<std::uint64_t> revision;  // of the input's text, when it is what shows
  std::optional<TextChange> change;       // since `previous_`
  float line_height = 0;
};

// Works in three phases, each relying on the members the one before has filled. request_layout
// picks the text to show and measures it, prepaint settles the final width, the scroll offset, the
// caret and the selection, and paint draws them and hands the layout back to the input. That
// stored layout is the next frame's `previous_`.
class InputTextElement final : public ui::Element {
 public:
  explicit InputTextElement(ui::Entity<TextInput> input) : input_(std::move(input)) {}

  ui::LayoutId request_layout(ui::Window& window, ui::App& app) override {
    const TextInput& input = app.read(input_);
    const TextModel& in = input.model();
    const widgets::Theme theme = widgets::current_theme();
    const ui::TextStyle& style = window.text_style();
    single_line_ = in.single_line();
    previous_ = input.geometry().last_layout();
    shown_.placeholder = in.text().empty();
    // An empty input shows its placeholder even when masked. Masked text needs a string of its
    // own, as what is drawn differs from what the model holds.
    shown_.text = shown_.placeholder ? std::make_shared<const std::string>(input.placeholder())
                  : in.masked()        ? std::make_shared<const std::string>(in.display_text())
                                       : in.shared_text();
    shown_.line_height = style.resolved_line_height();
    shown_.chip.reset();
    shown_.change.reset();
    // An empty placeholder shows what the text is, so the layout answers for it.
    shown_.revision.reset();
    // A visible placeholder leaves the revision unset, because offsets into it mean nothing in the
    // input's text. The next frame then finds no revision to compute a change from.
    if (!shown_.placeholder || input.placeholder().empty()) shown_.revision = in.revision();
    if (shown_.placeholder) {
      ui::TextStyle faint = style;
      faint.color = theme.fg_2;
      shown_.style = faint.to_run(0);
    } else {
      shown_.style = style.to_run(0);
      if (!in.masked()) {
        ui::TextStyle chip = style;
        chip.color = theme.accent_ink;
        shown_.chip = chip.to_run(0);
        // The change is counted in bytes of the real text, which do not match a masked display, so
        // only unmasked text gets one.
        if (previous_ && previous_->revision) shown_.change = in.change_since(*previous_->revision);
      }
    }
    const float scale = widgets::ui_scale();
    // A multi-line input grows to 70 percent of the viewport less 90 scaled units, then scrolls.
    // At scale 1 a viewport 1000 high allows 700 - 90 = 610. One 100 high would give -20, so the
    // line height is the floor, which also keeps the bounds of the clamp below in order.
    const float max_height =
        single_line_ ? shown_.line_height
                     : std::max(shown_.line_height, 0.7f * window.viewport_size().height - 90 * scale);
    ui::LayoutStyle box;
    box.width = ui::full();
    return window.request_measured_layout(
        box, [this, &window, scale, max_height](std::optional<float> known, std::optional<float>,
                                                               ui::AvailableSize available) {
          // A width already settled wins over the available one. With neither, nothing is shaped
          // and the answer is zero width and one line of height.
          std::optional<float> width = known;
          if (!width && available.width.is_definite()) width = available.width.value;
          float content = 0;
          if (width && *width > 0) content = shaped_at(wrap_width(*width, scale), window).content_height();
          return ui::Size{width.value_or(0), std::clamp(content, shown_.line_height, max_height)};
        });
  }

  void prepaint(ui::Bounds bounds, ui::Window& window, ui::App& app) override {
    const float scale = widgets::ui_scale();
    // Reuses the measured layout when the final width wraps alike. The cached layout is moved from
    // here, so it must be dropped at once or a later shaped_at would return the emptied one.
    layout_ = std::move(shaped_at(wrap_width(bounds.size.width, scale), window));
    shaped_.reset();
    (void)app.update(input_, [&](TextInput& input, ui::Context<TextInput>&) {
      // The scroll offset comes first because the origin, the caret and the selection rows are all
      // placed relative to it.
      scroll_ = input.reveal_caret(layout_, bounds.size);
      const TextModel& in = input.model();
      const ui::Point origin{bounds.left() - scroll_.x, bounds.top() - scroll_.y};
      // Both are cleared, then either the caret or the segments are filled: a selection that is
      // not empty shows no caret.
      caret_.reset();
      segments_.clear();
      const ByteRange sel = in.selected_range();
      if (shown_.placeholder) {
        caret_ = ui::Bounds{bounds.origin, {kCaretWidth, shown_.line_height}};
      } else if (!sel.empty()) {
        // Model offsets are turned into offsets of the drawn text, since the two differ when the
        // input is masked.
        segments_ = selection_segments(layout_, origin, in.display_offset(sel.start), in.display_offset(sel.end));
      } else {
        const ui::Point at = caret_point(layout_, in.display_offset(in.head()));
        caret_ = ui::Bounds{{origin.x + at.x, origin.y + at.y}, {kCaretWidth, shown_.line_height}};
      }
      // Stays unset if the update did not run; paint then registers no input handler and draws no
      // caret.
      focus_ = input.focus_handle();
    });
  }

  void paint(ui::Bounds bounds, ui::Window& window, ui::App& app) override {
    const widgets::Theme theme = widgets::current_theme();
    const float scale = widgets::ui_scale();
    if (focus_) {
      window.handle_input(*focus_, std::make_shared<ui::ElementInputHandler<TextInput>>(input_, bounds, window, app));
    }
    // Listens on the window and not on the box, so a drag keeps selecting after the pointer has
    // left the field. The weak handle keeps the listener from prolonging the input's life.
    window.on_mouse_event<ui::MouseMove>([weak = input_.downgrade()](const ui::MouseMove& e, ui::DispatchPhase phase,
                                                                      ui::Window& w, ui::App& a) {
      if (phase != ui::DispatchPhase::Bubble) return;
      (void)a.update(weak, [&](TextInput& in, ui::Context<TextInput>& cx) {
        if (in.drag_in_progress()) in.drag_to(e.position, w, cx);
      });
    });
    const float content = layout_.content_height();
    window.with_content_mask(bounds, {}, [&] {
      // Painted before the lines so that the text lies on top of the selection, and the caret
      // comes last.
      paint_selection_shape(segments_, shown_.line_height, theme.selection, window);
      // From the line at the top edge (or the one ending there) down to the bottom edge.
      const float offset = bounds.top() - scroll_.y;
      // Only lines near the visible part are walked. The half unit of slack catches a line that
      // ends right at the edge: scrolled to 100, the lookup at 99.5 finds the line spanning 80 to
      // 100.
      for (auto at = layout_.line_below(std::max(0.f, scroll_.y - 0.5f)); at; at = layout_.next(*at)) {
        const float top = offset + at->top;
        // Lines come from top to bottom, so the first one below the box ends the walk.
        if (top > bounds.bottom()) break;
        if (top + at->line->height(shown_.line_height) >= bounds.top()) {
          window.paint_line(*at->line, {bounds.left() - scroll_.x, top}, shown_.line_height);
        }
      }
      if (caret_ && focus_ && focus_->is_focused(window)) window.paint_quad({*caret_, {}, ui::Fill{theme.fg}});
    });
    // The thumb appears only when the text overflows, which also keeps the divisor content - h
    // above zero. With h 200 and content 800 the thumb is 200 * 200 / 800 = 50 high; scrolled by
    // 300 of the possible 600, it sits half way along the remaining 150, at 75 below the top.
    if (content > bounds.size.height) {
      const float h = bounds.size.height;
      const float thumb = std::max(kThumbMin * scale, h * h / content);
      const float top = bounds.top() + scroll_.y / (content - h) * (h - thumb);
      ui::Rgba colour = theme.fg_1;
      colour.a = kThumbAlpha;
      window.paint_quad({{{bounds.right() - kThumbWidth * scale, top}, {kThumbWidth * scale, thumb}},
                         ui::Corners::all(kThumbRadius * scale),
                         ui::Fill{colour}});
    }
    (void)app.update(input_, [&](TextInput& in, ui::Context<TextInput>&) { in.store_layout(std::move(layout_), bounds); });
    // The input edits its text in place while nothing else holds it.
    shown_.text.reset();
    // Gives up this element's share of the old layout, which the one just stored replaces.
    previous_.reset();
  }

  [[nodiscard]] std::string_view type_name() const override { return "InputText"; }

  // The selection's rows from the lines it spans alone.
  static std::vector<RowSegment> selection_segments(const InputLayout& layout, ui::Point origin, std::size_t a,
                                                    std::size_t b) {
    const auto first = layout.line_holding(a), last = layout.line_holding(b);
    // An end that no line holds falls back to the first or the last line. The upper index is
    // exclusive, hence the + 1.
    const std::size_t from = first ? first->index : 0, to = last ? last->index + 1 : layout.size();
    if (from >= layout.size()) return {};
    // row_segments sees only a slice of the lines, so everything is rebased to the slice's first
    // line. If that line starts at byte 100, a selection from 120 to 130 is passed as 20 to 30,
    // and the origin moves down by the line's top.
    const auto start = layout.line(from);
    return row_segments(layout.lines_between(from, to), {origin.x, origin.y + start.top}, layout.line_height,
                        a - start.start, b - start.start);
  }

 private:
  [[nodiscard]] std::optional<float> wrap_width(float width, float scale) const {
    // No wrap width means one unbroken row, which scrolls sideways.
    if (single_line_) return std::nullopt;
    // A box narrower than the inset would give a negative width: 10 - 12 at scale 1 becomes 1.
    return std::max(1.f, width - kWrapInset * scale);
  }

  // Layout asks for a size several times a frame, prepaint once more: the
  // text is laid out once per wrap width.
  InputLayout& shaped_at(std::optional<float> wrap, ui::Window& window) {
    // The wrap width is the only key, so a cached layout is good only while `shown_` stays the
    // same; prepaint clears it for that reason. The returned reference lasts until a call with
    // another width or that reset.
    if (!shaped_ || shaped_->first != wrap) {
      shaped_.emplace(wrap, shape_input_lines(*shown_.text, shown_.style, shown_.chip ? &*shown_.chip : nullptr,
                                              shown_.line_height, wrap, previous_.get(), shown_.change,
                                              window.line_layout_cache()));
      shaped_->second.revision = shown_.revision;
    }
    return shaped_->second;
  }



  ui::Entity<TextInput> input_;
  bool single_line_ = false;
  Shown shown_;
  InputLayout layout_;
  // The outer optional says whether anything is shaped yet, the inner one whether it was wrapped.
  std::optional<std::pair<std::optional<float>, InputLayout>> shaped_;
  std::shared_ptr<const InputLayout> previous_;  // the last frame's, to take unchanged lines from
  ui::Point scroll_;
  std::optional<ui::Bounds> caret_;
  std::vector<RowSegment> segments_;
  std::optional<ui::FocusHandle> focus_;
};

// A handler of the input's own: f(TextInput&, Window&, Context&).
template <class A, class F>
auto on(ui::WeakEntity<TextInput> weak, F f) {
  // Holds the input weakly, so the handlers on the box do not keep it alive.
  return [weak, f](const A& action, ui::Window& w, ui::App& app) {
    (void)app.update(weak, [&](TextInput& in, ui::Context<TextInput>& cx) { f(in, action, w, cx); });
  };
}

template <class A>
auto erases(ui::WeakEntity<TextInput> weak, Erase to) {
  return on<A>(weak, [to](TextInput& in, auto&, ui::Window& w, auto& c) { in.erase(to, w, c); });
}

}  // namespace

// Builds the box with weak handles in its handlers, while the child text element holds the input
// itself. The button's release is heard both over the box and outside it, because a drag can end
// anywhere; otherwise the selection would go on following the pointer after the button is up.
ui::AnyElement TextInput::render(ui::Window&, ui::Context<TextInput>& cx) {
  auto weak = cx.weak_entity();
  ui::Div box;
  box.key_context("Input")
      .track_focus(focus_)
      .access({.role = model_.masked() ? ui::AccessRole::PasswordText : ui::AccessRole::TextInput,
               .label = placeholder_,
               .states = {.multi_line = !model_.single_line()}})
      .cursor(ui::CursorStyle::IBeam)
      .w_full()
      .on_action<Backspace>(erases<Backspace>(weak, Erase::Character))
      .on_action<Delete>(erases<Delete>(weak, Erase::CharacterForward))
      .on_action<BackspaceWord>(erases<BackspaceWord>(weak, Erase::Word))
      .on_action<DeleteWord>(erases<DeleteWord>(weak, Erase::WordForward))
      .on_action<Move>(on<Move>(weak, [](TextInput& in, const Move& m, ui::Window& w, auto& c) { in.move(m, w, c); }))
      .on_action<SelectAll>(on<SelectAll>(weak, [](TextInput& in, auto&, ui::Window& w, auto& c) { in.select_all(w, c); }))
      .on_action<Copy>(on<Copy>(weak, [](TextInput& in, auto&, ui::Window& w, auto& c) {
        // Nothing was selected here, so another handler may have something to copy.
        if (!in.copy(c)) w.propagate();
      }))
      .on_action<Cut>(on<Cut>(weak, [](TextInput& in, auto&, ui::Window& w, auto& c) { in.cut(w, c); }))
      .on_action<Paste>(on<Paste>(weak, [](TextInput& in, auto&, ui::Window& w, auto& c) { in.paste(w, c); }))
      .on_action<Undo>(on<Undo>(weak, [](TextInput& in, auto&, ui::Window& w, auto& c) { in.undo(w, c); }))
      .on_action<Redo>(on<Redo>(weak, [](TextInput& in, auto&, ui::Window& w, auto& c) { in.redo(w, c); }))
      .on_action<Newline>(on<Newline>(weak, [](TextInput& in, auto&, ui::Window& w, auto& c) { in.newline(w, c); }))
      .on_action<Submit>(on<Submit>(weak, [](TextInput&, auto&, ui::Window&, auto& c) { c.emit(SubmitEvent{SubmitKind::Submit}); }))
      .on_action<SubmitQueued>(on<SubmitQueued>(
          weak, [](TextInput&, auto&, ui::Window&, auto& c) { c.emit(SubmitEvent{SubmitKind::SubmitQueued}); }))
      .on_mouse_down(ui::MouseButton::Left,
                     [weak](const ui::MouseDown& e, ui::Window& w, ui::App& app) {
                       (void)app.update(weak, [&](TextInput& in, ui::Context<TextInput>& c) {
                         // Focus comes before the press: mouse_down ends in caret_changed, which
                         // reaches the input method only when the input is focused.
                         in.focus_handle().focus(w);
                         in.mouse_down(e, w, c);
                       });
                     })
      .on_mouse_up(ui::MouseButton::Left,
                   [weak](const ui::MouseUp&, ui::Window&, ui::App& app) {
                     (void)app.update(weak, [](TextInput& in, ui::Context<TextInput>&) { in.end_drag(); });
                   })
      .on_mouse_up_out(ui::MouseButton::Left,
                       [weak](const ui::MouseUp&, ui::Window&, ui::App& app) {
                         (void)app.update(weak, [](TextInput& in, ui::Context<TextInput>&) { in.end_drag(); });
                       })
      .on_scroll_wheel([weak](const ui::ScrollWheel& e, ui::Window&, ui::App& app) {
        (void)app.update(weak, [&](TextInput& in, ui::Context<TextInput>& c) { in.scroll_wheel(e, c); });
      })
      .child(InputTextElement(cx.entity()));
  return ui::AnyElement(std::move(box));
}

}  // namespace velmoran::desktop::input
