/*
 * Turns JSON numbers and enum values into the forms the page readers and replies use, and joins
 * the semantic model of one document to that of another. merge_semantic_model changes its first
 * argument in place and takes over the second. The one state kept between calls is the counter in
 * next_snapshot_seq; page_ref_id joins such a number to an ordinal, so 7 and 0 give "p7:0".
 */
#include "driver/browser/page_model.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>

namespace quv::browser {

std::optional<std::int64_t> json_int64(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // 9223372036854775808, one past INT64_MAX, gives nothing instead of turning negative.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

std::optional<double> json_number(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

std::string_view semantic_action_value(SemanticAction action) {
  // Indexed by the enumerator's value, so the words must stay in the enum's order; the two
  // functions below work the same way.
  static constexpr std::string_view kNames[] = {"click", "type", "upload", "pointer", "scroll"};
  return kNames[static_cast<int>(action)];
}

std::string_view semantic_visibility_value(SemanticVisibility visibility) {
  static constexpr std::string_view kNames[] = {"in_viewport", "near_viewport", "offscreen", "css_hidden",
                                                "no_layout",   "page_occluded", "unknown"};
  return kNames[static_cast<int>(visibility)];
}

std::string_view frame_kind_value(FrameKind kind) {
  static constexpr std::string_view kNames[] = {"main", "iframe", "oopif"};
  return kNames[static_cast<int>(kind)];
}

boost::json::value OopifStatus::to_json() const {
  if (!attached) return boost::json::object{{"status", "unsupported"}};
  return boost::json::object{{"status", "attached"}, {"frames", frames}};
}

std::string page_ref_id(std::uint64_t snapshot_seq, std::uint32_t ordinal) {
  return "p" + std::to_string(snapshot_seq) + ":" + std::to_string(ordinal);
}

std::uint64_t next_snapshot_seq() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

void merge_semantic_model(SemanticModel& into, SemanticModel from) {
  // Taken before the loop fills `into`: an empty model counts as whole whatever its flag says.
  const bool was_whole = into.nodes.empty() || into.complete;
  // A frame's orders count from its own document's start: past every order
  // already in, its nodes follow the document it is merged into.
  std::uint64_t raise = 0;
  // Orders 0 and 4 in `into` give 5, so incoming 0 and 1 become 5 and 6.
  for (const auto& node : into.nodes) raise = std::max(raise, node.document_order + 1);
  into.nodes.reserve(into.nodes.size() + from.nodes.size());
  for (auto& node : from.nodes) {
    node.document_order += raise;
    into.nodes.push_back(std::move(node));
  }
  into.hidden_count += from.hidden_count;
  into.unprovable_frames += from.unprovable_frames;
  into.unread_frames.insert(into.unread_frames.end(), std::make_move_iterator(from.unread_frames.begin()),
                            std::make_move_iterator(from.unread_frames.end()));
  into.not_rendered += from.not_rendered;
  // Once a filled `into` is incomplete, no later merge makes it complete.
  into.complete = was_whole ? from.complete : false;
}

}  // namespace quv::browser
