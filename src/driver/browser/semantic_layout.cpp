/*
 * Gathers a page's layout, viewport and accessibility trees over one CDP socket and joins them
 * into a single semantic model. The layout snapshot and the metrics are requested together, and
 * the snapshot's parallel columns become entries keyed by backend node id, with bounds shifted
 * into page coordinates. The accessibility trees are then read one frame at a time, main frame
 * first, and merged in that order. Malformed snapshot parts are skipped, while a failed command
 * ends the collection with an error and no partial model.
 */
#include "driver/browser/semantic_layout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <mutex>

#include "base/async.hpp"
#include "driver/browser/cdp/command.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

// The member, else the fallback member; 0 when neither is a number.
double number_or_zero(const object& o, std::string_view key, std::string_view fallback) {
  // The fallback is consulted only when the first key is absent. A member that is present but not
  // a number gives 0 without trying the other.
  const value* v = o.if_contains(key);
  if (!v) v = o.if_contains(fallback);
  return json_number(v).value_or(0.0);
}

// Returns a reference, either into the given object, which must outlive it, or to a static empty
// array. A missing column thus reads as length zero, and the callers' size checks skip it.
const array& array_at(const object& o, std::string_view key) {
  static const array kEmpty;
  const value* v = o.if_contains(key);
  return v && v->is_array() ? v->get_array() : kEmpty;
}

BrowserError unavailable(std::string message) {
  return cdp::browser_error(BrowserErrorKind::browser_route_unavailable, std::move(message));
}

using Reply = velmoran::Result<value>;

// Two commands' replies as they land, from the tasks that await them.
struct ReplyPair {
  // Shared by the waiter and two landing tasks. The mutex guards replies and first_failure; an
  // empty slot means that reply has not landed, and first_failure names the slot that failed
  // earliest.
  explicit ReplyPair(asio::any_io_executor executor) : landed(std::move(executor)) {}
  std::mutex mutex;
  std::array<std::optional<Reply>, 2> replies;
  std::optional<std::size_t> first_failure;
  velmoran::async::Notify landed;
};

// A coroutine of its own, not a lambda, so that its frame holds what it
// uses after the waiter has gone.
asio::awaitable<void> land_reply(std::shared_ptr<ReplyPair> pair, std::size_t slot, asio::awaitable<Reply> call) {
  Reply reply = velmoran::fail("the command ended without a reply");
  try {
    // A thrown exception is turned into a failed reply. The task is spawned detached, so an
    // escaping exception would be dropped, the slot would stay empty and the waiter would go on
    // waiting.
    reply = co_await std::move(call);
  } catch (const std::exception& e) {
    reply = velmoran::fail(e.what());
  }
  {
    std::lock_guard lock(pair->mutex);
    // Tested before the reply is moved into its slot. A second failure does not replace the first,
    // so the error reported is the one that landed earliest.
    if (!reply && !pair->first_failure) pair->first_failure = slot;
    pair->replies[slot] = std::move(reply);
  }
  // Sent after the lock is released, so the woken waiter does not run straight into a held mutex.
  pair->landed.notify();
}

// Both replies, or the first failure as soon as it lands: the other
// command then runs on to its own reply or time-out, unheard.
asio::awaitable<velmoran::Result<std::array<value, 2>>> both_replies(asio::awaitable<Reply> first,
                                                                    asio::awaitable<Reply> second) {
  auto executor = co_await asio::this_coro::executor;
  // Shared ownership matters on early failure: the waiter returns while the other task still has
  // to store its reply here.
  auto pair = std::make_shared<ReplyPair>(executor);
  asio::co_spawn(executor, land_reply(pair, 0, std::move(first)), asio::detached);
  asio::co_spawn(executor, land_reply(pair, 1, std::move(second)), asio::detached);
  // Looks before waiting, because replies may already be in, and looks again after each wake,
  // because one wake may mean only one of the two.
  for (;;) {
    {
      std::lock_guard lock(pair->mutex);
      if (pair->first_failure) co_return std::unexpected(pair->replies[*pair->first_failure]->error());
      if (pair->replies[0] && pair->replies[1]) {
        // The first dereference opens the optional slot, the second the result inside it. Moving
        // out is fine because no one reads the slots again.
        co_return std::array<value, 2>{std::move(**pair->replies[0]), std::move(**pair->replies[1])};
      }
    }
    // The lock's block has ended, so the mutex is not held across the suspension, when the landing
    // tasks need it.
    co_await pair->landed.wait();
  }
}

}  // namespace

namespace {

// Boost.JSON may hold a non-negative integer as signed or unsigned, so both are accepted. Negative
// numbers, doubles and null give no index.
std::optional<std::uint64_t> index_of(const value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// Where each document's own coordinates start on the page: a frame's
// document lies in its owner element's client box, scrolled by its own
// offset. The page's documents come before the frames they hold.
std::vector<std::pair<double, double>> document_origins(const array& documents) {
  // A document that no frame owner places, such as the top one, keeps the origin (0, 0).
  std::vector<std::pair<double, double>> origins(documents.size(), {0.0, 0.0});
  std::vector<bool> placed(documents.size(), false);
  // Goes in ascending order and places only later documents, so the origin of document d is
  // settled before its children add to it.
  for (std::size_t d = 0; d < documents.size(); ++d) {
    if (!placed[d]) placed[d] = true;
    boost::system::error_code ec;
    const value* owners = documents[d].find_pointer("/nodes/contentDocumentIndex/index", ec);
    const value* inner = documents[d].find_pointer("/nodes/contentDocumentIndex/value", ec);
    const value* layout_nodes = documents[d].find_pointer("/layout/nodeIndex", ec);
    const value* bounds = documents[d].find_pointer("/layout/bounds", ec);
    const value* client = documents[d].find_pointer("/layout/clientRects", ec);
    // The client rectangles are not required here: without them the border offset below is taken
    // as zero.
    if (!owners || !owners->is_array() || !inner || !inner->is_array() || !layout_nodes || !layout_nodes->is_array() ||
        !bounds || !bounds->is_array()) {
      continue;
    }
    // Maps a node index to its row in the layout columns. If a node has several rows, emplace
    // keeps the first.
    std::unordered_map<std::uint64_t, std::size_t> layout_of;
    const auto& nodes = layout_nodes->get_array();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (auto n = index_of(nodes[i])) layout_of.emplace(*n, i);
    }
    // The two arrays run in parallel, owner node and document it holds, so the loop stops at the
    // shorter one.
    for (std::size_t k = 0; k < owners->get_array().size() && k < inner->get_array().size(); ++k) {
      const auto owner = index_of(owners->get_array()[k]);
      const auto child = index_of(inner->get_array()[k]);
      // Rejects out-of-range children, links back to this or an earlier document, and a child
      // already placed. The first usable owner wins and no cycle can form.
      if (!owner || !child || *child >= documents.size() || *child <= d || placed[*child]) continue;
      // An owner without a layout row, or whose row has no bounds, cannot place its child, so it
      // is passed over.
      auto at = layout_of.find(*owner);
      if (at == layout_of.end() || at->second >= bounds->get_array().size()) continue;
      const auto box = rect_from_json(bounds->get_array()[at->second]);
      if (!box) continue;
      std::optional<Rect> border;
      if (client && client->is_array() && at->second < client->get_array().size()) {
        border = rect_from_json(client->get_array()[at->second]);
      }
      const auto* c = documents[*child].if_object();
      const double scroll_x = json_number(c ? c->if_contains("scrollOffsetX") : nullptr).value_or(0);
      const double scroll_y = json_number(c ? c->if_contains("scrollOffsetY") : nullptr).value_or(0);
      // With a parent origin of (0, 0), an owner box at (100, 200), a client offset of 2 each way
      // and a child scrolled down by 50, the child's origin is (102, 152).
      origins[*child] = {origins[d].first + box->x + (border ? border->x : 0) - scroll_x,
                         origins[d].second + box->y + (border ? border->y : 0) - scroll_y};
      placed[*child] = true;
    }
  }
  return origins;
}

}  // namespace

// Returns an empty map when the reply lacks its string table, so the caller goes on without layout
// data instead of failing.
LayoutMap layout_map_from_snapshot(const value& snapshot) {
  LayoutMap map;
  const auto* reply = snapshot.if_object();
  const value* strings_value = reply ? reply->if_contains("strings") : nullptr;
  if (!strings_value || !strings_value->is_array()) return map;
  const auto& strings = strings_value->get_array();
  const array& documents = array_at(*reply, "documents");
  const auto origins = document_origins(documents);
  for (std::size_t d = 0; d < documents.size(); ++d) {
    const value& document = documents[d];
    const auto [origin_x, origin_y] = origins[d];
    // Moves a rectangle from its document's coordinates to the page's; an absent one stays absent.
    auto placed = [&](std::optional<Rect> r) {
      if (r) {
        r->x += origin_x;
        r->y += origin_y;
      }
      return r;
    };
    boost::system::error_code ec;
    const value* ids = document.find_pointer("/nodes/backendNodeId", ec);
    if (!ids || !ids->is_array() || !document.is_object()) continue;
    const auto& backend_ids = ids->get_array();
    // Static so that the layout reference below stays valid when the document has no layout
    // object; the columns then all read as empty.
    static const object kEmpty;
    const value* layout_value = document.get_object().if_contains("layout");
    const object& layout = layout_value && layout_value->is_object() ? layout_value->get_object() : kEmpty;
    const array& node_index = array_at(layout, "nodeIndex");
    const array& bounds = array_at(layout, "bounds");
    const array& styles = array_at(layout, "styles");
    const array& paint = array_at(layout, "paintOrders");
    const array& client = array_at(layout, "clientRects");
    const array& scroll = array_at(layout, "scrollRects");
    // Row i of each column describes the same layout box. A column that is shorter than nodeIndex
    // just leaves its field unset for the remaining rows.
    for (std::size_t i = 0; i < node_index.size(); ++i) {
      const auto index = index_of(node_index[i]);
      // The node index points into this document's backend id list; a row pointing outside it is
      // dropped.
      if (!index || *index >= backend_ids.size()) continue;
      const value& id = backend_ids[*index];
      const auto backend_id = json_int64(&id);
      if (!backend_id) continue;
      const std::int64_t backend = *backend_id;
      LayoutEntry entry;
      if (i < styles.size() && styles[i].is_array()) {
        std::size_t property = 0;
        for (const auto& s : styles[i].get_array()) {
          if (property == kSemanticStyleProperties.size()) break;
          // A negative index stands for no value, yet it still uses up its property so that later
          // ones stay aligned. For [5, -1, 9], property 0 comes from strings[5], property 1 stays
          // unset and property 2 comes from strings[9].
          if (s.is_int64() && s.get_int64() < 0) {
            ++property;
            continue;
          }
          std::uint64_t k = 0;
          if (s.is_int64()) k = static_cast<std::uint64_t>(s.get_int64());
          else if (s.is_uint64() && s.get_uint64() < (1ull << 63)) k = s.get_uint64();
          else continue;
          // An index beyond the string table leaves the property unset but still counts as its
          // place in the row.
          if (k < strings.size() && strings[k].is_string()) entry.styles[property] = std::string(strings[k].get_string());
          ++property;
        }
      }
      // Only the bounds are moved to page coordinates. The client and scroll rectangles are stored
      // as reported.
      if (i < bounds.size()) entry.bounds = placed(rect_from_json(bounds[i]));
      if (i < client.size()) entry.client_rect = rect_from_json(client[i]);
      if (i < scroll.size()) entry.scroll_rect = rect_from_json(scroll[i]);
      if (i < paint.size()) entry.paint_order = json_int64(&paint[i]);
      // If a backend id turns up in more than one row, the last row replaces the earlier entry
      // whole.
      map.insert_or_assign(backend, std::move(entry));
    }
  }
  return map;
}

// Prefers the CSS-pixel viewport and falls back to the older member. Width and height are both
// required, while a missing position counts as 0, so a reply without a size gives no viewport at
// all.
std::optional<Rect> viewport_from_metrics(const value& metrics) {
  const auto* reply = metrics.if_object();
  if (!reply) return std::nullopt;
  const value* v = reply->if_contains("cssVisualViewport");
  if (!v) v = reply->if_contains("visualViewport");
  if (!v || !v->is_object()) return std::nullopt;
  const object& o = v->get_object();
  const auto width = json_number(o.if_contains("clientWidth"));
  const auto height = json_number(o.if_contains("clientHeight"));
  if (!width || !height) return std::nullopt;
  return Rect{number_or_zero(o, "pageX", "offsetX"), number_or_zero(o, "pageY", "offsetY"), *width, *height};
}

asio::awaitable<BrowserResult<SemanticModel>> collect_semantic_layout(cdp::CdpSocketRef socket, std::string session_id,
                                                                      const value& document,
                                                                      std::optional<FrameTree> frames,
                                                                      std::optional<std::string> frame_key) {
  // Copied before the first suspension; the caller's document is not read after this, so it need
  // not outlive the later commands.
  value root = nullptr;
  if (const auto* d = document.if_object()) {
    if (const value* r = d->if_contains("root")) root = *r;
  }
  array styles;
  // The snapshot returns style values in the order requested, and layout_map_from_snapshot assigns
  // them by position in this same list. Both must keep using the one constant.
  for (auto name : kSemanticStyleProperties) styles.emplace_back(name);
  auto snapshotting = cdp::call_cdp(
      socket, "DOMSnapshot.captureSnapshot",
      object{{"computedStyles", std::move(styles)}, {"includePaintOrder", true}, {"includeDOMRects", true}}, session_id);
  auto measuring = cdp::call_cdp(socket, "Page.getLayoutMetrics", object{}, session_id);
  // Both in flight on the one socket.
  auto replying = both_replies(std::move(snapshotting), std::move(measuring));
  auto replies = co_await std::move(replying);
  // Carries the message of whichever command failed first; the other's outcome is not waited for.
  if (!replies) co_return std::unexpected(unavailable("semantic layout collection failed: " + replies.error().message));
  const auto& [snapshot, metrics] = *replies;

  DomVisibilityIndex index;
  std::uint64_t counter = 0;
  std::optional<std::string> root_frame;
  if (const auto* r = root.if_object()) {
    if (const value* f = r->if_contains("frameId"); f && f->is_string()) root_frame = std::string(f->get_string());
  }
  // Fills the visibility index that each parse below reads, so the walk has to come before any
  // accessibility tree is parsed.
  walk_dom_visibility(root, false, std::nullopt, root_frame, counter, index);
  const LayoutMap layout = layout_map_from_snapshot(snapshot);
  const auto viewport = viewport_from_metrics(metrics);

  // A frame key means that the session belongs to an out-of-process frame, so even its top
  // document is not reported as main.
  const FrameKind own = frame_key ? FrameKind::oopif : FrameKind::main;
  // Without a frame list a single request is made with no frameId, and the nodes are scoped by the
  // frame key alone, with no frame identity.
  if (!frames || frames->frames.empty()) {
    auto reading = cdp::call_cdp(socket, "Accessibility.getFullAXTree", object{}, session_id);
    auto tree = co_await std::move(reading);
    if (!tree) co_return std::unexpected(unavailable("Accessibility.getFullAXTree failed: " + tree.error().message));
    co_return parse_ax_nodes(*tree, index, layout, viewport, SemanticFrameScope{frame_key, std::nullopt, own}).model;
  }
  std::vector<FrameIdentity> order;
  for (const auto& [id, loader] : frames->frames) order.push_back({id, loader});
  // Brings the main frame to the front and keeps the others in their order: [b, main, c] becomes
  // [main, b, c]. The loop below labels position 0 as main, so this must happen first.
  std::stable_partition(order.begin(), order.end(),
                        [&](const FrameIdentity& f) { return f.frame_id == frames->main_frame_id; });
  SemanticModel model;
  bool first = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto reading = cdp::call_cdp(socket, "Accessibility.getFullAXTree", object{{"frameId", order[i].frame_id}},
                                 session_id);
    auto tree = co_await std::move(reading);
    // One unreadable frame discards what was collected from the earlier ones, so a caller does not
    // mistake a partial model for the whole page.
    if (!tree) co_return std::unexpected(unavailable("Accessibility.getFullAXTree failed: " + tree.error().message));
    const FrameKind kind = frame_key ? FrameKind::oopif : (i == 0 ? FrameKind::main : FrameKind::iframe);
    auto collected = parse_ax_nodes(*tree, index, layout, viewport, SemanticFrameScope{frame_key, order[i], kind});
    // Only the first frame's hidden count is kept. All frames are parsed against the same
    // visibility index, and later counts are zeroed before merging.
    if (i > 0) collected.model.hidden_count = 0;
    // The first frame's model becomes the base, and each later one is merged onto it in order.
    if (first) {
      model = std::move(collected.model);
      first = false;
    } else {
      merge_semantic_model(model, std::move(collected.model));
    }
  }
  co_return model;
}

}  // namespace quv::browser
