#pragma once

// The structured side of a window read: one record per actionable element
// and per display-only row, the element's frame in screenshot pixels, the
// query projection that keeps the records in step with the projected
// outline, and the partial-tree warning.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/desktop/element_query.hpp"
#include "driver/desktop/tree.hpp"

namespace quv::tools {

// Some alternative of the parsed query is in the role, the label or the value.
bool element_row_matches(const std::vector<std::string>& alternatives, std::string_view role,
                         const std::optional<std::string>& label, const std::optional<std::string>& value);

// The records of the actionable elements, in walk order; tokens when a
// snapshot was published.
boost::json::array element_records(const std::vector<desktop::TreeElement>& elements,
                                   std::optional<std::uint32_t> snapshot_number);
// Adds `screenshot_frame` to each record with a whole `frame`.
void add_screenshot_frames(boost::json::array& records, double origin_x, double origin_y, double scale);
// The row numbers "- [N]" the outline still shows.
std::vector<std::uint64_t> shown_rows(std::string_view tree_text);
// Keeps the records whose element_index is a shown row.
void project_elements(boost::json::array& records, std::string_view tree_text);

// The display-only rows that carry a text, as WindowObservation objects,
// filtered by the query's terms when a query was given.
struct Observations {
  boost::json::array rows;
  bool truncated = false;
};
inline constexpr std::size_t kMaxObservations = 500;
Observations window_observations(const std::vector<desktop::TreeElement>& elements,
                                 const std::optional<std::string>& query);

struct WalkTruncation {
  std::uint64_t timeout_ms = 0;
  std::uint64_t nodes_visited = 0;
  std::uint64_t nodes_pending = 0;
  std::uint64_t walk_elapsed_ms = 0;
  desktop::Truncation reason = desktop::Truncation::none;
};
std::optional<std::string> partial_tree_warning(const WalkTruncation& walk);
// truncated, truncation_reason, nodes_visited, nodes_pending, walk_elapsed_ms, timeout_ms.
void write_walk_truncation(const WalkTruncation& walk, boost::json::object& output);

}  // namespace quv::tools
