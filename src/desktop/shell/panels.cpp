/*
 * Works out a thread's panels as plain values: the hidden section, the width that fits, the
 * lineage rows, the spend line and the part of the lineage to draw. Stored text that is missing or
 * cannot be used falls back to a default. The rows from collect_lineage are what lineage_window
 * then measures.
 */
#include "desktop/shell/panels.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "desktop/shell/transcript.hpp"
#include "desktop/shell/labels.hpp"

namespace velmoran::desktop::thread {

using shell::ThreadList;
using shell::format_cost;
using shell::format_count;

std::string_view panel_hidden_text(HiddenPanelSection section) {
  switch (section) {
    case HiddenPanelSection::Lineage: return "lineage";
    case HiddenPanelSection::Log: return "log";
    case HiddenPanelSection::None: break;
  }
  return "";
}

HiddenPanelSection parse_panel_hidden(std::optional<std::string_view> stored) {
  if (stored == "log") return HiddenPanelSection::Log;
  if (stored == "lineage") return HiddenPanelSection::Lineage;
  return HiddenPanelSection::None;
}

// The panel gives way so that the main area keeps kMinMainWidth; nullopt means too little is left
// for a panel at all.
std::optional<float> fitted_panel_width(float wanted, float room) {
  const float left = room - kMinMainWidth;
  if (left < kMinLogWidth) return std::nullopt;
  return std::min(wanted, left);
}

float parse_width(std::optional<std::string_view> stored, float fallback) {
  if (!stored) return fallback;
  float value = 0;
  const auto [end, ec] = std::from_chars(stored->data(), stored->data() + stored->size(), value);
  // from_chars reads "nan" and "inf" as numbers: neither is a width.
  if (ec != std::errc{} || end != stored->data() + stored->size() || !std::isfinite(value)) return fallback;
  return value;
}

std::string width_text(float width) { return fmt::format("{}", std::round(static_cast<double>(width))); }

// At most one section is hidden: a click on it shows it again, and a click on the other one
// returns nullopt, for no change.
std::optional<HiddenPanelSection> toggled_section(HiddenPanelSection hidden, HiddenPanelSection clicked) {
  if (hidden == HiddenPanelSection::None) return clicked;
  if (hidden == clicked) return HiddenPanelSection::None;
  return std::nullopt;
}

std::optional<std::vector<TreeRow>> collect_lineage(const ThreadList& list, std::string_view thread_id,
                                                    const IdSet& expanded_archived) {
  const protocol::ThreadSummary* top = list.find_thread_row(thread_id);
  if (!top) return std::nullopt;
  IdSet path{top->id};
  while (top->parent_id) {
    const protocol::ThreadSummary* parent = list.find_thread_row(*top->parent_id);
    // The set also stops a loop of parents: if A and B name each other, the climb from A reaches
    // B, fails to insert A again and keeps B as the top.
    if (!parent || !path.insert(parent->id).second) break;
    top = parent;
  }
  auto rows = flatten_thread_tree(list, path, expanded_archived, *top);
  // A thread with no relatives to show has no lineage.
  if (rows.size() < 2) return std::nullopt;
  return rows;
}

std::optional<std::string> spend_line(const protocol::Spend& spend) {
  if (spend.input == 0 && spend.output == 0 && spend.cached == 0 && spend.cost == 0) return std::nullopt;
  // Without input the share is 0, which avoids a division by zero; 750 cached of 1000 gives 75.
  const auto share = spend.input == 0 ? std::uint64_t{0}
                                      : static_cast<std::uint64_t>(std::round(static_cast<double>(spend.cached) /
                                                                              static_cast<double>(spend.input) * 100));
  return fmt::format("{} in ({}% cached) / {} out · {}", format_count(spend.input), share, format_count(spend.output),
                     format_cost(spend.cost));
}

LineageWindow lineage_window(const std::vector<TreeRow>& rows, float viewport_height, float scrolled) {
  constexpr float kTop = 8, kGap = 2;
  const auto height = [](const TreeRow& r) { return r.thread ? 30.0f : 20.0f; };
  std::vector<float> tops;
  tops.reserve(rows.size());
  float y = kTop;
  for (const auto& r : rows) {
    tops.push_back(y);
    y += height(r) + kGap;
  }
  LineageWindow w{0, rows.size(), 0, 0};
  // Before the viewport has a height, the whole range is returned.
  if (viewport_height <= 0 || rows.empty()) return w;
  const float total = y;  // the last row's bottom and its gap
  const float s = std::clamp(scrolled, 0.0f, std::max(total - viewport_height, 0.0f));
  // Rows within 60 px above or below the viewport are kept too.
  const float from = s - 60, to = s + viewport_height + 60;
  std::size_t first = 0;
  while (first < rows.size() && tops[first] + height(rows[first]) < from) ++first;
  std::size_t end = first;
  while (end < rows.size() && tops[end] <= to) ++end;
  w.first = first;
  w.end = end;
  // The skipped height less the top inset of 8 and one gap of 2: with one thread row skipped, 40 -
  // 10 = 30.
  if (first > 0) w.before = tops[first] - 10;
  if (end < rows.size()) w.after = (tops.back() + height(rows.back())) - tops[end];
  return w;
}

}  // namespace velmoran::desktop::thread
