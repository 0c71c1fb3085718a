#pragma once

// Reading a tab's DOM: the whole composed tree in one DOM.getDocument
// (with a bounded-depth fallback and hydration of what it left out), the
// interactive elements of the "dom_refs_v1" snapshot, and that snapshot
// itself, its refs tied to the frame documents they were read from.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/browser/engine.hpp"
#include "driver/browser/frames.hpp"
#include "driver/browser/page_model.hpp"

namespace quv::browser {

struct DomRefCandidate {
  std::string tag;  // ASCII lower case
  std::optional<std::string> descriptor;
  std::optional<std::string> frame_id;
  std::int64_t backend_node_id = 0;
  bool in_root_document = true;
};

// Appends the interactive elements under `node` in document order.
void collect_dom_ref_candidates(const boost::json::value& node, const std::optional<std::string>& frame_id,
                             bool in_root_document, std::vector<DomRefCandidate>& out);

bool is_dom_size_failure(const std::string& error);
bool is_get_document_timeout(const std::string& error);

// The ids of truncated nodes, a node before its descendants, at most
// 50000 nodes walked.
struct TruncatedNodes {
  std::vector<std::int64_t> ids;
  std::size_t walked = 0;
  bool over_budget = false;
};
void collect_truncated_nodes(const boost::json::value& value, TruncatedNodes& state);
// The first node with that backend id replaced by `replacement`.
bool replace_dom_node(boost::json::value& value, std::int64_t backend_node_id, const boost::json::value& replacement);

struct DomDocument {
  boost::json::value reply;  // DOM.getDocument's result, {"root": ...}
  bool complete = true;      // false when a bounded read left parts out
};
boost::asio::awaitable<BrowserResult<DomDocument>> read_dom_document_bounded(cdp::CdpSocketRef socket,
                                                                             std::string session_id);

FrameIdentity main_frame_identity(const FrameTree& tree);
std::optional<FrameIdentity> frame_identity_of(const FrameTree& tree, const std::string& frame_id);

inline constexpr std::size_t kDomRefLimit = 300;

struct DomRefSnapshot {
  OopifStatus oopif;
  std::string document_url;
  std::vector<std::pair<std::string, RefTarget>> refs;
  std::uint64_t snapshot_seq = 0;
  bool truncated = false;
  std::vector<UnreadFrame> unread_frames;  // the out-of-process frames it skipped
};
// How much a page holds: its elements and the characters of its text
// (neither script nor style), its open shadow trees included, measured in
// a world of the driver's own so that page script cannot change the
// answer; none when it cannot be measured, which leaves a read to its own
// limits.
struct PageSize {
  std::uint64_t elements = 0;
  std::uint64_t text_characters = 0;
};
boost::asio::awaitable<std::optional<PageSize>> measure_page(cdp::CdpSocketRef socket, std::string session_id);
// The refusal of a page past a read's limit of elements or of characters
// of text, saying what to do `instead`.
enum class PageMeasure : std::uint8_t { elements, text_characters };
BrowserError page_too_large(std::string_view format, PageMeasure measure, std::uint64_t count, std::uint64_t limit,
                            std::string_view instead);

// The "dom_refs_v1" snapshot of a bound tab, stored as the tab's refs.
boost::asio::awaitable<BrowserResult<DomRefSnapshot>> read_dom_document(BrowserEngine& engine, std::string session,
                                                                       std::string target_id, std::string tab_id,
                                                                       std::optional<PermissionMode> mode);

}  // namespace quv::browser
