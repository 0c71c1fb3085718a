#pragma once

// What finishes every registering window read before it goes back: the
// window's UI-tree revision, the header's snapshot and revision, the
// zero-match notice, a diff against an earlier read when `since` names one,
// the metadata the agent did not ask for taken out, and the tree shaped as
// `tree_format` asks.

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/engine/tool.hpp"
#include "driver/tools/revision.hpp"
#include "driver/tools/tree_diff.hpp"

namespace quv::tools {

enum class TreeFormat : std::uint8_t { markdown = 0, elements = 1, both = 2 };
std::string_view tree_format_name(TreeFormat format);

struct ViewOptions {
  std::optional<std::string> since;
  bool verbose = false;
  bool full_output = false;
  bool include_accessibility_tree = true;
  TreeFormat tree_format = TreeFormat::markdown;
};

// The revision store and read history the view keeps what outlives a read in.
struct ViewStores {
  RevisionStore& revisions = RevisionStore::process();
  ReadHistory& history = ReadHistory::process();
};

void apply_window_state_view(const ViewOptions& options, const ViewKey& key, std::vector<engine::ContentItem>& content,
                             boost::json::object& output, ViewStores stores = {});

// Unless `verbose`: the walk statistics out.
void strip_walk_stats(bool verbose, boost::json::object& output);
// The structured tree kept as the format asks; `filter` keeps only those
// element indices.
void shape_tree_format(boost::json::object& output, TreeFormat format,
                       const std::optional<std::set<std::uint64_t>>& filter);
std::string format_element_token_hint(std::string_view snapshot_id, std::string_view tree_markdown, bool truncated);

}  // namespace quv::tools
