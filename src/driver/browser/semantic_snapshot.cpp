/*
 * Turns one browser tab into an outline whose lines carry refs, and hands that outline out in
 * portions. A fresh read checks the page's size, fetches its DOM and frame tree, joins them into
 * one model with the out-of-process frames merged in, and renders the first portion. A
 * continuation renders the next portion from the stored model, without collecting the page again.
 * Both paths pass through mint_semantic_refs, and both leave their refs and continuation state in
 * engine.bindings, which is what a later continuation starts from. A fresh read runs beside a
 * dialog watch and shares a flag with it, which decides whether its result may be stored.
 */
#include "driver/browser/semantic_snapshot.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <limits>

#include "driver/browser/cdp/command.hpp"
#include "driver/browser/dialogs.hpp"
#include "driver/browser/dom_document.hpp"
#include "driver/browser/frames.hpp"
#include "driver/browser/semantic_layout.hpp"
#include "driver/browser/viewport.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using Kind = BrowserErrorKind;

namespace {

BrowserError unavailable(std::string message) { return cdp::browser_error(Kind::browser_route_unavailable, std::move(message)); }
BrowserError stale(std::string message) { return cdp::browser_error(Kind::browser_ref_stale, std::move(message)); }

// Adds in 64 bits, so the sum cannot wrap back to a small ordinal that is already in use. With
// base 4294967290 and index 10 the sum is 4294967300, and the result is capped at 4294967295.
std::uint32_t saturating_add(std::uint32_t base, std::size_t index) {
  const std::uint64_t sum = static_cast<std::uint64_t>(base) + index;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(sum);
}

RefTarget ref_target_of(const SemanticNode& node) {
  RefTarget ref;
  ref.role = node.role;
  ref.actions = node.actions;
  // Set for content refs too, whose action list is empty.
  ref.declares_actions = true;
  ref.name = node.name;
  ref.frame_key = node.frame_key;
  ref.frame_identity = node.frame_identity;
  ref.frame_kind = node.frame_kind;
  // The 0 is not reached from mint_semantic_refs, which skips nodes without a backend id before it
  // calls this.
  ref.backend_node_id = node.backend_node_id.value_or(0);
  ref.visibility = node.visibility;
  return ref;
}

// The most elements a semantic read takes on. Its DOM, layout and
// accessibility reads grow with the page (measured: 60,000 elements take
// about 4, 2 and 8 seconds and 14, 7 and 29 MB), and a reply that comes
// after its command timed out still has to cross the socket: a page far
// past this would keep every later read of the tab waiting or end it.
constexpr std::uint64_t kSemanticElementLimit = 50000;
// The most text: the accessibility read grows faster than it (one text of
// 1, 2 and 4 MB took 1.6, 5.7 and over 20 seconds), and the page's
// renderer goes on with a read that timed out, keeping every later call
// on the tab, a navigation's included, waiting behind it.
constexpr std::uint64_t kSemanticTextLimit = 1000000;

// Returns an error to refuse the read and nothing to let it go on. Both limits are inclusive:
// 50000 elements pass and 50001 are refused. Elements are compared first, so a page over both
// limits is reported by its element count.
asio::awaitable<std::optional<BrowserError>> refuse_if_too_large(cdp::CdpSocketRef socket, std::string session_id) {
  constexpr std::string_view kInstead =
      "read it with format \"dom_refs_v1\", which lists at most 300 refs of the page's own elements";
  auto measuring = measure_page(std::move(socket), std::move(session_id));
  const auto size = co_await std::move(measuring);
  // A page that could not be measured is not refused; the reads that follow report their own
  // errors.
  if (!size) co_return std::nullopt;
  if (size->elements > kSemanticElementLimit) {
    co_return page_too_large("semantic_v2", PageMeasure::elements, size->elements, kSemanticElementLimit, kInstead);
  }
  if (size->text_characters > kSemanticTextLimit) {
    co_return page_too_large("semantic_v2", PageMeasure::text_characters, size->text_characters, kSemanticTextLimit,
                             kInstead);
  }
  co_return std::nullopt;
}

// A web area's box is the viewport itself, which every document has: only
// the page's content counts.
bool laid_out(const SemanticModel& model) {
  // One node with a box is enough. A model that is empty, or that holds nothing but web areas,
  // gives false.
  for (const auto& node : model.nodes) {
    // The names are in lower case because parse_ax_nodes lowers roles before it stores them.
    if (node.role == "webarea" || node.role == "rootwebarea") continue;
    const auto v = node.visibility;
    if (v == SemanticVisibility::in_viewport || v == SemanticVisibility::near_viewport ||
        v == SemanticVisibility::offscreen) {
      return true;
    }
  }
  return false;
}

// The page's title: its web area's name, else the target's title, else
// the one the binding recorded.
asio::awaitable<std::string> page_title(const SemanticModel& model, cdp::CdpSocketRef socket,
                                        const std::string& cdp_target, const std::string& recorded) {
  // A name found in the model saves the round trip to the browser.
  if (auto name = find_title_node_name(model.nodes)) co_return *name;
  auto asking = cdp::call_cdp(socket, "Target.getTargetInfo", object{{"targetId", cdp_target}});
  auto info = co_await std::move(asking);
  if (info) {
    boost::system::error_code ec;
    // With an error code passed in, a missing path gives null and does not throw. A missing or
    // empty title, like a failed call, falls through to the recorded one.
    if (const value* title = info->find_pointer("/targetInfo/title", ec);
        title && title->is_string() && !title->get_string().empty()) {
      co_return std::string(title->get_string());
    }
  }
  co_return recorded;
}

// One out-of-process frame's model, or why the read leaves it out.
asio::awaitable<std::expected<SemanticModel, UnreadFrame>> read_frame_model(cdp::CdpSocketRef socket,
                                                                           AttachedFrame frame) {
  // The probe comes first because its frame tree is needed to collect the layout. Its error is
  // already an UnreadFrame, while the two later steps give plain errors that unread_frame has to
  // wrap.
  auto probing = probe_oopif_frame(socket, frame);
  auto tree = co_await std::move(probing);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  auto document_read = read_dom_document_bounded(socket, frame.session_id);
  auto document = co_await std::move(document_read);
  if (!document) co_return std::unexpected(unread_frame(*socket, frame, document.error().message));
  // The target id goes in as the frame key, which tells this frame's nodes from those of the
  // page's own session; the page itself is collected with none.
  auto collecting = collect_semantic_layout(socket, frame.session_id, document->reply, *tree, frame.target_id);
  auto collected = co_await std::move(collecting);
  if (!collected) co_return std::unexpected(unread_frame(*socket, frame, collected.error().message));
  // A document that was cut short makes the model partial even when its layout was collected
  // without error. The flag is only lowered here, never raised.
  if (!document->complete) collected->complete = false;
  co_return std::move(*collected);
}

// Each out-of-process frame's model merged into the page's.
asio::awaitable<BrowserResult<OopifStatus>> merge_oopif_frames(cdp::CdpSocketRef socket, const std::string& page,
                                                              SemanticModel& model) {
  // An error from auto-attach fails the whole read, while a reply without a list returns the
  // default status with attached left unset. With a list, even an empty one, attached is true and
  // the cleanup below runs.
  OopifStatus status;
  auto enabling = enable_oopif_auto_attach(socket, page);
  auto attached = co_await std::move(enabling);
  if (!attached) co_return std::unexpected(unavailable("Target.setAutoAttach failed: " + attached.error().message));
  if (!*attached) co_return status;
  status.attached = true;
  for (const auto& frame : **attached) {
    auto reading = read_frame_model(socket, frame);
    auto child = co_await std::move(reading);
    // A frame that cannot be read costs only itself. With three frames attached and the second
    // unreadable, status.frames ends at 2, unprovable_frames goes up by one, the reason is kept in
    // unread_frames and the model is marked incomplete.
    if (!child) {
      ++model.unprovable_frames;
      model.complete = false;
      model.unread_frames.push_back(std::move(child.error()));
      continue;
    }
    merge_semantic_model(model, std::move(*child));
    ++status.frames;
  }
  // Auto-attach goes off before the sessions are released, so that no further frame is attached
  // while the loop below lets go of the old ones. The results of both steps are ignored: the
  // models are already merged, and a failed cleanup does not spoil them.
  auto off = cdp::call_cdp(socket, "Target.setAutoAttach",
                           object{{"autoAttach", false}, {"waitForDebuggerOnStart", false}, {"flatten", true}}, page);
  (void)co_await std::move(off);
  // Covers every attached frame, including those whose read failed.
  for (const auto& frame : **attached) {
    auto detach = cdp::call_cdp(socket, "Target.detachFromTarget", object{{"sessionId", frame.session_id}}, page);
    (void)co_await std::move(detach);
  }
  co_return status;
}

asio::awaitable<BrowserResult<SemanticSnapshot>> continued_page(BrowserEngine& engine, SemanticRequest request) {
  // The stored continuation already fixes the query and the scope, and its offset has meaning only
  // within that selection.
  if (request.scope_ref || request.query) {
    co_return std::unexpected(stale("continuation cannot be combined with a new scope_ref or query"));
  }
  const std::string& token = *request.continuation;
  auto found = engine.bindings.lookup_semantic_continuation(request.session, request.target_id, request.tab_id, token);
  if (!found) co_return std::unexpected(found.error());
  auto& [state, stored] = *found;
  auto binding = engine.bindings.lookup_binding(request.session, request.target_id);
  if (!binding) co_return std::unexpected(binding.error());
  if (!find_tab(*binding, request.tab_id)) {
    co_return std::unexpected(tab_not_known_error(request.tab_id, request.target_id));
  }
  // The document is proven again only if the first read recorded a main frame. Without one, the
  // next portion is rendered without opening the page.
  if (stored.main_frame) {
    auto opening = open_tab_page(engine, request.session, request.target_id, request.tab_id, request.mode);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
    const cdp::CdpSocketRef* socket = &opened->socket;
    const std::string* page = &opened->session_id;
    auto tree_read = read_frame_tree(*socket, *page);
    auto tree = co_await std::move(tree_read);
    if (!tree) {
      // A tab that has gone away also makes the frame tree read fail, so that is asked first and
      // its more exact refusal wins over the general message.
      auto asking = lost_tab_refusal(*socket, opened->tab);
      if (auto lost = co_await std::move(asking)) co_return std::unexpected(std::move(*lost));
      co_return std::unexpected(
          unavailable("Page.getFrameTree failed during semantic continuation revalidation: " + tree.error().message));
    }
    if (!*tree) {
      co_return std::unexpected(unavailable(
          "the browser no longer reports its frame tree, so the semantic continuation's document identity cannot be "
          "re-proven"));
    }
    // When the recorded main frame is missing from the current tree, the stored nodes belong to a
    // document that is gone. The tab's semantic states are cleared before the refusal, so the old
    // state is not left behind for another call.
    if (!frame_tree_contains(**tree, *stored.main_frame)) {
      engine.bindings.clear_tab_semantic_states(request.session, request.target_id, request.tab_id);
      co_return std::unexpected(stale(
          "the page navigated since this semantic continuation was minted; re-run get_browser_state to start a fresh "
          "snapshot"));
    }
  }
  // Moves out of the stored entry, so the main frame checks above have to come first.
  auto next = require_continuation_state(std::move(stored));
  if (!next) co_return std::unexpected(next.error());
  // Renders from the model of the first read, so later changes within the same document do not
  // show up in this portion.
  const SemanticPage page = build_semantic_tree_text(*next->model, next->next_offset, next->query, next->scope);
  const auto largest = next_ref_index(state->refs);
  // Numbers this portion's refs after those already handed out under the same snapshot number, so
  // no earlier ref changes its target. If next_ref_index gives 41, the base is 42; if it gives
  // none, numbering starts at 0.
  const std::uint32_t base = largest ? saturating_add(*largest, 1) : 0;
  std::string title = find_title_node_name(next->model->nodes).value_or(next->title);
  SemanticSnapshot snapshot = mint_semantic_refs(state->snapshot_seq, next->url, std::move(title), page,
                                                 next->complete, "continuation", next->oopif, base);
  ContinuationPage committed;
  committed.new_token = snapshot.continuation;
  committed.tab_id = request.tab_id;
  committed.snapshot = state->snapshot_seq;
  committed.consumed_token = token;
  committed.refs = snapshot.ref_table;
  committed.has_next = page.more;
  // Query, scope, model and main frame carry over unchanged; the offset alone moves on to where
  // this portion ended.
  committed.next = *next;
  committed.next.next_offset = page.next_offset;
  engine.bindings.commit_continuation_page(request.session, request.target_id, std::move(committed));
  co_return snapshot;
}

}  // namespace

// A ref's ordinal is ref_base plus the node's position in page.nodes. Nodes without a backend id
// get no ref but still use up their number: with base 42 and three nodes, the middle one lacking
// an id, the ordinals are 42 and 44.
SemanticSnapshot mint_semantic_refs(std::uint64_t snapshot_seq, std::string document_url, std::string title,
                                    const SemanticPage& page, bool complete, std::string scope, OopifStatus oopif,
                                    std::uint32_t ref_base) {
  SemanticSnapshot out;
  out.oopif = oopif;
  out.url = std::move(document_url);
  out.title = std::move(title);
  out.outline = page.outline;
  out.scope = std::move(scope);
  out.snapshot_seq = snapshot_seq;
  std::vector<std::optional<std::string>> ref_of_position(page.nodes.size());
  for (std::size_t i = 0; i < page.nodes.size(); ++i) {
    const SemanticNode& node = page.nodes[i];
    if (!node.backend_node_id) continue;
    const std::uint32_t ordinal = saturating_add(ref_base, i);
    out.ref_table.insert_or_assign(ordinal, ref_target_of(node));
    // Nodes with actions and nodes without go to separate lists, but both are in ref_table and so
    // both can be resolved.
    auto& list = node.actions.empty() ? out.content_refs : out.refs;
    list.push_back({node, page_ref_id(snapshot_seq, ordinal)});
    ref_of_position[i] = list.back().ref;
  }
  // Lines are split at line feeds only: the outline escapes every other
  // line break inside a line.
  std::size_t line = 0;
  // The bound includes the size itself, so text after a final line feed counts as one more, empty
  // line. For "- a\n" the passes start at 0 and 4, and the next start, 5, ends the loop. An empty
  // outline gives no pass at all.
  for (std::size_t at = 0; !page.outline.empty() && at <= page.outline.size();) {
    const std::size_t end = std::min(page.outline.find('\n', at), page.outline.size());
    const std::string_view text = std::string_view(page.outline).substr(at, end - at);
    if (!out.outline_with_refs.empty()) out.outline_with_refs += '\n';
    // line_nodes runs parallel to the outline's lines and holds positions in page.nodes. A line
    // beyond its end, or one with no position, is copied as it is.
    const auto position = line < page.line_nodes.size() ? page.line_nodes[line] : std::nullopt;
    const std::size_t dash = text.find("- ");
    if (position && *position < ref_of_position.size() && ref_of_position[*position] && dash != std::string_view::npos) {
      // The ref goes in after the first "- ", which keeps the indentation and leaves any later
      // dash in the node's text alone: "  - button" becomes "  - [ref] button".
      out.outline_with_refs += text.substr(0, dash + 2);
      out.outline_with_refs += '[' + *ref_of_position[*position] + "] ";
      out.outline_with_refs += text.substr(dash + 2);
    } else {
      out.outline_with_refs += text;
    }
    ++line;
    at = end + 1;
  }
  if (page.more) out.continuation = mint_prefixed_id("bc-");
  out.selected_nodes = page.selected_nodes;
  out.total_nodes = page.total_nodes;
  out.css_hidden = page.css_hidden;
  out.offscreen = page.offscreen;
  out.page_occluded = page.page_occluded;
  out.no_layout = page.no_layout;
  out.unknown = page.unknown;
  out.budget = page.budget;
  out.unprovable_frame = page.unprovable_frame;
  out.unread_frames = page.unread_frames;
  out.not_rendered = page.not_rendered;
  // A portion with more to follow is not complete, however whole the model is. The last portion of
  // a complete model is.
  out.complete = complete && !page.more;
  return out;
}

namespace {

// The rest of a read, once the tab's page is attached; it owns all it uses,
// as a dialog may leave it to run on alone.
asio::awaitable<BrowserResult<SemanticSnapshot>> read_opened_page(BrowserEngine& engine, SemanticRequest request,
                                                                  std::optional<SemanticScope> scope, TabPage opened,
                                                                  ReadAbandoned abandoned);

}  // namespace

asio::awaitable<BrowserResult<SemanticSnapshot>> semantic_page_snapshot(BrowserEngine& engine, SemanticRequest request) {
  if (request.continuation) {
    auto continuing = continued_page(engine, std::move(request));
    co_return co_await std::move(continuing);
  }
  std::optional<SemanticScope> scope;
  // The scope ref is resolved before the tab is opened, so a ref that cannot be resolved ends the
  // call without touching the page.
  if (request.scope_ref) {
    auto ref = resolve_page_ref(engine.bindings, request.session, request.target_id, request.tab_id, *request.scope_ref);
    if (!ref) co_return std::unexpected(ref.error());
    scope = SemanticScope{ref->frame_key, ref->backend_node_id};
  }
  auto opening = open_tab_page(engine, request.session, request.target_id, request.tab_id, request.mode);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  // The socket and the tab entry are copied for the dialog watch before opened is moved into the
  // reading below.
  cdp::CdpSocketRef socket = opened->socket;
  TabEntry tab = opened->tab;
  // Shared ownership keeps the flag alive for whichever of the reading and the watch ends last.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto reading = read_opened_page(engine, std::move(request), std::move(scope), std::move(*opened), abandoned);
  auto watching = read_unless_dialog(*engine.clock, std::move(socket), std::move(tab), std::move(abandoned),
                                     std::move(reading));
  co_return co_await std::move(watching);
}

namespace {

asio::awaitable<BrowserResult<SemanticSnapshot>> read_opened_page(BrowserEngine& engine, SemanticRequest request,
                                                                  std::optional<SemanticScope> scope, TabPage opened,
                                                                  ReadAbandoned abandoned) {
  // These refer to the coroutine's own parameters, which live in its frame, so they stay valid
  // across every co_await, even after the caller has returned.
  const TabEntry& tab = opened.tab;
  const BrowserBinding* binding = &opened.binding;
  const cdp::CdpSocketRef* socket = &opened.socket;
  const std::string& page = opened.session_id;
  {
    auto checking = refuse_if_too_large(*socket, page);
    if (auto refused = co_await std::move(checking)) co_return std::unexpected(std::move(*refused));
  }

  auto document_read = read_dom_document_bounded(*socket, page);
  auto document = co_await std::move(document_read);
  if (!document) co_return std::unexpected(document.error());
  // The tab's recorded URL stands in when the document does not name its own.
  std::string url = tab.url;
  boost::system::error_code ec;
  if (const value* u = document->reply.find_pointer("/root/documentURL", ec); u && u->is_string()) {
    url = std::string(u->get_string());
  }
  auto tree_read = read_frame_tree(*socket, page);
  auto tree = co_await std::move(tree_read);
  if (!tree) co_return std::unexpected(unavailable("Page.getFrameTree failed: " + tree.error().message));
  // Stays empty when the browser reports no frame tree. Out-of-process frames are then not merged,
  // and a later continuation has no document identity to check.
  std::optional<FrameIdentity> main_frame;
  if (*tree) main_frame = main_frame_identity(**tree);

  // Again before the layout and accessibility reads: a page still loading
  // when the read began may have grown since.
  {
    auto checking = refuse_if_too_large(*socket, page);
    if (auto refused = co_await std::move(checking)) co_return std::unexpected(std::move(*refused));
  }
  auto collecting = collect_semantic_layout(*socket, page, document->reply, *tree, std::nullopt);
  auto collected = co_await std::move(collecting);
  if (!collected) co_return std::unexpected(collected.error());
  // Held by shared pointer so that the continuation state can keep this model without copying all
  // its nodes.
  auto model = std::make_shared<SemanticModel>(std::move(*collected));
  if (!document->complete) model->complete = false;

  // Asked before the frames are merged, so the search for a title node sees only the nodes of the
  // page's own session and cannot pick up a merged frame's name.
  auto titling = page_title(*model, *socket, tab.cdp_target_id, tab.title);
  std::string title = co_await std::move(titling);

  OopifStatus oopif;
  if (*tree) {
    auto merging = merge_oopif_frames(*socket, page, *model);
    auto merged = co_await std::move(merging);
    if (!merged) co_return std::unexpected(merged.error());
    oopif = *merged;
  }

  // Nothing laid out: a background tab the browser has not rendered, told
  // without waiting for it and without bringing it forward.
  if (!laid_out(*model)) {
    // Asked only when no content has a box, and limited to 500 milliseconds. A visible page that
    // is simply empty keeps its completeness.
    auto asking = page_is_visible(*socket, page, std::chrono::milliseconds(500));
    if (!co_await std::move(asking)) {
      model->not_rendered = 1;
      model->complete = false;
    }
  }

  const SemanticPage first = build_semantic_tree_text(*model, 0, request.query, scope);
  const std::uint64_t seq = next_snapshot_seq();
  // Only a label, in which the scope ref wins: with both a ref and a query it says "subtree",
  // though both were passed to the outline above.
  const std::string scope_text = request.scope_ref ? "subtree" : request.query ? "query" : "viewport";
  SemanticSnapshot snapshot = mint_semantic_refs(seq, url, title, first, model->complete, scope_text, oopif, 0);

  auto state = std::make_shared<SemanticState>();
  state->connection_generation = binding->connection_generation;
  state->snapshot_seq = seq;
  state->document_url = url;
  state->refs = snapshot.ref_table;
  if (snapshot.continuation) {
    ContinuationState next;
    // Read before the next line moves the model away, after which the pointer is null.
    next.complete = model->complete;
    next.model = std::move(model);
    next.next_offset = first.next_offset;
    next.query = request.query;
    next.scope = scope;
    next.main_frame = main_frame;
    next.oopif = oopif;
    next.title = title;
    next.url = url;
    state->continuations.emplace(*snapshot.continuation, std::move(next));
  }
  // An abandoned read still finishes and returns its snapshot, but must not replace the tab's
  // stored refs with its late ones. The flag is read after the last co_await, so the coroutine
  // does not suspend between this check and the store.
  if (!abandoned->load()) {
    (void)engine.bindings.store_snapshot_state(request.session, request.target_id, request.tab_id, std::move(state),
                                               std::pair{title, url});
  }
  co_return snapshot;
}

}  // namespace

}  // namespace quv::browser
