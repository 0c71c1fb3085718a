#pragma once

// The "semantic_v2" observation of a bound tab: its DOM, layout, viewport
// and accessibility trees (out-of-process frames merged in) as one model,
// ranked, one page of at most 300 nodes written as an outline, refs minted
// for the page's nodes, and a continuation that gives the next page from
// the stored model without reading the page again. Read-only: nothing is
// activated.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/browser/engine.hpp"
#include "driver/browser/semantic_tree.hpp"

namespace quv::browser {

struct SemanticRefEntry {
  SemanticNode node;
  std::string ref;
};

struct SemanticSnapshot {
  OopifStatus oopif;
  std::string url;
  std::string title;
  std::string outline;
  // The outline with each line of a node that has a ref led by it, in
  // square brackets after the hyphen: the text an agent reads and names
  // elements from.
  std::string outline_with_refs;
  std::vector<SemanticRefEntry> refs;          // nodes that declare an action
  std::vector<SemanticRefEntry> content_refs;  // the others
  std::optional<std::string> continuation;
  std::string scope;
  std::uint64_t snapshot_seq = 0;
  std::uint64_t selected_nodes = 0, total_nodes = 0;
  std::uint64_t css_hidden = 0, offscreen = 0, page_occluded = 0, no_layout = 0, unknown = 0;
  std::uint64_t budget = 0, unprovable_frame = 0, not_rendered = 0;
  std::vector<UnreadFrame> unread_frames;
  bool complete = false;
  std::unordered_map<std::uint32_t, RefTarget> ref_table;
};

SemanticSnapshot mint_semantic_refs(std::uint64_t snapshot_seq, std::string document_url, std::string title,
                                    const SemanticPage& page, bool complete, std::string scope, OopifStatus oopif,
                                    std::uint32_t ref_base);

struct SemanticRequest {
  std::string session;
  std::string target_id;
  std::string tab_id;
  std::optional<std::string> scope_ref;
  std::optional<std::string> query;
  std::optional<std::string> continuation;
  std::optional<PermissionMode> mode;
};

boost::asio::awaitable<BrowserResult<SemanticSnapshot>> semantic_page_snapshot(BrowserEngine& engine,
                                                                              SemanticRequest request);

}  // namespace quv::browser
