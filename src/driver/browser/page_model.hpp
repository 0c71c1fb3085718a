#pragma once

// What the page readers make of a tab: the semantic model of its nodes, the
// ref records the binding store keeps for them, and the words the replies
// write for their kinds.

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quv::browser {

struct FrameIdentity {
  std::string frame_id;
  std::string loader_id;
  friend bool operator==(const FrameIdentity&, const FrameIdentity&) = default;
};

// In the order a ref declares them.
enum class SemanticAction : std::uint8_t { click, type, upload, pointer, scroll };
std::string_view semantic_action_value(SemanticAction action);

enum class SemanticVisibility : std::uint8_t {
  in_viewport,
  near_viewport,
  offscreen,
  css_hidden,
  no_layout,
  page_occluded,
  unknown,
};
std::string_view semantic_visibility_value(SemanticVisibility visibility);

enum class FrameKind : std::uint8_t { main, iframe, oopif };
std::string_view frame_kind_value(FrameKind kind);

struct SemanticNode {
  std::optional<std::int64_t> backend_node_id;
  std::string node_id;  // unique within its frame key
  std::vector<std::string> child_ids;
  std::string role;  // ASCII lower case
  std::vector<SemanticAction> actions;
  std::optional<std::string> parent_id;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> frame_key;  // an out-of-process frame's target id
  std::optional<FrameIdentity> frame_identity;
  FrameKind frame_kind = FrameKind::main;
  std::map<std::string, boost::json::value> states;
  std::uint64_t document_order = 0;
  SemanticVisibility visibility = SemanticVisibility::unknown;
};

// An out-of-process frame a read left out, and why, for the read's text.
struct UnreadFrame {
  std::string url;  // its address, else its target id
  std::string reason;
  friend bool operator==(const UnreadFrame&, const UnreadFrame&) = default;
};

struct SemanticModel {
  std::vector<SemanticNode> nodes;
  std::uint64_t hidden_count = 0;
  std::uint64_t unprovable_frames = 0;
  std::vector<UnreadFrame> unread_frames;  // one for each unprovable frame the read knows
  std::uint64_t not_rendered = 0;
  bool complete = true;
};

// Appends `from`'s nodes after `into`'s, their document order raised past
// `into`'s, and adds up the counts.
void merge_semantic_model(SemanticModel& into, SemanticModel from);

// What a ref names, as the binding store keeps it for the actions.
struct RefTarget {
  std::string role;
  std::vector<SemanticAction> actions;
  bool declares_actions = false;  // semantic refs only: the actions were checked
  std::optional<std::string> name;
  std::optional<std::string> frame_key;
  std::optional<FrameIdentity> frame_identity;
  FrameKind frame_kind = FrameKind::main;
  std::int64_t backend_node_id = 0;
  std::optional<SemanticVisibility> visibility;  // none: not measured
};

// Whether the page's out-of-process frames were read, and how many.
struct OopifStatus {
  bool attached = false;
  std::uint64_t frames = 0;
  [[nodiscard]] boost::json::value to_json() const;
};

// A subtree a snapshot is limited to.
struct SemanticScope {
  std::optional<std::string> frame_key;
  std::int64_t backend_node_id = 0;
};

// A JSON integer that fits a signed 64-bit one; any JSON number as a double.
std::optional<std::int64_t> json_int64(const boost::json::value* v);
std::optional<double> json_number(const boost::json::value* v);

// "p<seq>:<ordinal>".
std::string page_ref_id(std::uint64_t snapshot_seq, std::uint32_t ordinal);
// The process-wide snapshot sequence: 1 first.
std::uint64_t next_snapshot_seq();

}  // namespace quv::browser
