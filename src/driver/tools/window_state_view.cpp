#include "driver/tools/window_state_view.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "driver/tools/window_records.hpp"

namespace quv::tools {

namespace text = velmoran::text;
using boost::json::object;
using boost::json::value;

namespace {

std::optional<std::string> text_member(const object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::uint64_t unsigned_member(const object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

bool true_member(const object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

std::string_view fallback_reason(std::string_view status) {
  if (status == "no_snapshot") return "this read produced no snapshot to compare against";
  if (status == "no_baseline") return "no earlier read of this window with the same query, max_elements and max_depth";
  if (status == "other_window") return "that snapshot belongs to a different window";
  if (status == "view_changed") return "query, max_elements or max_depth differ from that snapshot's read";
  if (status == "diff_too_large") return "the trees are too large to compare";
  if (status == "unknown_snapshot") return "unknown or expired snapshot_id";
  return "most of the tree changed";
}

bool is_header(const engine::ContentItem& item) { return item.text && item.text->starts_with("window_id="); }

}  // namespace

std::string_view tree_format_name(TreeFormat format) {
  switch (format) {
    case TreeFormat::markdown: return "markdown";
    case TreeFormat::elements: return "elements";
    case TreeFormat::both: return "both";
  }
  return "markdown";
}

void strip_walk_stats(bool verbose, object& output) {
  if (verbose) return;
  for (const auto* key : {"nodes_pending", "nodes_visited", "walk_elapsed_ms", "screenshot_refreshed_snapshot"}) {
    output.erase(key);
  }
}

void shape_tree_format(object& output, TreeFormat format, const std::optional<std::set<std::uint64_t>>& filter) {
  if (format == TreeFormat::markdown) {
    output.erase("observations");
    output.erase("observations_truncated");
    output.erase("elements");
    return;
  }
  if (!filter) return;
  output.erase("observations");
  output.erase("observations_truncated");
  auto* elements = output.if_contains("elements");
  if (!elements || !elements->is_array()) return;
  boost::json::array kept;
  for (auto& e : elements->get_array()) {
    const auto* index = e.is_object() ? e.get_object().if_contains("element_index") : nullptr;
    std::optional<std::uint64_t> n;
    if (index && index->is_uint64()) n = index->get_uint64();
    if (index && index->is_int64() && index->get_int64() >= 0) n = static_cast<std::uint64_t>(index->get_int64());
    if (n && filter->contains(*n)) kept.emplace_back(std::move(e));
  }
  output["returned_element_count"] = kept.size();
  *elements = std::move(kept);
}

std::string format_element_token_hint(std::string_view snapshot_id, std::string_view tree_markdown, bool truncated) {
  const auto rows = parse_tree_rows(tree_markdown);
  std::uint64_t first = 0;
  for (const auto& r : rows) {
    if (r.index && *r.index != 0) {
      first = *r.index;
      break;
    }
  }
  std::string out = fmt::format("\nelement_token for row [N] = {0}:N (row [{1}] is \"{0}:{1}\")", snapshot_id, first);
  if (truncated) {
    if (const auto most = max_row_index(rows)) {
      out += fmt::format("; this read stops at row [{}], so rows past it from a larger read are not in {}", *most,
                         snapshot_id);
    }
  }
  return out;
}

void apply_window_state_view(const ViewOptions& options, const ViewKey& key, std::vector<engine::ContentItem>& content,
                             object& output, ViewStores stores) {
  const auto markdown = text_member(output, "tree_markdown");
  const auto snapshot_id = text_member(output, "snapshot_id");

  // 1. The revision.
  std::optional<std::uint64_t> revision;
  if (markdown && options.include_accessibility_tree) {
    revision = stores.revisions.update_window_revision({key.pid, key.window_id}, key, *markdown, snapshot_id);
    output["ui_tree_revision"] = *revision;
  }
  // 2. The header's suffix.
  std::string suffix;
  if (snapshot_id) suffix += " snapshot_id=" + *snapshot_id;
  if (revision) suffix += fmt::format(" ui_tree_revision={}", *revision);
  if (!suffix.empty()) {
    for (auto& item : content) {
      if (!item.text || item.text->size() < 10 || !is_header(item)) continue;
      const std::size_t line_end = item.text->find('\n');
      item.text->insert(line_end == std::string::npos ? item.text->size() : line_end, suffix);
      break;
    }
  }
  // 3. The zero-match notice.
  if (key.query && !text::is_blank(*key.query)) {
    const auto terms = desktop::element_query_terms(*key.query);
    bool matched = false;
    if (markdown) {
      std::string_view rest(*markdown);
      while (!rest.empty() && !matched) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (text::is_blank(line)) break;
        const std::string lower = text::unicode_lower(line);
        for (const auto& t : terms) {
          if (lower.find(t) != std::string::npos) matched = true;
        }
      }
    }
    if (!matched) {
      const std::string message = fmt::format(
          "0 of {} elements match query {}. A query is a case-insensitive substring of a row's role, label, value or "
          "id; \"a|b\" matches either. Try a shorter or different word, or read without query.",
          unsigned_member(output, "element_count"), velmoran::text::debug_quoted(*key.query));
      for (auto& item : content) {
        if (!is_header(item)) continue;
        const std::string_view first_line = std::string_view(*item.text).substr(0, item.text->find('\n'));
        if (first_line.find(" elements=") == std::string_view::npos) continue;
        if (!item.text->ends_with('\n')) *item.text += '\n';
        *item.text += message;
        break;
      }
    }
  }
  // 4.
  if (options.full_output) return;
  // 5.
  if (!options.verbose) {
    output.erase("_note");
    output.erase("frame_note");
    if (!true_member(output, "degraded")) output.erase("background_input");
  }
  // 6.
  if (!markdown) {
    strip_walk_stats(options.verbose, output);
    return;
  }
  // 7. Since.
  std::optional<DiffOutcome> outcome;
  if (options.since) outcome = stores.history.compare_with_earlier_read(*options.since, key, snapshot_id, *markdown);
  // 8. Record.
  if (snapshot_id) stores.history.record_read(key, *snapshot_id, *markdown);
  // 9. The truncation hint.
  const bool truncated = true_member(output, "truncated");
  std::optional<std::string> hint;
  if (truncated && text_member(output, "truncation_reason") == "node_budget") {
    hint = fmt::format(
        "Tree truncated at max_elements={} ({} more node(s) not shown). Pass a larger max_elements, or "
        "query/max_depth to reach the rest.",
        key.max_elements, unsigned_member(output, "nodes_pending"));
    output["truncation_hint"] = *hint;
  }
  // 10. Shaping.
  std::string notices;
  std::string tree_text;
  if (outcome && outcome->made()) {
    output["since"] = outcome->since_id;
    output["since_status"] = outcome->status;
    output["tree_diff"] = outcome->text;
    output["diff_counts"] = object{{"added", outcome->diff.added.size()},
                                   {"changed", outcome->diff.changed.size()},
                                   {"removed", outcome->diff.removed.size()}};
    std::set<std::uint64_t> filter;
    for (const auto* list : {&outcome->diff.added, &outcome->diff.changed}) {
      for (const auto& r : *list) {
        if (r.index) filter.insert(*r.index);
      }
    }
    shape_tree_format(output, options.tree_format, filter);
    output.erase("tree_markdown");
    if (truncated && snapshot_id) {
      if (const auto most = max_row_index(parse_tree_rows(*markdown))) {
        notices += fmt::format("\nthis read stops at row [{}]: rows past it from a larger read are not in {}", *most,
                               *snapshot_id);
      }
    }
    tree_text = outcome->text;
  } else {
    if (outcome) {
      output["since"] = outcome->since_id.empty() ? *options.since : outcome->since_id;
      output["since_status"] = outcome->status;
      notices += fmt::format("\nsince={}: {}; full read follows.",
                             outcome->since_id.empty() ? *options.since : outcome->since_id,
                             fallback_reason(outcome->status));
    }
    switch (options.tree_format) {
      case TreeFormat::markdown:
        tree_text = *markdown;
        shape_tree_format(output, TreeFormat::markdown, std::nullopt);
        if (snapshot_id) notices += format_element_token_hint(*snapshot_id, *markdown, truncated);
        break;
      case TreeFormat::elements:
        tree_text =
            "(tree is in structuredContent.elements; pass tree_format \"markdown\" for the compact text rendering)";
        output.erase("tree_markdown");
        break;
      case TreeFormat::both: tree_text = *markdown; break;
    }
  }
  output["tree_format"] = tree_format_name(options.tree_format);
  if (hint) {
    bool partial = false;
    for (const auto& item : content) {
      if (item.text && item.text->find("PARTIAL TREE") != std::string::npos) partial = true;
    }
    if (!partial) notices += "\n" + *hint;
  }
  // 11. The text.
  if (!markdown->empty()) {
    for (auto& item : content) {
      if (!item.text) continue;
      const std::size_t at = item.text->find(*markdown);
      if (at == std::string::npos) continue;
      const std::string prefix = item.text->substr(0, at);
      const std::string after = item.text->substr(at + markdown->size());
      const std::size_t line_end = prefix.find('\n');
      if (line_end != std::string::npos) {
        *item.text = prefix.substr(0, line_end) + notices + prefix.substr(line_end) + tree_text + after;
      } else {
        *item.text = prefix + notices + "\n" + tree_text + after;
      }
      break;
    }
  }
  // 12.
  strip_walk_stats(options.verbose, output);
}

}  // namespace quv::tools
