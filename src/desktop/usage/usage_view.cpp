// The Usage view: a modal page with three tabs (your usage, the leaderboard,
// the proxy's quotas), each a header row, a headline or notice, the chart
// with its hover card, and a table. Built from the model every frame.

#include <algorithm>
#include <cmath>
#include <span>

#include "desktop/shell/counts.hpp"
#include "desktop/usage/usage_pane.hpp"
#include "desktop/usage/usage_text.hpp"
#include "desktop/usage/usage_time.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/modal.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "desktop/widgets/tooltip.hpp"
#include "ui/anchored.hpp"
#include "ui/canvas.hpp"

namespace velmoran::desktop::usage {

using shell::SettingsTab;
using shell::avatar;
using shell::SharedState;
using shell::UsageGroupMenu;
using shell::UsageMetricMenu;
using shell::format_count;
using shell::menu_nav_state;

namespace {

using ui::div;
using widgets::spx;
using SeriesRef = std::shared_ptr<const UsageSeries>;

// The pane the view's handlers update, and the shared state they change.
struct Self {
  // Held weakly, so a handler that is still stored somewhere does not own the pane. The shared
  // state is held by its handle and dereferenced when the update runs.
  ui::WeakEntity<UsagePane> pane;
  shell::SharedHandle shared;
  // f(UsagePane&, SharedState&, ui::Context<UsagePane>&) inside the pane's update.
  template <class F>
  void update(ui::App& app, F&& f) const {
    (void)app.update(pane, [&](UsagePane& u, ui::Context<UsagePane>& c) { f(u, *shared, c); });
  }
};

// The same on a click, and on a menu row's pick.
template <class F>
ui::ClickHandler act(const Self& self, F f) {
  // Self and the callable are captured by value because the handler runs long after the render
  // that made it has returned. The callable is passed on as an lvalue, so the same handler can run
  // for many clicks.
  return [self, f = std::move(f)](const ui::MouseUp&, ui::Window&, ui::App& app) { self.update(app, f); };
}
template <class F>
widgets::PickAction pick(const Self& self, F f) {
  // Like act(), but a menu pick brings no mouse event, so the signature differs.
  return [self, f = std::move(f)](ui::Window&, ui::App& app) { self.update(app, f); };
}

ui::Rgba colour_of(std::uint32_t c) { return ui::Rgba::hexa(c); }

ui::Div text_in(std::string text, ui::Rgba colour, float size = 0) {
  ui::Div d = div();
  d.text_color(colour).child(std::move(text));
  // With size 0 the text takes the size of its surroundings: table labels get the 12 px set in
  // usage_legend, the cents of the headline its 34 px.
  if (size > 0) d.text_size(spx(size));
  return d;
}

ui::Div text_cell(float width, std::string text, ui::Rgba colour) {
  ui::Div cell = div();
  // The fixed width, with neither growing nor shrinking, is what lines the table's columns up:
  // header_cell goes through this function too, so header and rows must pass the same widths. Text
  // that is too long is cut instead of pushing the next column.
  cell.flex_none().w(spx(width)).flex_row().justify_end().text_color(colour).truncate().child(std::move(text));
  return cell;
}

// Shared by the range, mode and limit chips. It only draws the chip; the caller attaches the click
// and has to pass an id that differs from those of the other chips.
ui::Div segment_chip(ui::ElementId id, std::string label, bool selected, const widgets::Theme& theme) {
  ui::Div chip = div();
  chip.id(std::move(id))
      .h(spx(24))
      .padding_x(spx(6))
      .flex_row()
      .items_center()
      .justify_center()
      .rounded(widgets::rem_px(0.375f))
      .cursor_pointer()
      .text_size(spx(12))
      .text_color(selected ? theme.fg : theme.fg_2)
      .hover([fg = theme.fg](ui::Style& s) { s.text.color = fg; })
      .child(std::move(label));
  // The selected chip alone gets a background, the same colour the theme uses for hovering. Its
  // text is already at full strength, so hovering changes nothing on it.
  if (selected) chip.bg(theme.hover);
  return chip;
}

ui::Div chip_group(std::vector<ui::AnyElement> chips) {
  ui::Div row = div();
  row.flex_row().items_center().gap(ui::rems(0.125f));
  // The chips are moved into the row, which leaves the vector's elements spent.
  for (auto& c : chips) row.child(std::move(c));
  return row;
}

// The row frame every table shares: a click hides or shows the group.
ui::Div series_row(const UsageGroup& g, const Self& self, const widgets::Theme& theme) {
  ui::Div row = div();
  // Both the id and the click use the group's key. The click captures a copy of the key, not the
  // group, because the series is built anew for each frame and the group may be gone when the
  // click arrives. The negative margins offset the side padding, so the cells stay in line with
  // the header row, which has neither, while the row's background reaches a little further out.
  row.id("series/" + g.key)
      .flex_row()
      .items_center()
      .h(spx(30))
      .gap(ui::rems(0.75f))
      .padding_x(ui::rems(0.25f))
      .mx(spx(-4))
      .rounded(widgets::rem_px(0.375f))
      .border_t(1)
      .border_color(theme.line_soft)
      .cursor_pointer()
      .on_click(act(self, [key = g.key](UsagePane& u, SharedState&, ui::Context<UsagePane>& c) { u.toggle_usage_key(key, c); }));
  return widgets::list_row_hover(std::move(row));
}

ui::Div swatch(const UsageGroup& g) {
  ui::Div dot = div();
  dot.flex_none().size(spx(8)).rounded_full();
  // A hidden group keeps its colour as an outline, so it can still be told apart and switched on
  // again; a shown one is a filled dot.
  if (g.hidden) {
    dot.border(1).border_color(colour_of(g.colour));
  } else {
    dot.bg(colour_of(g.colour));
  }
  return dot;
}

ui::Div header_cell(float width, std::string_view text, ui::Rgba colour) {
  return text_cell(width, std::string(text), colour);
}

// Your usage: a dot, the label with its detail, and the group's totals.
std::vector<ui::Div> usage_rows(const std::vector<UsageGroup>& groups, const Self& self, const widgets::Theme& theme) {
  std::vector<ui::Div> rows;
  for (const auto& g : groups) {
    // Hidden groups stay in the table, since their row is what brings them back. They fall back to
    // one muted colour for both kinds of text.
    const ui::Rgba primary = g.hidden ? theme.fg_2 : theme.fg, secondary = g.hidden ? theme.fg_2 : theme.fg_1;
    ui::Div name = div();
    // The minimum width of 0 lets this flexible column shrink below the width of its text. Without
    // it a long label would not be cut but would push the number columns to the right.
    name.flex_1().min_w(ui::px(0)).flex_row().items_end().gap(ui::rems(0.5f)).child(text_in(g.label, primary).truncate());
    if (!g.detail.empty()) name.child(text_in(g.detail, theme.fg_2, 11).truncate());
    // The columns are the same whichever metric the chart draws, so the cost is formatted with
    // UsageMetric::cost and not with the series' metric. Their order and widths have to match the
    // header cells that render() builds for this tab.
    rows.push_back(std::move(series_row(g, self, theme)
                       .child(swatch(g))
                       .child(std::move(name))
                       .child(text_cell(80, value_text(UsageMetric::cost, g.cost), primary))
                       .child(text_cell(80, format_count(g.tokens_in), secondary))
                       .child(text_cell(80, format_count(g.output), secondary))
                       .child(text_cell(80, cached_share(g.cached, g.tokens_in), secondary))
                       .child(text_cell(70, std::to_string(g.messages), secondary))));
  }
  return rows;
}

// The leaderboard: rank, avatar, name with the "you" badge, and the totals.
std::vector<ui::Div> board_rows(const std::vector<UsageGroup>& groups, const Self& self, const widgets::Theme& theme) {
  std::vector<ui::Div> rows;
  std::size_t rank = 0;
  for (const auto& g : groups) {
    // Counted for hidden groups too, so hiding a player does not move the others up. The number is
    // the place in the series' group list, the same one the "you're #" caption works out.
    ++rank;
    const ui::Rgba primary = g.hidden ? theme.fg_2 : theme.fg, secondary = g.hidden ? theme.fg_2 : theme.fg_1;
    // The ring in the group's colour takes the place of the swatch used in the other two tables.
    ui::Div frame = div();
    frame.flex_none().size(spx(22)).rounded_full().flex_row().items_center().justify_center().border(2)
        .border_color(colour_of(g.colour)).child(avatar(g.picture, g.label, colour_of(g.colour), 16));
    // The ring has no outline form as the swatch has, so a hidden player's picture is dimmed as a
    // whole instead.
    if (g.hidden) frame.opacity(0.4f);
    ui::Div name = div();
    name.flex_1().min_w(ui::px(0)).flex_row().items_center().gap(ui::rems(0.5f)).child(text_in(g.label, primary).truncate());
    if (g.is_me) {
      name.child(div().padding_x(ui::rems(0.375f)).rounded(widgets::rem_px(0.375f)).bg(theme.raised)
                     .text_size(spx(11)).text_color(theme.fg_1).child("you"));
    }
    // "Tokens" is input plus output here, and "output" repeats the second part by itself: 900 in
    // and 100 out show as 1000 and 100. The cached share still refers to the input alone.
    rows.push_back(std::move(series_row(g, self, theme)
                       .child(text_cell(18, std::to_string(rank), theme.fg_2))
                       .child(std::move(frame))
                       .child(std::move(name))
                       .child(text_cell(80, value_text(UsageMetric::cost, g.cost), primary))
                       .child(text_cell(80, format_count(g.tokens_in + g.output), secondary))
                       .child(text_cell(70, format_count(g.output), secondary))
                       .child(text_cell(64, cached_share(g.cached, g.tokens_in), secondary))
                       .child(text_cell(70, std::to_string(g.messages), secondary))));
  }
  return rows;
}

// The hover card's lines: each listed group's value at bucket i, then the
// accounts behind it that moved into that bucket.
std::vector<ui::Div> hover_rows(const std::vector<const UsageGroup*>& listed, std::size_t i, ui::Rgba value,
                                ui::Rgba muted, const UsageSeries& series) {
  std::vector<ui::Div> lines;
  for (const UsageGroup* g : listed) {
    // Every listed group must have a point at index i; there is no bounds check. The caller takes
    // i from the hovered bucket and leaves out groups whose data starts later.
    const UsagePoint& p = g->points[i];
    // Groups without a quota describe their tokens. Quota groups show what the value is measured
    // against: a capacity of 2 reads "used of 200%".
    const std::string detail =
        g->quota.tag == QuotaState::Tag::none
            ? tokens_text(p)
            : "used of " + std::to_string(static_cast<std::int64_t>(std::round(g->quota.capacity * 100))) + "%";
    lines.push_back(std::move(div()
                        .flex_row()
                        .items_center()
                        .gap(ui::rems(0.5f))
                        .child(div().flex_none().size(spx(7)).rounded_full().bg(colour_of(g->colour)))
                        .child(div().flex_none().w(spx(140)).truncate().child(g->label))
                        .child(div().min_w(spx(56)).text_color(value).child(value_text(series.metric, metric_value(p, series.metric))))
                        .child(text_in(detail, muted))));
    // A positive change is printed as use, a negative one as a limit that started over. A change
    // of 0.07 gives "used 7%", one of -0.6 gives "started over, 60% back"; the sign is carried by
    // the words, so the number is made absolute first.
    for (const auto& [m, change] : moved_members(series, *g, i)) {
      const auto pct = std::to_string(static_cast<std::int64_t>(std::round(std::abs(change) * 100)));
      lines.push_back(std::move(div()
                          .flex_row()
                          .items_center()
                          .gap(ui::rems(0.5f))
                          .text_color(muted)
                          .child(div().flex_none().size(spx(7)))
                          .child(div().flex_none().w(spx(140)).truncate().child(m->label))
                          .child(change > 0 ? "used " + pct + "%" : "started over, " + pct + "% back")));
    }
  }
  return lines;
}

// A menu's choice rows under `prefix`, the current one marked; a pick sets it.
template <class Value, class Set>
std::vector<ui::AnyElement> choice_rows(std::string_view prefix, std::span<const Value> values, Value current,
                                        std::string_view (*name_of)(Value), widgets::MenuNavState& nav,
                                        const Self& self, Set set) {
  std::vector<ui::AnyElement> rows;
  for (auto v : values) {
    // The name serves as the visible text and, behind the prefix, as the row's id. Two values with
    // the same name in one menu would therefore share an id.
    const std::string name(name_of(v));
    // `set` is a pointer to a member function of UsagePane, which lets one template serve both
    // menus. The value and the pointer are copied into the action, as the loop variable is gone by
    // the time of the pick.
    rows.emplace_back(widgets::menu_choice(
        nav, std::string(prefix) + name, name, "", current == v,
        pick(self, [v, set](UsagePane& u, SharedState&, ui::Context<UsagePane>& c) { (u.*set)(v, c); })));
  }
  return rows;
}

// The group-by and metric menus' rows, the current choice marked.
std::vector<ui::AnyElement> grouping_items(std::span<const UsageGrouping> values, UsageGrouping current,
                                           widgets::MenuNavState& nav, const Self& self) {
  // The prefixes "g/" here and "m/" below keep the row ids of the two menus apart.
  return choice_rows("g/", values, current, &grouping_name, nav, self, &UsagePane::set_usage_grouping);
}
std::vector<ui::AnyElement> metric_items(std::span<const UsageMetric> values, UsageMetric current,
                                         widgets::MenuNavState& nav, const Self& self) {
  return choice_rows("m/", values, current, &metric_name, nav, self, &UsagePane::set_usage_metric);
}

// A limit's header chip, over the 168 px limit cells of the rows.
ui::Div limit_chip(const std::string& name, const std::string& selected, const Self& self, const widgets::Theme& theme) {
  // Selection is decided on the raw limit name; limit_label changes only what is shown.
  ui::Div chip = segment_chip("limit/" + name, limit_label(name), name == selected, theme);
  // The -6 px margin cancels the chip's own side padding, so its text starts where the bars below
  // it start.
  chip.ml(spx(-6)).on_click(act(self, [name](UsagePane& u, SharedState&, ui::Context<UsagePane>& c) { u.select_limit(name, c); }));
  ui::Div cell = div();
  cell.flex_none().w(spx(168)).flex_row().child(widgets::with_tooltip(std::move(chip), "Draw this limit in the chart"));
  return cell;
}

// A proxy account's use of one limit: a bar, its share and the time until it starts over.
ui::AnyElement render_limit_cell(ui::ElementId id, const protocol::ProxyLimit* limit, bool has_limits,
                                 std::int64_t now) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div cell = div();
  // The width is set before any of the early returns, so a cell without content still takes its
  // 168 px and the columns after it stay in place.
  cell.id(std::move(id)).flex_none().w(spx(168)).flex_row().items_center().gap(ui::rems(0.5f));
  if (limit == nullptr) {
    // Two different gaps: an account that reports other limits but not this one gets a blank cell,
    // while one that has reported none gets a dash and a tooltip with the reason.
    if (has_limits) return ui::AnyElement(std::move(cell));
    cell.child(text_in("–", theme.fg_2));
    return ui::AnyElement(widgets::with_tooltip(std::move(cell), std::string(kNoLimitsTooltip)));
  }
  const double f = limit_fraction(*limit, now);
  // limit_fraction has already brought the value into 0..1, so 1 means used up. From 0.75 the bar
  // turns to the warning colour, and once the reset has passed the fraction is 0 and the bar is
  // empty.
  const ui::Rgba level = f >= 1 ? theme.error : f >= 0.75 ? theme.warn : theme.fg_1;
  const float track = widgets::scaled(56);
  float fill = static_cast<float>(f) * track;
  // Any use above zero stays visible: 1% of a 56 px track would be about half a pixel, so the fill
  // is raised to 2 px. Exactly zero draws no fill.
  if (f > 0) fill = std::max(fill, widgets::scaled(2));
  cell.child(div()
                 .flex_none()
                 .w(ui::px(track))
                 .h(spx(5))
                 .rounded_full()
                 .bg(theme.line)
                 .child(div().w(ui::px(fill)).h_full().rounded_full().bg(level)));
  // A fixed width with the number to the right, so the remaining time after it starts at the same
  // place in every row.
  cell.child(div().flex_none().w(spx(36)).flex_row().justify_end().text_color(theme.fg_1).child(percent_text(f)));
  cell.child(text_in(reset_text(*limit, now), theme.fg_2, 11));
  const std::string tip = reset_tooltip(*limit, now);
  // The tooltip is empty when no reset is known or it has passed, and then the cell is returned
  // without one. The time text beside the percentage is empty under the same condition.
  if (tip.empty()) return ui::AnyElement(std::move(cell));
  return ui::AnyElement(widgets::with_tooltip(std::move(cell), tip));
}

// One proxy account: its swatch, name, state badge and a cell per limit name.
std::optional<ui::Div> proxy_row(const UsageGroup& g,
                                 const std::map<std::string, const protocol::ProxyAccount*, std::less<>>& index,
                                 const widgets::Theme& theme, const std::vector<std::string>& names, std::int64_t now,
                                 const Self& self) {
  const auto found = index.find(g.key);
  // A group whose key matches no account in the index gets no row; the caller skips the empty
  // result.
  if (found == index.end()) return std::nullopt;
  const protocol::ProxyAccount& account = *found->second;
  ui::Div name = div();
  name.flex_1().min_w(ui::px(0)).flex_row().items_end().gap(ui::rems(0.5f))
      .child(text_in(g.label, g.hidden ? theme.fg_2 : theme.fg).truncate())
      .child(text_in(g.detail, theme.fg_2, 11).flex_none());
  // At most one badge is shown, in this order: a disabled account hides a pending sign-in, and a
  // pending sign-in hides an error. The error's own text appears only in the tooltip.
  if (account.disabled) {
    name.child(text_in("disabled", theme.fg_2, 11).flex_none().id("status/" + g.key));
  } else if (account.sign_in) {
    name.child(text_in("has to sign in again", theme.error, 11).flex_none().id("status/" + g.key));
  } else if (account.error) {
    ui::Div badge = text_in("failing", theme.error, 11);
    badge.flex_none().id("status/" + g.key);
    name.child(widgets::with_tooltip(std::move(badge), *account.error));
  }
  ui::Div row = series_row(g, self, theme);
  row.child(swatch(g)).child(std::move(name));
  // Walks the limit names in the header's order, not in the account's, so each cell stands under
  // its chip. A limit the account lacks is passed as null, along with whether the account has any
  // limits at all.
  for (const auto& n : names) {
    const auto own = std::ranges::find(account.limits, n, &protocol::ProxyLimit::name);
    row.child(render_limit_cell("limit/" + g.key + "/" + n, own == account.limits.end() ? nullptr : &*own,
                                !account.limits.empty(), now));
  }
  return row;
}

// One host's proxy error above the proxy table.
ui::Div error_line(std::string text) {
  ui::Div line = text_in(std::move(text), widgets::current_theme().error, 12);
  line.min_w(ui::px(0));
  return line;
}

// One tab of the strip; its click switches the tab.
ui::Div usage_tab_button(UsageTab index, const char* label, UsageTab current, const Self& self,
                         const widgets::Theme& theme) {
  ui::Div button = div();
  button.id(std::string("usage-tab/") + label)
      .h(spx(28))
      .padding_x(ui::rems(0.5f))
      .flex_row()
      .items_center()
      .justify_center()
      .rounded(widgets::rem_px(0.375f))
      .cursor_pointer()
      .font_weight(500)
      .text_color(current == index ? theme.fg : theme.fg_2)
      .hover([fg = theme.fg](ui::Style& s) { s.text.color = fg; })
      .on_click(act(self, [index](UsagePane& u, SharedState&, ui::Context<UsagePane>& c) { u.choose_usage_tab(index, c); }))
      .child(label);
  if (current == index) button.bg(theme.hover);
  return button;
}

// The metric chip (holding its menu while open) and the per/total group.
std::pair<ui::AnyElement, ui::AnyElement> metric_chooser(const SharedState& shared, const UsageSeries& series,
                                                         const Self& self, const widgets::OutsidePress& close,
                                                         const widgets::Theme& theme) {
  // The menu exists in the tree only while it is open. It is a child of the relatively positioned
  // holder, which is what it is anchored to, 24 px below the top of the chip.
  const bool open = shared.menus.is_open(UsageMetricMenu{});
  ui::Div holder = div();
  holder.relative_position().child(
      widgets::dropdown_chip("usage-metric", std::string(metric_name(series.metric)), theme.fg_1, theme.fg_2, open)
          .text_size(spx(12))
          .on_click(act(self, [](UsagePane&, SharedState& sh, ui::Context<UsagePane>& c) { sh.toggle_menu(UsageMetricMenu{}, c); })));
  if (open) {
    // UsageMetric::used is left out: it belongs to the quotas and is not offered for spending.
    static constexpr UsageMetric kOffered[] = {UsageMetric::cost, UsageMetric::tokens, UsageMetric::output_tokens,
                                               UsageMetric::messages};
    auto& nav = menu_nav_state();
    holder.child(widgets::menu_popup(nav, widgets::MenuAnchor::below_left(24),
                                     metric_items(kOffered, series.metric, nav, self), close));
  }
  // The label names the bucket width in use, such as "per day" or "per 3h", so it changes with the
  // window. The two chips set the mode outright instead of flipping it, so a click on the selected
  // one leaves the mode as it is.
  ui::Div per = segment_chip("mode/per", "per " + bucket_label(series.bucket), !series.cumulative, theme);
  per.on_click(act(self, [](UsagePane& u, SharedState&, ui::Context<UsagePane>& c) { u.set_cumulative(false, c); }));
  ui::Div total = segment_chip("mode/total", "total", series.cumulative, theme);
  total.on_click(act(self, [](UsagePane& u, SharedState&, ui::Context<UsagePane>& c) { u.set_cumulative(true, c); }));
  std::vector<ui::AnyElement> modes;
  modes.emplace_back(std::move(per));
  modes.emplace_back(std::move(total));
  return {ui::AnyElement(std::move(holder)), ui::AnyElement(chip_group(std::move(modes)))};
}

const char* range_label(UsageRange range) {
  static constexpr const char* kLabels[] = {"1d", "7d", "30d", "custom"};
  // The labels are picked by the enum's numeric value and must follow its order. The mask keeps
  // the index inside the four entries whatever value arrives.
  return kLabels[static_cast<std::size_t>(range) & 3];
}

// "custom" hands the keys to its first date box, in the clicked window.
ui::Div range_chip(UsageRange range, UsageRange current, const Self& self, const widgets::Theme& theme) {
  const char* label = range_label(range);
  ui::Div chip = segment_chip(std::string("range/") + label, label, current == range, theme);
  // Written out instead of using act(), which drops the window that choose_usage_range needs. The
  // inner callable borrows the window and the range by reference, so it may be used only during
  // the update.
  chip.on_click([self, range](const ui::MouseUp&, ui::Window& w, ui::App& a) {
    self.update(a, [&](UsagePane& u, SharedState&, ui::Context<UsagePane>& c) { u.choose_usage_range(range, &w, c); });
  });
  return chip;
}

ui::Div date_box(const ui::Entity<input::TextInput>& input, const char* id, const widgets::Theme& theme) {
  ui::Div box = div();
  box.id(id)
      .w(spx(100))
      .h(spx(24))
      .padding_x(ui::rems(0.5f))
      .flex_row()
      .items_center()
      .rounded(widgets::rem_px(0.375f))
      .bg(theme.raised)
      .border(1)
      .border_color(theme.line)
      .text_size(spx(12))
      .child(ui::AnyView(input));
  return box;
}

// The range chips, the step buttons and, for a custom range, its two dates.
std::vector<ui::AnyElement> window_navigation(const UsageState& state, std::int64_t now, const Self& self,
                                              const widgets::Theme& theme) {
  std::vector<ui::AnyElement> out;
  std::vector<ui::AnyElement> chips;
  // The order here is the order on screen; each chip compares itself with the current range.
  for (auto range : {UsageRange::day, UsageRange::week, UsageRange::month, UsageRange::custom}) {
    chips.emplace_back(range_chip(range, state.range, self, theme));
  }
  out.emplace_back(chip_group(std::move(chips)));
  ui::Div back = widgets::icon_button("usage-back", "chevron-left");
  back.access({.role = ui::AccessRole::Button, .label = "Earlier"});
  // The window has to move before the request: request_usage gets no window as an argument, so
  // asking first would ask for the old one.
  back.on_click(act(self, [](UsagePane& u, SharedState& sh, ui::Context<UsagePane>& c) {
    u.shift_usage_window(-1, sh.now_ms());
    u.request_usage(c);
  }));
  ui::Div forward = widgets::icon_button("usage-fwd", "chevron-right");
  forward.access({.role = ui::AccessRole::Button, .label = "Later"});
  // An end later than now means the window already reaches the present. The button is only dimmed
  // and keeps its click handler.
  if (now < state.end) forward.opacity(0.3f);
  // Refused at the present, the step still asks again: the hosts' rows
  // of the live window may have grown.
  forward.on_click(act(self, [](UsagePane& u, SharedState& sh, ui::Context<UsagePane>& c) {
    u.shift_usage_window(1, sh.now_ms());
    u.request_usage(c);
  }));
  out.emplace_back(div().flex_row().items_center().child(std::move(back)).child(std::move(forward)));
  // Both inputs are optional and are dereferenced below, so the date boxes wait until the two
  // exist.
  if (state.range == UsageRange::custom && state.from_input && state.to_input) {
    out.emplace_back(div()
                         .flex_row()
                         .items_center()
                         .gap(ui::rems(0.5f))
                         .text_size(spx(12))
                         .text_color(theme.fg_1)
                         .child(date_box(*state.from_input, "usage-from", theme))
                         .child("to")
                         .child(date_box(*state.to_input, "usage-to", theme)));
  }
  return out;
}

ui::Div board_range_chip(services::BoardRange range, services::BoardRange current, const Self& self,
                         const widgets::Theme& theme) {
  const std::string label(services::board_range_text(range));
  ui::Div chip = segment_chip("board-range/" + label, label, current == range, theme);
  chip.on_click(act(self, [range](UsagePane& u, SharedState&, ui::Context<UsagePane>& c) { u.choose_board_range(range, c); }));
  return chip;
}

std::vector<ui::AnyElement> board_range_chooser(services::BoardRange current, const Self& self,
                                                const widgets::Theme& theme) {
  std::vector<ui::AnyElement> chips;
  for (auto range : {services::BoardRange::day, services::BoardRange::week, services::BoardRange::month,
                     services::BoardRange::all}) {
    chips.emplace_back(board_range_chip(range, current, self, theme));
  }
  return chips;
}

// The big total: money cut at its point, a count followed by its unit.
ui::Div headline_number(UsageMetric metric, double value, const widgets::Theme& theme) {
  const HeadlineParts parts = headline_parts(metric, value);
  ui::Div row = div();
  row.flex_row().items_end().text_size(spx(34)).line_height(spx(40)).font_weight(500).child(parts.large);
  // A unit is set small and lifted by 6 px to sit near the baseline of the 34 px number. The cents
  // of a cost keep the large size and differ only in colour, so "$12" and ".34" still read as one
  // number.
  if (parts.unit) {
    row.child(div().ml(ui::rems(0.5f)).mb(spx(6)).text_size(spx(14)).line_height(spx(18)).text_color(theme.fg_1).child(parts.small));
  } else {
    row.child(text_in(parts.small, theme.fg_1));
  }
  return row;
}

ui::Div headline_bar(ui::Div headline, ui::Div caption, std::vector<ui::AnyElement> trailing,
                     const widgets::Theme& theme) {
  ui::Div tail = div();
  // The -6 px margin cancels the side padding of the last chip, so its text ends at the right edge
  // of the column. The header's controls do the same.
  tail.flex_row().flex_none().items_center().gap(ui::rems(0.75f)).mr(spx(-6));
  for (auto& t : trailing) tail.child(std::move(t));
  headline.flex_none();
  // The caption is the part that gives way: it takes the space left between the number and the
  // controls, both of which keep their size, and may shrink to nothing.
  caption.flex_1().min_w(ui::px(0)).pb(spx(2)).text_size(spx(12)).text_color(theme.fg_1);
  ui::Div bar = div();
  bar.flex_row()
      .items_end()
      .gap(ui::rems(0.75f))
      .pb(ui::rems(0.5f))
      .child(std::move(headline))
      .child(std::move(caption))
      .child(std::move(tail));
  return bar;
}

// The table under the chart: its header row over the scrolling rows.
ui::Div usage_legend(ui::Div header, std::vector<ui::Div> rows, const widgets::Theme& theme) {
  header.flex_row().items_center().gap(ui::rems(0.75f)).h(spx(24)).text_size(spx(11)).text_color(theme.fg_2);
  ui::Div list = div();
  // The header row stays outside this list and does not scroll with it. At most 195 px are shown,
  // six and a half rows of 30 px, so a longer list ends in a cut row.
  list.id("usage-legend").flex_col().max_h(spx(195)).overflow_y_scroll();
  for (auto& row : rows) list.child(std::move(row));
  ui::Div frame = div();
  frame.flex_col().pt(ui::rems(0.75f)).text_size(spx(12)).child(std::move(header)).child(std::move(list));
  return frame;
}

}  // namespace

std::shared_ptr<const UsageSeries> UsagePane::build_usage_series(std::int64_t now) const {
  // The tab's numeric value picks its entry in the options, so each tab keeps its own settings
  // when the user switches. The enum's values must stay valid indexes into that array.
  const std::size_t tab = static_cast<std::size_t>(state_.tab);
  switch (state_.tab) {
    case UsageTab::yours:
      return std::make_shared<const UsageSeries>(
          your_usage_series(state_.start, state_.end, state_.buckets, state_.grouping, state_.options[tab]));
    case UsageTab::leaderboard: {
      std::optional<std::string> me;
      // The account is dereferenced on the strength of the check above. Without it `me` stays
      // empty and no id is handed over to mark as the user's own.
      if (joined_as_forge_account()) me = state_.board.account->id;
      // A board that has not arrived is passed as null, which is different from a board without
      // players.
      const services::Board* board = state_.board.board ? &*state_.board.board : nullptr;
      return std::make_shared<const UsageSeries>(
          leaderboard_series(board, now, state_.board.pictures, me, state_.options[tab]));
    }
    case UsageTab::proxy:
      return std::make_shared<const UsageSeries>(
          proxy_series(state_.start, state_.end, now, state_.proxies, state_.selected_limit, state_.options[tab]));
  }
  // Reached only if the tab holds none of the named values; the view then gets an empty series
  // instead of a null pointer.
  return std::make_shared<const UsageSeries>();
}

// Builds the whole page anew from the state and changes none of it directly: clicks and mouse
// moves go back through Self::update. The series comes first, since the headline, notice, chart,
// hover card and table all read it. The parts are then added to one column from top to bottom.
ui::AnyElement UsagePane::render(ui::WeakEntity<UsagePane> pane) const {
  const widgets::Theme theme = widgets::current_theme();
  const float scale = widgets::ui_scale();
  const Self self{std::move(pane), shared_};
  const SharedState& shared = *shared_;
  // Read once, so the series, the step buttons and the limit cells of one frame agree on the time.
  // The click handlers read the clock again, because they run later.
  const std::int64_t now = shared.now_ms();
  const SeriesRef series = build_usage_series(now);
  // Uses the chart bounds stored by the last paint, as this frame's layout is not known yet.
  // Before the first paint there are none.
  const std::optional<std::size_t> hovered = hovered_bucket(*series, state_.hover, *state_.chart_bounds, scale);
  auto& nav = menu_nav_state();
  // Handed to both menus, so a press outside either one goes through the same shared state.
  const auto close = [self](ui::Window&, ui::App& a) {
    self.update(a, [](UsagePane&, SharedState& sh, ui::Context<UsagePane>& c) { sh.menu_outside_press(c); });
  };

  // Header: the tab strip, then the tab's own controls.
  ui::Div tabs = div();
  tabs.flex_row().flex_none().gap(ui::rems(0.25f)).ml(spx(-8));
  const std::pair<UsageTab, const char*> kTabs[] = {
      {UsageTab::yours, "Your usage"}, {UsageTab::leaderboard, "Leaderboard"}, {UsageTab::proxy, "Proxy"}};
  for (auto [tab, label] : kTabs) tabs.child(usage_tab_button(tab, label, state_.tab, self, theme));
  ui::Div controls = div();
  controls.flex_row().items_center().gap(ui::rems(0.75f)).mr(spx(-6));
  // The leaderboard has its own fixed ranges; the other two tabs share one window with its range
  // chips and step buttons.
  if (state_.tab == UsageTab::leaderboard) {
    controls.child(chip_group(board_range_chooser(state_.board.board_range, self, theme)));
    // Someone who has joined sees no button. While joining is under way a plain text replaces it,
    // so it can't be clicked a second time.
    if (!joined_as_forge_account()) {
      if (state_.board.joining) {
        controls.child(text_in("Joining…", theme.fg_1, 12));
      } else {
        // Decides only the label and the tooltip. What the click does depends on the result of
        // begin_join at that moment.
        const bool signed_in = state_.forge_account.has_value();
        ui::Div join = widgets::icon_label_button("board-join", "crown",
                                                  signed_in ? "Join with your forge account" : "Sign in to join");
        join.text_size(spx(12)).on_click([self](const ui::MouseUp&, ui::Window&, ui::App& a) {
          // Not signed in: Settings › Forge providers, where the sign-in is.
          self.update(a, [](UsagePane& u, SharedState&, ui::Context<UsagePane>& c) {
            if (!u.begin_join(c)) c.emit(UsageAsk(ask::Settings{SettingsTab::Forge, std::nullopt}));
          });
        });
        controls.child(widgets::with_tooltip(
            std::move(join), signed_in ? "Puts you on the public board and uploads your usage from now on (totals per "
                                         "hour, no prompts)"
                                       : "Opens Settings › Forge providers, where you sign in to the forge; then join here"));
      }
    }
  } else {
    for (auto& part : window_navigation(state_, now, self, theme)) controls.child(std::move(part));
  }
  ui::Div header = div();
  header.flex_row().items_center().justify_between().h(spx(30)).gap(ui::rems(1)).mb(ui::rems(0.75f));
  header.child(std::move(tabs)).child(std::move(controls));

  ui::Div column = div();
  column.flex_col().size_full().pt(ui::rems(1)).pb(ui::rems(1)).padding_x(ui::rems(1.5f)).text_color(theme.fg);
  column.child(std::move(header));

  const auto total_of = [&](UsageMetric metric) {
    // The braces fill the point's fields in declaration order, so a change to that order has to be
    // repeated here. The last field is the quota value, which this branch does not ask for.
    if (metric != UsageMetric::used) {
      return metric_value({series->tokens_in, series->output, series->cached, series->cost, series->messages, 0}, metric);
    }
    double used = 0;
    // Quota use is added up from the groups, leaving out hidden ones: levels of 0.5 and 0.25 with
    // a third group hidden give 0.75.
    for (const auto& g : series->groups) used += g.hidden ? 0 : g.quota.level;
    return used;
  };

  // A text laid over the chart. It stays unset when there is something to draw, and each tab
  // decides on its own below.
  std::optional<std::string> notice;
  if (state_.tab == UsageTab::yours) {
    auto [metric_chip, modes] = metric_chooser(shared, *series, self, close, theme);
    const bool group_open = shared.menus.is_open(UsageGroupMenu{});
    ui::Div group = div();
    group.relative_position().child(
        widgets::dropdown_chip("usage-group", std::string(grouping_name(state_.grouping)), theme.fg_1, theme.fg_2,
                               group_open)
            .text_size(spx(12))
            .on_click(act(self, [](UsagePane&, SharedState& sh, ui::Context<UsagePane>& c) { sh.toggle_menu(UsageGroupMenu{}, c); })));
    if (group_open) {
      static constexpr UsageGrouping kGroupings[] = {UsageGrouping::by_model, UsageGrouping::by_provider,
                                                     UsageGrouping::everything};
      group.child(widgets::menu_popup(nav, widgets::MenuAnchor::below_left(24),
                                      grouping_items(kGroupings, state_.grouping, nav, self), close));
    }
    // Pushed in the order they appear from left to right: metric, grouping, then per bucket or
    // total.
    std::vector<ui::AnyElement> trailing;
    trailing.push_back(std::move(metric_chip));
    trailing.emplace_back(std::move(group));
    trailing.push_back(std::move(modes));
    const std::string caption = window_label(state_.start, state_.end) + " · " + messages_caption(series->messages);
    ui::Div caption_text = div();
    caption_text.truncate().child(caption);
    column.child(headline_bar(headline_number(series->metric, total_of(series->metric), theme), std::move(caption_text),
                              std::move(trailing), theme));
    if (series->messages == 0) {
      // "Loading" needs both a running request and no buckets yet. A refresh over buckets already
      // held keeps the other text, so the notice does not flicker between the two.
      notice = state_.pending && state_.buckets.empty() ? "Loading" : "Nothing spent in this window";
    }
  } else if (state_.tab == UsageTab::leaderboard) {
    auto [metric_chip, modes] = metric_chooser(shared, *series, self, close, theme);
    std::vector<ui::AnyElement> trailing;
    trailing.push_back(std::move(metric_chip));
    trailing.push_back(std::move(modes));
    const auto& lb = state_.board;
    const UsageGroup* leader = nullptr;
    // The first group is taken as the leader, which relies on the groups being sorted by the
    // chosen metric, highest first. A first group with a total of 0 leads nothing, and the caption
    // then says that nobody has burned anything.
    if (!series->groups.empty() && group_total(series->groups[0], series->metric) > 0) leader = &series->groups[0];
    static constexpr const char* kRangeLabels[] = {"the last day", "the last 7 days", "the last 30 days", "all time"};
    // Picked by the enum's numeric value as in the free function range_label, which this local
    // name hides from here on.
    const std::string range_label = kRangeLabels[static_cast<std::size_t>(lb.board_range) & 3];
    ui::Div caption = div();
    caption.flex_row().items_center().gap(ui::rems(0.375f));
    if (!lb.board) {
      // Without a board the error decides between failure and loading. An error while an earlier
      // board is still held does not show here.
      caption.child(div().truncate().child(lb.board_error ? "Couldn't reach the leaderboard" : "Loading the leaderboard"));
    } else if (leader != nullptr) {
      std::string suffix;
      // The user's own entry may be missing, either because they have not joined or because they
      // are not on this board; the player count is shown instead.
      const auto me = std::ranges::find_if(series->groups, [](const UsageGroup& g) { return g.is_me; });
      if (leader->is_me) {
        suffix = " · that's you";
      } else if (me != series->groups.end()) {
        // The distance from the start counts from 0, so the third group gives 2 + 1 and reads
        // "#3", matching the rank column.
        suffix = " · you're #" + std::to_string(me - series->groups.begin() + 1);
      } else {
        suffix = " · " + std::to_string(series->groups.size()) + " players";
      }
      caption.child(widgets::render_icon("crown", theme.warn).size(spx(13)))
          .child(div().truncate().min_w(ui::px(0)).child(leader->label + " leads " + range_label + suffix));
    } else {
      caption.child(div().truncate().child("Nobody has burned anything in " + range_label + " yet"));
    }
    ui::Div number = div();
    if (leader != nullptr) {
      number = headline_number(series->metric, group_total(*leader, series->metric), theme);
    } else {
      // The dash has the size and line height of a real headline, so the bar keeps its height when
      // a leader appears.
      number.text_size(spx(34)).line_height(spx(40)).font_weight(500).text_color(theme.fg_2).child("–");
    }
    column.child(headline_bar(std::move(number), std::move(caption), std::move(trailing), theme));
    if (!lb.board) {
      notice = lb.board_error ? "Couldn't reach the leaderboard" : "Loading";
    } else if (lb.board->players.empty()) {
      notice = "Nobody has joined yet";
    } else if (std::ranges::none_of(series->groups, [](const UsageGroup& g) { return g.messages > 0; })) {
      notice = "Nothing burned in this window yet";
    }
  } else {
    const auto errors = proxy_error_lines(state_.proxies);
    const bool any_account = std::ranges::any_of(state_.proxies, [](const auto& e) { return !e.second.accounts.empty(); });
    std::optional<std::string> text, first_host;
    // Error lines take precedence over the setup hint: as long as a host reports an error, the
    // hint is not worked out. Nor is it when any host has delivered an account.
    if (!errors.empty()) {
      ui::Div block = div();
      block.flex_col().gap(ui::rems(0.25f)).pb(ui::rems(0.75f));
      for (const auto& line : errors) block.child(error_line(line));
      column.child(std::move(block));
    } else if (!any_account) {
      std::vector<std::string> keyless;
      bool any_address = false;
      // Collects the hosts that have a proxy address but no key. If there are none, the second
      // hint appears only when no host has an address at all. A host with both that has no
      // accounts yet gets no hint.
      for (const auto& [host, proxy] : state_.proxies) {
        any_address = any_address || !proxy.url.empty();
        if (!proxy.url.empty() && !proxy.management_key) keyless.push_back(host);
      }
      if (!keyless.empty()) {
        // Settings opens at the first of these hosts, though the text names them all. With no
        // address anywhere it stays empty and Settings opens without a host.
        first_host = keyless.front();
        std::string names;
        // Joins the names with commas, giving "a, b" for two hosts; the first gets no separator.
        for (const auto& h : keyless) names += (names.empty() ? "" : ", ") + h;
        text = names + ": no management key for the proxy, so its accounts can't be read";
      } else if (!any_address) {
        text = "No host has a CLIProxyAPI set up";
      }
    }
    if (text) {
      ui::Div setup = widgets::icon_label_button("proxy-setup", "settings", "Set up in Settings");
      setup.text_size(spx(12)).on_click(act(self, [first_host](UsagePane&, SharedState&, ui::Context<UsagePane>& c) {
        c.emit(UsageAsk(ask::Settings{SettingsTab::Proxy, first_host}));
      }));
      column.child(div()
                       .flex_col()
                       .items_center()
                       .gap(ui::rems(0.75f))
                       .pb(ui::rems(0.75f))
                       .child(text_in(*text, theme.fg_1, 12).min_w(ui::px(0)))
                       .child(std::move(setup)));
    }
    if (!series->members.empty() &&
        std::ranges::none_of(series->members, [&](const UsageGroup& m) { return m.first_bucket + 1 < series->buckets; })) {
      notice = "No history in this window yet";
    }
  }

  // The chart, its notice and the hover card.
  ui::Div chart = div();
  chart.id("usage-chart")
      .relative_position()
      .flex_1()
      .w_full()
      .min_h(spx(240))
      .on_mouse_move([self](const ui::MouseMove& e, ui::Window&, ui::App& a) {
        self.update(a, [&](UsagePane& u, SharedState&, ui::Context<UsagePane>& c) { u.set_hover(e.position, c); });
      })
      .on_hover([self](bool over, ui::Window&, ui::App& a) {
        // Entering is ignored because the move handler above supplies the position. Leaving has to
        // clear it, or the hover card would stay on screen.
        if (over) return;
        self.update(a, [](UsagePane& u, SharedState&, ui::Context<UsagePane>& c) { u.set_hover(std::nullopt, c); });
      });
  // The first callback has nothing to prepare and returns a dummy value. The paint callback holds
  // the series by shared pointer, because it runs after render() has returned and its locals are
  // gone.
  chart.child(ui::canvas([](ui::Bounds, ui::Window&, ui::App&) { return 0; },
                         [series, hovered, bounds = state_.chart_bounds, scale](ui::Bounds b, int&, ui::Window& w,
                                                                                 ui::App&) {
                           *bounds = b;
                           paint_usage_chart(*series, chart_geometry(*series, b, scale), hovered, w, scale);
                         })
                  .absolute()
                  .inset(ui::px(0)));
  if (notice) {
    chart.child(div()
                    .id("usage-notice")
                    .absolute()
                    .inset(ui::px(0))
                    .pb(spx(22))
                    .flex_col()
                    .items_center()
                    .justify_center()
                    .text_color(theme.fg_2)
                    .child(*notice));
  }
  // The body dereferences all three, so all three are checked, although a hovered bucket is itself
  // found from the other two.
  if (hovered && state_.hover && *state_.chart_bounds) {
    const std::size_t i = *hovered;
    // The start of the hovered bucket: with hourly buckets, index 3 lies 3 × 3,600,000 ms after
    // the start of the series.
    const std::int64_t b = series->start + static_cast<std::int64_t>(i) * series->bucket;
    std::vector<const UsageGroup*> listed;
    for (const auto& g : series->groups) {
      // Hidden groups are left out, as are those whose data begins after this bucket. The pointers
      // refer into the series, which lives to the end of this function.
      if (!g.hidden && g.first_bucket <= i) listed.push_back(&g);
    }
    // Ordered by the value in this bucket, so the card may list groups differently from the table.
    // Equal values keep the order of the series, which stops lines from swapping places between
    // frames.
    std::stable_sort(listed.begin(), listed.end(), [&](const UsageGroup* x, const UsageGroup* y) {
      return total_order_greater(metric_value(x->points[i], series->metric), metric_value(y->points[i], series->metric));
    });
    ui::Div card = div();
    card.id("usage-hover")
        .flex_col()
        .gap(ui::rems(0.25f))
        .padding_x(ui::rems(0.75f))
        .padding_y(ui::rems(0.5f))
        .rounded(widgets::rem_px(0.375f))
        .bg(theme.popup)
        .border(1)
        .border_color(theme.line)
        .text_size(spx(12))
        .line_height(spx(17))
        .child(text_in(hover_title(b, series->bucket, series->cumulative), theme.fg_2));
    for (auto& line : hover_rows(listed, i, theme.fg, theme.fg_2, *series)) card.child(std::move(line));
    const ui::Bounds& cb = **state_.chart_bounds;
    // When the chart writes labels at the ends of its lines, 116 px on the right belong to them
    // and not to the plot. The maximum keeps a very narrow chart from giving a negative width.
    const float usable = std::max(0.f, cb.size.width - (series->end_labels ? widgets::scaled(116) : 0.f));
    const ui::Point at = *state_.hover;
    // The card opens away from the nearer side. In a chart 716 px wide with end labels the plot is
    // 600 px, so up to 300 px from the left the card goes to the right of the pointer, beyond that
    // to the left.
    const bool left_half = at.x <= cb.left() + usable / 2;
    // Kept 16 px from the pointer on both axes. The corner named in the anchor is the one placed
    // here, so with TopRight the card extends to the left.
    const ui::Point corner{left_half ? at.x + widgets::scaled(16) : at.x - widgets::scaled(16), at.y + widgets::scaled(16)};
    // Drawn after the rest of the view: the card lies over the table below the chart.
    chart.child(ui::deferred(ui::anchored()
                                 .position(corner)
                                 .anchor(left_half ? ui::AnchorCorner::TopLeft : ui::AnchorCorner::TopRight)
                                 .child(std::move(card))));
  }
  column.child(std::move(chart));

  // The table under the chart.
  ui::Div head = div();
  std::vector<ui::Div> rows;
  const auto head_cell = [&](float width, std::string_view text) { return header_cell(width, text, theme.fg_2); };
  if (state_.tab == UsageTab::yours) {
    // The empty boxes stand for the swatch and the name column. They and the widths after them
    // have to mirror the children usage_rows adds, or the headings drift away from their numbers.
    head.child(div().flex_none().size(spx(8))).child(div().flex_1()).child(head_cell(80, "cost"))
        .child(head_cell(80, "in")).child(head_cell(80, "out")).child(head_cell(80, "cached"))
        .child(head_cell(70, "messages"));
    rows = usage_rows(series->groups, self, theme);
  } else if (state_.tab == UsageTab::leaderboard) {
    // Two placeholders here, 18 px for the rank and 22 px for the avatar ring, followed by the
    // widths of board_rows.
    head.child(div().flex_none().w(spx(18))).child(div().flex_none().size(spx(22))).child(div().flex_1())
        .child(head_cell(80, "cost")).child(head_cell(80, "tokens")).child(head_cell(70, "output"))
        .child(head_cell(64, "cached")).child(head_cell(70, "messages"));
    rows = board_rows(series->groups, self, theme);
  } else {
    const auto names = limit_names(state_.proxies);
    // The chips mark the limit that chosen_limit settles on, not the stored selection itself.
    const std::string drawn = chosen_limit(state_.proxies, state_.selected_limit);
    head.child(div().flex_none().size(spx(8))).child(div().flex_1());
    for (const auto& n : names) head.child(limit_chip(n, drawn, self, theme));
    const auto accounts = proxy_account_index(state_.proxies);
    // Goes through the members and not the groups, so the table has a row for each account. The
    // index, the names and the accounts all come from the same proxies in the state, which stay
    // unchanged during the render.
    for (const auto& g : series->members) {
      if (auto row = proxy_row(g, accounts, theme, names, now, self)) rows.push_back(std::move(*row));
    }
  }
  column.child(usage_legend(std::move(head), std::move(rows), theme));

  ui::Div panel = widgets::modal_panel(std::move(column));
  panel.id("usage-dialog").access({.role = ui::AccessRole::Dialog, .label = "Usage"});
  return ui::AnyElement(widgets::render_modal(std::move(panel), [self](const ui::MouseDown&, ui::Window& w, ui::App& a) {
    // A press on the backdrop only emits a request along with its window; the view does not close
    // itself here.
    self.update(a, [&](UsagePane&, SharedState&, ui::Context<UsagePane>& c) { c.emit(UsageAsk(ask::Backdrop{&w})); });
  }));
}

}  // namespace velmoran::desktop::usage
