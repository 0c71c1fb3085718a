#include "driver/tools/window_records.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "base/text.hpp"
#include "driver/desktop/observations.hpp"
#include "driver/snapshots/store.hpp"

namespace quv::tools {

namespace text = velmoran::text;
using boost::json::array;
using boost::json::object;

namespace {

const std::optional<std::string>& first_text(const desktop::TreeElement& e) {
  if (e.name) return e.name;
  if (e.value) return e.value;
  if (e.automation_id) return e.automation_id;
  return e.help_text;
}

object frame_of(const desktop::TreeElement& e) {
  const auto w = std::max<std::int64_t>(static_cast<std::int64_t>(e.right) - e.left, 0);
  const auto h = std::max<std::int64_t>(static_cast<std::int64_t>(e.bottom) - e.top, 0);
  return {{"x", e.left}, {"y", e.top}, {"w", w}, {"h", h}};
}

std::optional<double> number(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return std::nullopt;
}

// Rounded half away from zero, saturated; not a number is 0.
std::int64_t pixel(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

bool element_row_matches(const std::vector<std::string>& alternatives, std::string_view role,
                         const std::optional<std::string>& label, const std::optional<std::string>& value) {
  return desktop::matches_element_query(role, alternatives) ||
         (label && desktop::matches_element_query(*label, alternatives)) ||
         (value && desktop::matches_element_query(*value, alternatives));
}

array element_records(const std::vector<desktop::TreeElement>& elements, std::optional<std::uint32_t> snapshot) {
  array out;
  for (const auto& e : elements) {
    if (!e.index) continue;
    object r;
    r["element_index"] = *e.index;
    r["role"] = e.control_type;
    r["depth"] = e.depth;
    if (snapshot) r["element_token"] = snapshots::format_element_token(*snapshot, *e.index);
    if (e.in_web_content) r["in_web_content"] = true;
    if (const auto& label = first_text(e)) r["label"] = *label;
    if (e.value && !e.value->empty()) r["value"] = *e.value;
    if (e.enabled) r["enabled"] = *e.enabled;
    if (e.selected) r["selected"] = *e.selected;
    if (e.is_password) r["is_password"] = *e.is_password;
    if (!e.actions.empty()) {
      array actions;
      for (const auto& a : e.actions) actions.emplace_back(a);
      r["actions"] = std::move(actions);
    }
    if (e.parent_index) r["parent_index"] = *e.parent_index;
    if (e.has_rect) r["frame"] = frame_of(e);
    out.emplace_back(std::move(r));
  }
  return out;
}

void add_screenshot_frames(array& records, double origin_x, double origin_y, double scale) {
  if (!std::isfinite(scale) || scale <= 0) return;
  for (auto& record : records) {
    auto* r = record.if_object();
    if (!r) continue;
    const auto* frame = r->if_contains("frame");
    if (!frame || !frame->is_object()) continue;
    const auto& f = frame->get_object();
    const auto x = number(f.if_contains("x"));
    const auto y = number(f.if_contains("y"));
    const auto w = number(f.if_contains("w"));
    const auto h = number(f.if_contains("h"));
    if (!x || !y || !w || !h) continue;
    (*r)["screenshot_frame"] = object{{"x", pixel((*x - origin_x) * scale)},
                                      {"y", pixel((*y - origin_y) * scale)},
                                      {"w", pixel(*w * scale)},
                                      {"h", pixel(*h * scale)}};
  }
}

std::vector<std::uint64_t> shown_rows(std::string_view tree_text) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (start <= tree_text.size()) {
    std::size_t end = tree_text.find('\n', start);
    if (end == std::string_view::npos) end = tree_text.size();
    std::string_view line = tree_text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("- [")) continue;
    line.remove_prefix(3);
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) continue;
    std::string_view digits = line.substr(0, close);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) continue;
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : digits) {
      if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) out.push_back(n);
  }
  return out;
}

void project_elements(array& records, std::string_view tree_text) {
  const auto rows = shown_rows(tree_text);
  const std::unordered_set<std::uint64_t> shown(rows.begin(), rows.end());
  array kept;
  for (auto& r : records) {
    const auto* index = r.is_object() ? r.get_object().if_contains("element_index") : nullptr;
    if (index && index->is_uint64() && shown.contains(index->get_uint64())) kept.emplace_back(std::move(r));
    else if (index && index->is_int64() && index->get_int64() >= 0 &&
             shown.contains(static_cast<std::uint64_t>(index->get_int64()))) {
      kept.emplace_back(std::move(r));
    }
  }
  records = std::move(kept);
}

Observations window_observations(const std::vector<desktop::TreeElement>& elements,
                                 const std::optional<std::string>& query) {
  Observations out;
  // No fallback to the whole query: one of bars and blanks, or an empty one, keeps none.
  const auto terms = query ? desktop::element_query_terms(*query) : std::vector<std::string>();
  for (auto& entry : desktop::build_observation_entries(elements)) {
    if (query && !element_row_matches(terms, entry.role, entry.label, entry.value)) continue;
    if (out.rows.size() == kMaxObservations) {
      out.truncated = true;
      break;
    }
    object r{{"role", std::move(entry.role)}, {"depth", entry.depth}, {"label", entry.label.value_or("")}};
    if (entry.value) r["value"] = std::move(*entry.value);
    if (const auto& f = entry.frame) {
      // Whole pixels, written as integers.
      r["frame"] = object{{"x", static_cast<std::int64_t>(f->x)}, {"y", static_cast<std::int64_t>(f->y)},
                          {"w", static_cast<std::int64_t>(f->w)}, {"h", static_cast<std::int64_t>(f->h)}};
    }
    if (entry.parent_index) r["parent_index"] = *entry.parent_index;
    if (entry.in_web_content) r["in_web_content"] = true;
    out.rows.emplace_back(std::move(r));
  }
  return out;
}

std::optional<std::string> partial_tree_warning(const WalkTruncation& walk) {
  std::string cause;
  std::string advice;
  switch (walk.reason) {
    case desktop::Truncation::none: return std::nullopt;
    case desktop::Truncation::timeout:
      cause = fmt::format("the {} ms timeout_ms budget ran out", walk.timeout_ms);
      advice = "retry with a larger timeout_ms (e.g. 5000) or narrow with query / max_depth";
      break;
    case desktop::Truncation::node_budget:
      cause = "the max_elements node budget ran out";
      advice = "retry with a larger max_elements or narrow with query / max_depth";
      break;
    case desktop::Truncation::app_lookup_timeout:
      cause = fmt::format(
          "the application was not reachable through its accessibility API (AT-SPI, AX) within {} ms; it may still be "
          "launching",
          walk.timeout_ms);
      advice = "retry in a moment or with a larger timeout_ms (e.g. 5000)";
      break;
  }
  return fmt::format(
      "\xE2\x9A\xA0\xEF\xB8\x8F PARTIAL TREE: {} after {} node(s) ({} discovered but not visited). Every element listed "
      "is real; elements after the cut are missing. If the element you need is absent, {}.",
      cause, walk.nodes_visited, walk.nodes_pending, advice);
}

void write_walk_truncation(const WalkTruncation& walk, object& output) {
  const auto reason = desktop::truncation_name(walk.reason);
  output["truncated"] = reason.has_value();
  if (reason) output["truncation_reason"] = *reason;
  output["nodes_visited"] = walk.nodes_visited;
  output["nodes_pending"] = walk.nodes_pending;
  output["walk_elapsed_ms"] = walk.walk_elapsed_ms;
  output["timeout_ms"] = walk.timeout_ms;
}

}  // namespace quv::tools
