// The first-run setup's drawing: the layer over the whole window with its
// top bar, the welcome screen, the three titled steps and their navigation,
// and the curtain of the drawn pattern between it and the ordinary window.

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/version.hpp"
#include "desktop/shell/caption.hpp"
#include "desktop/onboarding/onboarding.hpp"
#include "desktop/onboarding/first_run_pane.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/modal.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/animation.hpp"
#include "ui/img.hpp"
#include "ui/text/text_system.hpp"

namespace velmoran::desktop::onboarding {

using shell::HostEntry;
using shell::Onboarding;
using shell::OnboardingStep;
using shell::SharedState;
using shell::effective_text_size;
using shell::kCaptionReserve;

namespace {

using ui::div;
using ui::rems;
using widgets::rem_px;
using widgets::scaled;
using widgets::spx;
using Self = ui::WeakEntity<FirstRunPane>;
using Step = OnboardingStep;

// Drawn one char at a time with the index as the letter's place in the stagger, so it has to stay
// plain ASCII: a multi-byte character would be split.
constexpr std::string_view kWordmark = "Velmoran";
// One 2250 ms run is shared by the mark, the letters, the version, the tagline and the buttons.
// Each has its own animation of this length and picks its part of it by delay and duration, as
// entrance_step() divides by the same kWelcomeMs.
constexpr auto kWelcome = std::chrono::milliseconds(static_cast<int>(kWelcomeMs));

// With `fill` the moving box takes the height its column leaves, so a body
// that scrolls gets a height to scroll in rather than none.
ui::Div moved(ui::AnyElement element, const Motion& m, bool fill) {
  // A relative offset shifts where the box is drawn and leaves its place in the layout alone, so
  // neighbours do not move while it does. The offsets are unscaled px and get the UI scale here
  // through spx.
  ui::Div box;
  box.relative_position().left(spx(m.left)).top(spx(m.top)).opacity(m.opacity);
  // Without the zero minimum a flex child does not shrink below its content's height, and the
  // scroll area inside would never overflow.
  if (fill) box.flex_1().min_h(ui::px(0)).flex_col();
  return std::move(box.child(std::move(element)));
}

// Plays a step's entrance once. The step's number is part of the id, so the title of one step and
// the title of the next are separate animations, while redraws of the same step keep the same id.
ui::AnyElement slide_in(ui::AnyElement element, std::string id, bool went_back, Step step, float delay_ms,
                        bool fill = false) {
  // This has to equal the length slide_in_motion() assumes, since that turns p back into time over
  // kSlideMs plus the delay. For the body it is 520 + 70 = 590 ms, and p = 70 / 590 is where it
  // starts to move.
  const auto length = std::chrono::milliseconds(static_cast<int>(kSlideMs + delay_ms));
  // The shared pointer lets the callback be copied without copying the element. The callback moves
  // the element out, so it has one to give on its first call only; render() builds a new one for
  // each frame it draws.
  auto shared = std::make_shared<ui::AnyElement>(std::move(element));
  return ui::AnyElement(ui::animated(fmt::format("{}-{}", id, static_cast<int>(step)), ui::Animation::once(length),
                                     [shared, went_back, delay_ms, fill](float p) {
                                       return ui::AnyElement(
                                           moved(std::move(*shared), slide_in_motion(went_back, delay_ms, p), fill));
                                     }));
}

// The welcome screen's first show: the element fades in and rises.
ui::AnyElement rise_in(ui::AnyElement element, bool animate, std::string id, EntranceTiming timing) {
  // Without animation the element goes back unwrapped, at full opacity and in its normal place.
  if (!animate) return element;
  auto shared = std::make_shared<ui::AnyElement>(std::move(element));
  return ui::AnyElement(ui::animated(std::move(id), ui::Animation::once(kWelcome),
                                     [shared, timing](float p) {
                                       return ui::AnyElement(moved(std::move(*shared), entrance_step(timing, p), false));
                                     }));
}

ui::Div button_frame(ui::ElementId id, std::string label) {
  ui::Div b;
  // The label is copied for the accessible name before the last call in the chain moves it into
  // the child, so child() has to stay after access().
  b.id(id)
      .access({.role = ui::AccessRole::Button, .label = label})
      .flex_row()
      .items_center()
      .rounded(rem_px(0.375f))
      .cursor_pointer()
      .flex_shrink_0()
      .child(std::move(label));
  return b;
}

// The filled button of a screen, its main way on. It takes the theme current at the time of
// drawing, so a theme picked in the look step shows on the next draw.
ui::Div primary_button(ui::ElementId id, std::string label) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div b = button_frame(std::move(id), std::move(label));
  b.h(spx(34)).padding_x(spx(16)).bg(theme.accent).text_color(theme.fg).font_weight(500);
  return widgets::hover_bg(std::move(b), theme.accent_active);
}

// The quieter button, for Back and the skip: no fill until the pointer is over it.
ui::Div ghost_button(ui::ElementId id, std::string label) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div b = button_frame(std::move(id), std::move(label));
  b.h(spx(30)).padding_x(rems(0.625f)).text_color(theme.fg_1);
  return widgets::hover_colors(std::move(b), theme.hover, theme.fg);
}

ui::Div setup_section(std::string label, ui::AnyElement content) {
  const widgets::Theme theme = widgets::current_theme();
  return std::move(div().flex_col().gap(rems(0.625f))
      .child(div().text_size(spx(12)).font_weight(500).text_color(theme.fg_1).child(std::move(label)))
      .child(std::move(content)));
}

// The mark at one pixel size, for the whole process.
std::shared_ptr<ui::RenderImage> mark_image(std::uint32_t size) {
  static std::mutex mutex;
  static std::shared_ptr<ui::RenderImage> image;
  static std::uint32_t image_size = 0;
  // Held through the rendering as well, so a second caller waiting for the same size finds the
  // image ready instead of rendering it again.
  const std::lock_guard lock(mutex);
  // One slot only: another size, as after a change of UI scale, renders anew and replaces the
  // image. Holders of the old one keep it through their shared_ptr.
  if (image && image_size == size) return image;
  // Width and height both change while the viewBox stays 1000 by 1000, so the whole drawing scales
  // to the new square.
  std::string svg = set_svg_attribute(product_mark_svg(), "width", size);
  svg = set_svg_attribute(svg, "height", size);
  auto rendered = ui::render_svg(svg, int(size), int(size));
  // A failed render returns the image kept so far, which may be of another size, or null if there
  // has been none. image_size is left as it was, so the next call for this size tries again.
  if (!rendered) return image;
  image = std::move(*rendered);
  image_size = size;
  return image;
}

// From the top of a line box to the baseline of the interface font.
float baseline_offset(ui::App& app, const std::string& family, std::uint16_t weight, float size, float line_height) {
  auto& fonts = app.text_system().fonts();
  const auto metrics = fonts.metrics(fonts.font_id(ui::text::Font{.family = family, .weight = weight}), size);
  // The line height left over by ascent and descent is split evenly above and below the text. With
  // an ascent of 15, a descent of −4 and a line height of 24 that is 15 + (24 − 15 − 4) / 2 =
  // 17.5. abs() makes the sign the font reports its descent with irrelevant.
  return metrics.ascent + (line_height - metrics.ascent - std::abs(metrics.descent)) / 2;
}

ui::Div preview_bar(float w, float h, ui::Rgba colour) {
  return std::move(div().w(spx(w)).h(spx(h)).rounded_full().bg(colour));
}

// Drops a theme's alpha, so that a preview shows its own colours rather than a blend with the
// setup behind it.
ui::Rgba opaque(ui::Rgba c) { return {c.r, c.g, c.b, 0xff}; }

// A click that runs f(pane, window, cx) on the first run's own model.
template <class F>
auto on_pane(const Self& self, F f) {
  // The handler holds a weak handle, so a control that is still on screen does not keep the pane
  // alive. If the pane is gone the update fails, and the click does nothing.
  return [self, f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    (void)app.update(self, [&](FirstRunPane& pane, ui::Context<FirstRunPane>& c) { f(pane, w, c); });
  };
}

// A click that asks what the pane keeping it sets.
template <class F>
auto asking(const Self& self, F ask) {
  // The pane emits the ask and changes nothing of its own: which card or chip is marked comes from
  // the shared settings at the next draw. ask is handed the window because AddProject has to carry
  // it; the look step's asks ignore it.
  return on_pane(self, [ask = std::move(ask)](FirstRunPane&, ui::Window& w, ui::Context<FirstRunPane>& c) {
    c.emit(FirstRunAsk(ask(w)));
  });
}

ui::AnyElement render_theme_preview_card(const std::string& name, const widgets::Theme& shown, bool selected,
                                         const Self& self) {
  // Two themes are at work here: shown colours the miniature window, while theme, the one in use,
  // colours the frame and the name around it.
  const widgets::Theme theme = widgets::current_theme();
  // The sidebar has no fill of its own, so the canvas colour of the window box shows through it.
  ui::Div sidebar = std::move(div().w(spx(34)).h_full().flex_col().gap(spx(5)).p(spx(7)).border_r(1).border_color(shown.line_soft)
                        .child(preview_bar(18, 3, shown.fg_1)).child(preview_bar(14, 3, shown.fg_2)).child(preview_bar(16, 3, shown.fg_2)));
  ui::Div main = std::move(div().flex_1().h_full().flex_col().gap(spx(5)).p(spx(8)).bg(opaque(shown.panel))
                     .child(preview_bar(40, 4, shown.fg)).child(preview_bar(56, 3, shown.fg_1)).child(preview_bar(32, 3, shown.fg_2))
                     .child(div().flex_1().flex_row().items_end().justify_end().child(
                         div().size(spx(12)).rounded_full().bg(shown.accent))));
  ui::Div window = std::move(div().w_full().h(spx(58)).flex_row().rounded(rem_px(0.375f)).overflow_hidden().border(1)
                       .border_color(shown.line).bg(opaque(shown.canvas)).child(std::move(sidebar)).child(std::move(main)));
  // An unselected card keeps the 2 px border at zero alpha, so neither selecting nor hovering
  // changes the card's size.
  ui::Rgba hidden = theme.line;
  hidden.a = 0;
  ui::Div frame;
  frame.p(spx(3)).rounded(rem_px(0.5f)).border(2).border_color(selected ? theme.accent_line : hidden).child(std::move(window));
  // The frame reacts to a hover anywhere on the card, its name included, through the "theme-card"
  // group. The selected card is left out, or the hover would cover its accent border.
  if (!selected) frame.group_hover("theme-card", [line = theme.line](ui::Style& s) { s.border_color = line; });
  ui::Div card;
  card.id("onboarding-theme/" + name)
      .access({.role = ui::AccessRole::RadioButton, .label = name, .states = {.selected = selected}})
      .group("theme-card")
      .w(spx(124))
      .flex_col()
      .gap(rems(0.375f))
      .cursor_pointer()
      .child(std::move(frame))
      .child(div().padding_x(spx(3)).truncate().text_size(spx(12)).text_color(selected ? theme.fg : theme.fg_1).child(name))
      .on_click(asking(self, [name](ui::Window&) { return ask::Theme{name}; }));
  return ui::AnyElement(std::move(card));
}

ui::AnyElement render_background_chip(services::Pattern pattern, services::Pattern in_use, const Self& self) {
  const widgets::Theme theme = widgets::current_theme();
  const bool selected = pattern == in_use;
  const std::string label(services::pattern_name(pattern));
  // Transparent, but with the raised colour's own red, green and blue.
  ui::Rgba none = theme.raised;
  none.a = 0;
  ui::Div chip;
  chip.id("onboarding-bg/" + label)
      .access({.role = ui::AccessRole::RadioButton, .label = label, .states = {.selected = selected}})
      .h(spx(28))
      .padding_x(rems(0.75f))
      .flex_row()
      .items_center()
      .rounded(rem_px(0.375f))
      .cursor_pointer()
      .border(1)
      .border_color(selected ? theme.accent_line : theme.line)
      .bg(selected ? theme.raised : none)
      .text_size(spx(12))
      .text_color(selected ? theme.fg : theme.fg_1)
      .child(label)
      .on_click(asking(self, [pattern](ui::Window&) { return ask::Pattern{pattern}; }));
  // The hover fill is the transparent colour again, so on an unselected chip only the text
  // brightens.
  if (!selected) chip = widgets::hover_colors(std::move(chip), none, theme.fg);
  return ui::AnyElement(std::move(chip));
}

// One letter of the wordmark; animated, it moves off its own place only, so
// its neighbours keep theirs.
ui::AnyElement onboarding_letter(char letter, std::size_t i, bool animate) {
  // One byte makes one letter element; the whole word is read from the heading's label in
  // render(), not from these pieces.
  ui::AnyElement plain(div().child(std::string(1, letter)));
  if (!animate) return plain;
  auto shared = std::make_shared<ui::AnyElement>(std::move(plain));
  // The index keeps the ids apart and sets the delay: letter 0 moves from 350 to 1000 ms of the
  // run, letter 7 from 910 to 1560 ms.
  return ui::AnyElement(ui::animated(fmt::format("onboarding-letter-{}", i), ui::Animation::once(kWelcome),
                                     [shared, i](float p) {
                                       return ui::AnyElement(moved(std::move(*shared), wordmark_letter(float(i), p), false));
                                     }));
}

std::vector<ui::AnyElement> theme_swatches(const std::vector<std::pair<std::string, widgets::Theme>>& themes, std::string_view current, const Self& self) {
  std::vector<ui::AnyElement> out;
  // Selection goes by name. If the current theme failed to load in start(), it has no card here
  // and none is marked.
  for (const auto& [name, shown] : themes) out.push_back(render_theme_preview_card(name, shown, name == current, self));
  return out;
}

std::vector<ui::AnyElement> background_chips(services::Pattern in_use, const Self& self) {
  std::vector<ui::AnyElement> out;
  for (const auto p : services::kAllPatterns) out.push_back(render_background_chip(p, in_use, self));
  return out;
}

}  // namespace

// Draws the pattern over the full area, faded in by its animation and faded out by the exit. The
// two multiply in curtain_opacity(), so a setup ended within the first 1.8 s goes down from
// whatever opacity it had reached.
ui::AnyElement FirstRunPane::render_curtain(std::optional<ui::AnyElement> background, ui::Window& window) const {
  const SharedState& shared = *shared_;
  // With Reach::Full the pattern belongs to the ordinary window too, so it stays at full strength
  // through the exit. Otherwise it gives way as the window comes in: 576 ms into the exit,
  // exit_progress is 0.9375 and the strength 0.0625.
  const float strength =
      shared.settings.background.reach == services::Reach::Full ? 1.f : 1 - exit_progress(window.frame_time());
  auto kept = std::make_shared<std::optional<ui::AnyElement>>(std::move(background));
  return ui::AnyElement(ui::animated("onboarding-curtain", ui::Animation::once(std::chrono::milliseconds(1800)),
                                     [kept, strength](float p) {
                                       ui::Div layer;
                                       layer.absolute().inset(ui::px(0)).opacity(curtain_opacity(p, strength));
                                       // Without a background the layer is still drawn, just
                                       // empty.
                                       if (*kept) layer.child(std::move(**kept));
                                       return ui::AnyElement(std::move(layer));
                                     }));
}

bool FirstRunPane::more_below(ui::Window& window) const {
  // The handle still holds the previous frame's layout, because this runs while the current frame
  // is being built.
  const std::array<float, 3> seen{body_scroll_.content_size().height, body_scroll_.viewport().size.height,
                                  body_scroll_.offset().y};
  // What this frame lays out is read on the next one.
  if (seen != body_seen_) {
    // Stored before the redraw is asked for, so the next call finds equal values and the redraws
    // stop once the layout has settled. The first call always differs, as body_seen_ starts out
    // empty.
    body_seen_ = seen;
    window.on_next_frame([](ui::Window& w, ui::App&) { w.refresh_all_views(); });
  }
  // Up to 1 px left does not count, which keeps a fraction of a pixel from showing the cue. With a
  // maximum offset of 100, an offset of 99.5 gives no cue and one of 98 does.
  return body_scroll_.max_offset().y - body_scroll_.offset().y > 1;
}

// Builds the whole setup for one frame from onboarding_, the shared settings and the parts. The
// parts come by value because their elements are moved into the tree. The controls built here
// change state only in later clicks, through self, which is how this can be const.
ui::AnyElement FirstRunPane::render(FirstRunParts parts, Self self, ui::Window& window, ui::App& app) const {
  if (!onboarding_) return ui::AnyElement(div());
  const SharedState& shared = *shared_;
  const widgets::Theme theme = widgets::current_theme();
  const Onboarding& setup = *onboarding_;
  const Step step = setup.step;
  // parts.groups has to be set whenever the setup shows, whichever step it is on; parts.fonts is
  // read on the welcome screen alone.
  const auto& groups = parts.groups->groups;
  const bool has_projects = !groups.empty();

  // A lambda, since the welcome screen places the button beside its main one and the look and
  // proxy steps place it in the bar. Skipping ends the first run for good, with open_form false
  // even when there are projects.
  const auto skip = [&] {
    ui::Div b = ghost_button("onboarding-skip", step == Step::Welcome ? "Fuck this, just let me in" : "Skip setup");
    b.on_click(on_pane(self, [](FirstRunPane& pane, ui::Window& w, ui::Context<FirstRunPane>& c) {
      w.stop_propagation();
      pane.finish_setup(false, &w, c);
    }));
    return b;
  };

  // The bar is the window's drag area; a press on it is the bar's alone.
  ui::Div bar;
  bar.relative_position().flex_shrink_0().h(spx(40)).flex_row().items_center().justify_end().pl(rems(0.75f)).pr(spx(kCaptionReserve))
      .child(div().absolute().inset(ui::px(0)).window_control_area(ui::WindowControlArea::Drag)
                 .on_mouse_down(ui::MouseButton::Left, [](const ui::MouseDown&, ui::Window& w, ui::App&) { w.stop_propagation(); }));
  // Added after the drag area, so it lies on top of it, and occluding, so a press on it is not
  // taken as a drag. The projects step has no skip, as its main button already ends the setup.
  if (step == Step::Look || step == Step::Proxy) bar.child(skip().occlude());

  ui::Div main;
  main.flex_1().min_h(ui::px(0)).flex_row().justify_center().padding_x(rems(2));

  if (step == Step::Welcome) {
    // left_welcome stays true once the screen has been left, so the long entrance plays on the
    // first visit only. Coming back with Back slides the screen in like any other step.
    const bool animate = !setup.left_welcome;
    // The image is rendered at the size it is drawn at: with a ui_scale of 1.25, 176 becomes 220.
    // The clamp comes before the cast because converting an out-of-range floating value to an
    // unsigned integer is undefined.
    const std::uint32_t size = static_cast<std::uint32_t>(std::clamp(std::round(176.0 * widgets::ui_scale()), 0.0, 4294967295.0));
    ui::AnyElement mark = rise_in(ui::AnyElement(div().size(spx(176)).flex_shrink_0().access({.role = ui::AccessRole::Image, .label = "Velmoran mark"})
                                                     .child(ui::img(mark_image(size)).size_full())),
                                  animate, "onboarding-mark", {0, 700, 14});
    ui::Div name;
    name.flex_row().text_size(spx(64)).line_height(spx(72)).font_weight(600).text_color(theme.fg)
        .access({.role = ui::AccessRole::Heading, .label = std::string(kWordmark)});
    for (std::size_t i = 0; i < kWordmark.size(); ++i) name.child(onboarding_letter(kWordmark[i], i, animate));
    // Name and version are aligned at their tops, so the version is pushed down by the difference
    // between their baselines. If those lie 55 and 18 px down, the margin is 37. scaled() has
    // already applied the UI scale, which is why the margin is later set with ui::px and not spx.
    const float margin = baseline_offset(app, parts.fonts->ui, 600, scaled(64), scaled(72)) -
                         baseline_offset(app, parts.fonts->ui, 400, scaled(18), scaled(24));
    ui::AnyElement version = rise_in(ui::AnyElement(div().text_size(spx(18)).line_height(spx(24)).text_color(theme.fg_2)
                                                        .child(std::string(kVersion))),
                                     animate, "onboarding-version", {1250, 500, 0});
    ui::Div start = primary_button("onboarding-start", "Set up");
    start.on_click(on_pane(self, [](FirstRunPane& pane, ui::Window& w, ui::Context<FirstRunPane>& c) { pane.next(&w, c); }));
    ui::Div text;
    text.flex_col()
        .child(div().flex_row().items_start().gap(rems(0.75f)).child(std::move(name))
                   .child(div().mt(ui::px(margin)).child(std::move(version))))
        .child(rise_in(ui::AnyElement(div().mt(rems(1)).text_size(spx(16)).text_color(theme.fg_1)
                                          .child("Best way to combobulate your codebase")),
                       animate, "onboarding-tagline", {1400, 600, 8}))
        .child(rise_in(ui::AnyElement(div().mt(rems(2)).flex_row().items_center().gap(rems(0.75f))
                                          .child(std::move(start)).child(skip())),
                       animate, "onboarding-buttons", {1700, 550, 0}));
    ui::AnyElement column(div().flex_shrink(1).min_w(ui::px(0)).h_full().flex_col().justify_center().pb(spx(40))
                              .child(div().flex_row().items_center().gap(spx(48)).child(std::move(mark)).child(std::move(text))));
    // On the first show the mark, letters and lines carry their own entrances, so the column must
    // not slide as well.
    main.child(animate ? std::move(column) : slide_in(std::move(column), "onboarding-enter", setup.went_back, Step::Welcome, 0));
  } else {
    std::string title;
    std::string page;
    ui::Div body;
    if (step == Step::Look) {
      title = "Choose a look";
      ui::Div cards;
      cards.flex_row().flex_wrap().gap(rems(0.75f));
      for (auto& swatch : theme_swatches(setup.themes, shared.settings.theme, self)) cards.child(std::move(swatch));
      ui::Div chips;
      chips.flex_row().gap(rems(0.25f));
      for (auto& chip : background_chips(shared.settings.background.pattern, self)) chips.child(std::move(chip));
      ui::Div sizes = widgets::text_size_row(effective_text_size(shared.settings.fonts.size),
                                             asking(self, [](ui::Window&) { return ask::TextSize{false}; }),
                                             asking(self, [](ui::Window&) { return ask::TextSize{true}; }));
      sizes.ml(spx(-6));
      page = "onboarding-look";
      body.flex_col().gap(rems(1.5f)).pb(rems(0.5f))
          .child(setup_section("Theme", ui::AnyElement(std::move(cards))))
          .child(div().flex_row().flex_wrap().gap_x(rems(2)).gap_y(rems(1.5f))
                     .child(setup_section("Background", ui::AnyElement(std::move(chips))))
                     .child(setup_section("Text size", ui::AnyElement(std::move(sizes)))));
    } else if (step == Step::Proxy) {
      title = "Connect your proxy";
      page = "onboarding-proxy";
      body.flex_col().gap(rems(1)).pb(rems(0.5f))
          .child(div().text_color(theme.fg_1).child(
              "Velmoran reaches its models through a CLIProxyAPI you run, with the accounts you signed in to there. "
              "Enter its address and one of its API keys."))
          .child(parts.proxy_form ? std::move(*parts.proxy_form) : ui::AnyElement(div()));
    } else {
      title = "Add a project";
      page = "onboarding-projects";
      body.flex_col().gap(rems(1));
      if (has_projects) {
        ui::Div rows;
        rows.flex_col();
        for (const auto& group : groups) {
          // An empty group would make the front() below undefined.
          if (group.members.empty()) continue;
          std::string others;
          for (const auto& m : group.members) {
            // The local host is not named, so a project found only there gets no host text.
            // Members on the local host, "a" and "b" give "a, b".
            if (m.host == services::kLocalHost) continue;
            others += (others.empty() ? "" : ", ") + m.host;
          }
          ui::Div row;
          row.flex_row().items_center().gap(rems(0.5f)).h(spx(30))
              .access({.role = ui::AccessRole::ListItem, .label = group.name})
              .child(widgets::render_icon("folder", theme.fg_2).size(spx(14)))
              .child(div().font_weight(500).flex_shrink_0().child(group.name))
              .child(div().flex_1().min_w(ui::px(0)).text_size(spx(12)).text_color(theme.fg_2).truncate().child(group.members.front().path));
          if (!others.empty()) row.child(div().flex_shrink_0().text_size(spx(12)).text_color(theme.fg_2).child(others));
          rows.child(std::move(row));
        }
        body.child(setup_section(groups.size() == 1 ? "Your project" : "Your projects", ui::AnyElement(std::move(rows))));
      }
      if (parts.add_project) {
        // The dialog sits in the step itself; the modal waits for the ordinary window.
        body.child(div().id("add-project").access({.role = ui::AccessRole::Dialog, .label = "Add project"})
                       .flex_shrink_0().rounded(widgets::rem_px(0.5f)).border(1).border_color(theme.line)
                       .bg(theme.raised.with_alpha(1))
                       .flex_col().child(std::move(*parts.add_project)));
      } else {
        ui::Div add = widgets::icon_label_button("onboarding-add-project", "plus", has_projects ? "Add another" : "Add a project");
        // The ask carries the window of the click itself, not the one being drawn here.
        add.on_click(asking(self, [](ui::Window& w) { return ask::AddProject{&w}; }));
        body.child(div().flex_row().child(std::move(add)));
      }
    }
    ui::Div scrolled = widgets::scroll_column(page, ui::AnyElement(std::move(body)));
    // The same handle serves each titled step. move_to() sets it back to the top, and more_below()
    // reads from it what this column measured on the last frame.
    scrolled.track_scroll(body_scroll_);

    std::string hint;
    // all_of is true for an empty list, so the hint also shows while there are no hosts at all.
    if (step == Step::Proxy && std::ranges::all_of(shared.hosts, [](const HostEntry& h) { return h.models.empty(); })) {
      hint = "Agents can't run until a host has a proxy with models.";
    } else if (step == Step::Projects && !has_projects) {
      hint = "Or add one later, from the sidebar.";
    }
    ui::Div back = ghost_button("onboarding-back", "Back");
    back.ml(spx(-10)).on_click(on_pane(self, [step](FirstRunPane& pane, ui::Window& w, ui::Context<FirstRunPane>& c) {
      // This branch is never drawn for Welcome, so one less is still a valid step. It relies on
      // OnboardingStep's values following each other without gaps.
      pane.go_to(static_cast<Step>(static_cast<int>(step) - 1), &w, c);
    }));
    // The label goes by the groups handed in, while next() decides on opening the form by the
    // hosts' own project lists. The two have to agree for "Start a thread" to open one.
    const std::string next_label = step != Step::Projects ? "Continue" : has_projects ? "Start a thread" : "Done";
    ui::Div next = primary_button("onboarding-next", next_label);
    // The same call on each step: next() reads the current step when clicked and either moves on
    // or finishes.
    next.on_click(on_pane(self, [](FirstRunPane& pane, ui::Window& w, ui::Context<FirstRunPane>& c) { pane.next(&w, c); }));
    ui::Div nav;
    nav.flex_shrink_0().pt(rems(1.5f)).flex_row().items_center().gap(rems(1)).child(std::move(back)).child(std::move(next))
        .child(div().flex_1().min_w(ui::px(0)).text_size(spx(12)).text_color(theme.fg_2).child(hint));
    ui::AnyElement title_text(div().text_size(spx(26)).line_height(spx(34)).font_weight(600).text_color(theme.fg)
                                  .access({.role = ui::AccessRole::Heading, .label = title}).child(title));
    ui::Div body_frame;
    // Positioned relative so that the cue can be pinned to its bottom edge, over the scrolled body
    // instead of below it.
    body_frame.relative_position().flex_1().min_h(ui::px(0)).mt(rems(1.75f)).flex_col().child(std::move(scrolled));
    if (more_below(window)) {
      // A cue over the fold: the window is too short for the whole step.
      ui::Div cue = std::move(div().id("onboarding-more").flex_row().items_center().gap(rems(0.25f)).padding_x(rems(0.625f))
                                  .h(spx(24)).rounded(9999).bg(theme.raised).border(1).border_color(theme.line)
                                  .text_size(spx(12)).text_color(theme.fg_1).cursor(ui::CursorStyle::PointingHand)
                                  .access({.role = ui::AccessRole::Button, .label = "More below"})
                                  .child(widgets::render_icon("chevron-down", theme.fg_1).size(spx(12)))
                                  .child("More below"));
      // Occluding, or a click on the cue could also reach a control of the body under it. The
      // handler takes a copy of the scroll handle rather than this, which it might outlive.
      cue.occlude().on_click([scroll = body_scroll_](const ui::MouseUp&, ui::Window& w, ui::App&) {
        // Goes to the very end in one jump. The redraw is asked for by hand, and with nothing left
        // below the cue then disappears.
        scroll.set_offset({0, scroll.max_offset().y});
        w.refresh_all_views();
      });
      body_frame.child(div().absolute().left(ui::px(0)).right(ui::px(0)).bottom(spx(4)).flex_row().justify_center()
                           .child(std::move(cue)));
    }
    ui::AnyElement body_box(std::move(body_frame));
    // The title starts at once and the body 70 ms later, with fill set so that it takes the height
    // left over and can scroll. The buttons stand outside both slides and stay put from step to
    // step.
    main.child(div().w(spx(560)).flex_shrink(1).min_w(ui::px(0)).h_full().flex_col().pt(spx(56)).pb(rems(2))
                   .child(slide_in(std::move(title_text), "onboarding-title", setup.went_back, step, 0))
                   .child(div().flex_1().min_h(ui::px(0)).flex_col()
                              .child(slide_in(std::move(body_box), "onboarding-body", setup.went_back, step, 70, true)))
                   .child(std::move(nav)));
  }

  // Measured against the frame's time, as the curtain's strength is, so both show the same moment
  // of the exit.
  const float lift = setup_fade(setup.leaving_since
                                    ? std::optional<double>(std::chrono::duration<double, std::milli>(
                                                                window.frame_time() - *setup.leaving_since).count())
                                    : std::nullopt);
  // Keeps frames coming only while the layer is still fading, which is over after 405 ms of the
  // exit.
  if (setup.leaving_since && lift < 1) window.request_animation_frame();
  ui::Div layer;
  // Top and bottom move by the same amount, so the layer rises without changing its height. At
  // 202.5 ms lift is 0.5: 12 px up at half opacity.
  layer.id("onboarding")
      .absolute()
      .left(ui::px(0))
      .right(ui::px(0))
      .top(spx(-24 * lift))
      .bottom(spx(24 * lift))
      .flex_col()
      .occlude()
      .opacity(1 - lift)
      .child(std::move(bar))
      .child(std::move(main));
  // The outer box neither moves nor fades. It goes on blocking input to what lies beneath, also in
  // the strip the rising layer uncovers, until onboarding_ is reset.
  return ui::AnyElement(div().absolute().inset(ui::px(0)).occlude().child(std::move(layer)));
}

}  // namespace velmoran::desktop::onboarding
