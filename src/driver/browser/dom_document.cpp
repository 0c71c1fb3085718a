/*
 * Reads a tab's DOM over a CDP socket and turns it into either one JSON tree or a list of
 * interactive elements with ref ids. The bounded read asks for the whole tree, falls back to
 * shallower depths when the reply is too big or too slow, then grafts missing subtrees into the
 * reply until its budget runs out. The snapshot read opens the tab, measures the page, collects
 * candidates from the page and then from its out-of-process frames, ties them to frame identities
 * and stores them for the tab. It runs under a dialog watcher, and the two share one flag that
 * keeps an abandoned read from storing anything.
 */
#include "driver/browser/dom_document.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/log.hpp"
#include "base/text.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/dialogs.hpp"

namespace quv::browser {

namespace asio = boost::asio;
namespace text = velmoran::text;
using boost::json::object;
using boost::json::value;
using Kind = BrowserErrorKind;

namespace {

constexpr std::string_view kLogTarget = "quv_driver_core::browser::snapshot";

// Gives none for a value that is no object, an absent key and a member of another type alike, so
// callers can pass any reply without checking its shape first.
std::optional<std::string> string_member(const value& v, std::string_view key) {
  const auto* o = v.if_object();
  const value* m = o ? o->if_contains(key) : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

BrowserError unavailable(std::string message) { return cdp::browser_error(Kind::browser_route_unavailable, std::move(message)); }

// Compares the child count the browser reports with the children it sent: a count of 5 with 3
// children is truncated, as is a count of 1 with no `children` array. A node without a count, or
// with 0, is not.
bool truncated(const object& node) {
  const auto count = json_int64(node.if_contains("childNodeCount"));
  if (!count || *count <= 0) return false;
  const value* children = node.if_contains("children");
  return !children || !children->is_array() || static_cast<std::int64_t>(children->get_array().size()) < *count;
}

// An object's members in byte order of their names, as the walks visit them.
template <class Object>
auto sorted_members(Object& o) {
  // Pointers to the members, const or not as `Object` is, so sorting leaves the object itself
  // untouched. They hold only while no member is added to or removed from it.
  std::vector<decltype(&*o.begin())> members;
  members.reserve(o.size());
  for (auto& m : o) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  return members;
}

// A depth of -1 asks for the whole tree; `pierce` has the reply include shadow roots and the
// documents of frames.
boost::json::object get_document_params(int depth) { return object{{"depth", depth}, {"pierce", true}}; }

}  // namespace

// Adds an element before its descendants, then goes through its children, its shadow roots and
// last its frame document. `frame_id` and `in_root_document` pass down unchanged until a frame
// document is entered.
void collect_dom_ref_candidates(const value& node, const std::optional<std::string>& frame_id, bool in_root_document,
                             std::vector<DomRefCandidate>& out) {
  const auto* o = node.if_object();
  if (!o) return;
  // Type 1 is an element. Other nodes, such as the document itself, are never candidates but are
  // still walked for what they contain.
  if (const value* type = o->if_contains("nodeType"); type && type->is_int64() && type->get_int64() == 1) {
    DomRefCandidate c;
    if (auto name = string_member(node, "nodeName")) c.tag = text::ascii_lower(*name);
    std::vector<std::pair<std::string, std::string>> attributes;
    if (const value* a = o->if_contains("attributes"); a && a->is_array()) {
      const auto& list = a->get_array();
      // Names and values alternate in one flat list. The `i + 1` bound drops a last name without a
      // value: ["id", "x", "href"] yields only id=x.
      for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
        if (list[i].is_string() && list[i + 1].is_string()) {
          attributes.emplace_back(text::ascii_lower(list[i].get_string()), std::string(list[i + 1].get_string()));
        }
      }
    }
    // Null means absent; an attribute with an empty value gives a pointer to an empty string and
    // so counts as present. The pointers lead into `attributes`, which must not change while they
    // are in use.
    auto attribute = [&](std::string_view name) -> const std::string* {
      for (const auto& [n, v] : attributes) {
        if (n == name) return &v;
      }
      return nullptr;
    };
    static constexpr std::string_view kTags[] = {"a", "input", "label", "button", "select", "option", "summary", "textarea"};
    bool interactive = std::find(std::begin(kTags), std::end(kTags), c.tag) != std::end(kTags);
    // Presence alone decides here, whatever the value: a div with tabindex="-1" is interactive as
    // well.
    for (auto name : {"onclick", "role", "contenteditable", "tabindex", "href"}) interactive = interactive || attribute(name);
    bool single_choice = false;
    if (c.tag == "select" && !attribute("multiple")) {
      const std::string* size = attribute("size");
      std::optional<std::uint64_t> n;
      if (size) {
        const std::string_view digits = text::trim(*size);
        n = text::plus_decimal(digits);
        if (n && *n > 0xFFFFFFFFull) n.reset();
      }
      // A select without `multiple` is a single choice when its size is missing, yields no number,
      // exceeds 32 bits, or is 0 or 1. With size="4" it is a list box, and its options are walked
      // as candidates of their own.
      single_choice = !n || *n == 0 || *n == 1;
    }
    // The backend id is what a ref later finds its element by, so an interactive element without
    // one is left out, though its descendants may still be walked.
    if (const auto backend = json_int64(o->if_contains("backendNodeId")); interactive && backend) {
      // Attributes are joined in this fixed order, not the order of the page: an input with
      // type="text" and name="q" becomes "name=q type=text". With none of them present the
      // descriptor stays unset.
      std::string descriptor;
      for (auto name : {"aria-label", "placeholder", "name", "id", "type", "value", "href", "role"}) {
        if (const std::string* v = attribute(name)) {
          if (!descriptor.empty()) descriptor += ' ';
          descriptor += std::string(name) + "=" + *v;
        }
      }
      if (!descriptor.empty()) c.descriptor = std::move(descriptor);
      c.frame_id = frame_id;
      c.backend_node_id = *backend;
      c.in_root_document = in_root_document;
      out.push_back(std::move(c));
    }
    // Ends the walk below a single-choice select, so that its options do not become refs beside
    // the select itself.
    if (single_choice) return;
  }
  if (const value* children = o->if_contains("children"); children && children->is_array()) {
    for (const auto& child : children->get_array()) collect_dom_ref_candidates(child, frame_id, in_root_document, out);
  }
  if (const value* roots = o->if_contains("shadowRoots"); roots && roots->is_array()) {
    for (const auto& root : roots->get_array()) {
      // User-agent roots hold the browser's own inner parts of controls, not the page's elements;
      // open and closed roots are walked.
      if (string_member(root, "shadowRootType") == "user-agent") continue;
      collect_dom_ref_candidates(root, frame_id, in_root_document, out);
    }
  }
  if (const value* content = o->if_contains("contentDocument")) {
    // The id on the owner element comes first, the one on the inner document second. If both are
    // missing the candidates carry no frame id, and keep_candidates drops them.
    auto inner = string_member(node, "frameId");
    if (!inner) inner = string_member(*content, "frameId");
    collect_dom_ref_candidates(*content, inner, false, out);
  }
}

// Tells a failure that a shallower read may avoid from one that no depth would cure. The message
// is lowered before the search, so each phrase listed here must be in lower case.
bool is_dom_size_failure(const std::string& error) {
  const std::string lowered = text::ascii_lower(error);
  // Chromium says "stack limit exceeded" when its reply's encoder gives up
  // on a deep tree.
  for (auto needle : {"maximum depth", "object reference chain is too long", "message is too large", "serialization",
                      "stack limit exceeded"}) {
    if (lowered.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Matches the time-out of this one command only; a time-out of DOM.describeNode does not count.
bool is_get_document_timeout(const std::string& error) {
  return text::ascii_lower(error).find("cdp dom.getdocument timed out after") != std::string::npos;
}

// Walks every member of every object, so children, shadow roots and frame documents are reached
// without being named. `state` adds up over the whole recursion and must start fresh for each
// walk.
void collect_truncated_nodes(const value& v, TruncatedNodes& state) {
  if (state.over_budget) return;
  if (const auto* a = v.if_array()) {
    for (const auto& element : *a) {
      collect_truncated_nodes(element, state);
      if (state.over_budget) return;
    }
    return;
  }
  const auto* o = v.if_object();
  if (!o) return;
  // Only objects with a `nodeType` count against the budget; wrappers such as the reply itself are
  // passed through. The 50,001st node sets `over_budget`, which then ends the walk at every level.
  if (o->contains("nodeType")) {
    if (++state.walked > 50000) {
      state.over_budget = true;
      return;
    }
    if (truncated(*o)) {
      if (auto id = json_int64(o->if_contains("backendNodeId"))) state.ids.push_back(*id);
    }
  }
  for (const auto* member : sorted_members(*o)) {
    collect_truncated_nodes(member->value(), state);
    if (state.over_budget) return;
  }
}

// Searches depth first and stops at the first match, returning true through every level; false
// means that the id is not in the tree and nothing changed.
bool replace_dom_node(value& v, std::int64_t backend_node_id, const value& replacement) {
  if (auto* a = v.if_array()) {
    for (auto& element : *a) {
      if (replace_dom_node(element, backend_node_id, replacement)) return true;
    }
    return false;
  }
  auto* o = v.if_object();
  if (!o) return false;
  if (json_int64(o->if_contains("backendNodeId")) == backend_node_id) {
    // The assignment destroys the object that `o` points to, so `o` must not be used after it.
    v = replacement;
    return true;
  }
  for (auto* member : sorted_members(*o)) {
    if (replace_dom_node(member->value(), backend_node_id, replacement)) return true;
  }
  return false;
}

// Succeeds with whatever tree it could get and fails only when the browser reports something other
// than size or time, or when every depth has failed.
asio::awaitable<BrowserResult<DomDocument>> read_dom_document_bounded(cdp::CdpSocketRef socket, std::string session_id) {
  DomDocument out;
  auto first_read = cdp::call_cdp(socket, "DOM.getDocument", get_document_params(-1), session_id);
  auto first = co_await std::move(first_read);
  if (first) {
    out.reply = std::move(*first);
  } else {
    const std::string& error = first.error().message;
    const bool timed_out = is_get_document_timeout(error);
    // Any other error would meet a shallower read too, so it ends the call at once.
    if (!timed_out && !is_dom_size_failure(error)) co_return std::unexpected(unavailable("DOM.getDocument failed: " + error));
    static constexpr int kAfterTimeout[] = {8, 4, 2, 1};
    static constexpr int kAfterSize[] = {256, 128, 64, 32, 16, 8, 4, 2, 1};
    // The first failure picks the ladder for good. After a time-out, which has already cost a full
    // wait, it starts at 8 and tries four depths at most; after a size failure it halves from 256.
    // If 256 and 128 are too large and 64 succeeds, the tree is 64 levels deep.
    const std::span<const int> ladder = timed_out ? std::span<const int>(kAfterTimeout) : std::span<const int>(kAfterSize);
    std::string kept = error;
    bool read = false;
    for (int depth : ladder) {
      auto bounded_read = cdp::call_cdp(socket, "DOM.getDocument", get_document_params(depth), session_id);
      auto bounded = co_await std::move(bounded_read);
      if (bounded) {
        out.reply = std::move(*bounded);
        read = true;
        break;
      }
      const std::string& again = bounded.error().message;
      if (!is_dom_size_failure(again) && !is_get_document_timeout(again)) {
        co_return std::unexpected(unavailable("bounded DOM.getDocument fallback failed: " + again));
      }
      // A copy, since `again` refers into `bounded`, which ends with this pass; the last failure
      // goes into the message when every depth has failed.
      kept = again;
    }
    if (!read) {
      co_return std::unexpected(unavailable("bounded DOM.getDocument fallback exhausted every accepted depth: " + kept));
    }
    out.complete = false;
  }

  // Hydration: one missing subtree a pass, within two seconds in all.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Each id is asked for once. A node that is still short of children after its reply would
  // otherwise be picked again on every pass.
  std::unordered_set<std::int64_t> requested;
  bool left_out = false;
  // The whole tree is walked anew on each pass, because a grafted subtree may itself end in
  // truncated nodes.
  for (int pass = 0; pass < 64; ++pass) {
    TruncatedNodes found;
    collect_truncated_nodes(out.reply, found);
    if (found.over_budget) {
      // Past the node budget the list of gaps cannot be relied on: a full read then counts as
      // complete, a bounded one as not.
      left_out = !out.complete;
      break;
    }
    if (found.ids.empty()) {
      left_out = false;
      break;
    }
    // Holds until a later pass finds no gap, so each break below, and running out of passes,
    // reports the tree as incomplete, even when the first read succeeded.
    left_out = true;
    // Ids come with a node before its descendants, so the first one not yet asked for is tried
    // next.
    auto next = std::find_if(found.ids.begin(), found.ids.end(), [&](std::int64_t id) { return !requested.contains(id); });
    if (next == found.ids.end()) break;
    requested.insert(*next);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // No command may outlast the shared deadline: with 300 ms left it gets at most 300 ms, however
    // long the usual time-out is.
    const auto limit = std::min<velmoran::time::Clock::Duration>(
        std::chrono::duration_cast<velmoran::time::Clock::Duration>(left), cdp::kCdpCommandTimeout);
    auto describing = cdp::send_cdp_command(socket, "DOM.describeNode",
                                            object{{"backendNodeId", *next}, {"depth", 8}, {"pierce", true}},
                                            session_id, limit);
    auto described = co_await std::move(describing);
    if (!described) {
      const std::string& error = described.error().message;
      // A time-out ends hydration and keeps the tree as it stands. A size failure gives up on this
      // node alone and goes on to the next; anything else fails the whole read.
      if (error.find(" timed out after ") != std::string::npos) break;
      if (is_dom_size_failure(error)) continue;
      co_return std::unexpected(unavailable("DOM.describeNode hydration failed: " + error));
    }
    if (const auto* o = described->if_object()) {
      if (const value* node = o->if_contains("node")) (void)replace_dom_node(out.reply, *next, *node);
    }
  }
  if (left_out) out.complete = false;
  co_return out;
}

namespace {

// Elements and text, every open shadow tree walked as the document is.
constexpr std::string_view kMeasurePage = R"js((() => {
  const hidden = new Set(['script', 'style', 'noscript']);
  let elements = 0, text = 0;
  for (const roots = [document]; roots.length;) {
    const root = roots.pop();
    const all = root.querySelectorAll('*');
    elements += all.length;
    for (let i = 0; i < all.length; i++) if (all[i].shadowRoot) roots.push(all[i].shadowRoot);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!hidden.has(node.parentElement?.localName)) text += node.length;
    }
  }
  return [elements, text];
})())js";

// Written as a negated comparison so that NaN is turned away along with negative numbers. A
// fraction is cut off.
std::optional<std::uint64_t> count_of(const value& v) {
  if (!v.is_number()) return std::nullopt;
  const double n = v.to_number<double>();
  if (!(n >= 0)) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

}  // namespace

// Each step needs the one before it: the main frame's id, an isolated world in that frame, then
// the script run in that world. A failed or misshapen reply at any step gives none. The limit
// applies to each command, so the three may take 15 seconds together.
asio::awaitable<std::optional<PageSize>> measure_page(cdp::CdpSocketRef socket, std::string session_id) {
  constexpr auto kLimit = std::chrono::seconds(5);
  auto reading_tree = cdp::send_cdp_command(socket, "Page.getFrameTree", object{}, session_id, kLimit);
  auto tree = co_await std::move(reading_tree);
  boost::system::error_code ec;
  // The overload with an error code returns null for a missing path instead of throwing. The
  // pointer leads into `tree`, which stays alive until the id has been used.
  const value* frame = tree ? tree->find_pointer("/frameTree/frame/id", ec) : nullptr;
  if (!frame || !frame->is_string()) co_return std::nullopt;
  auto creating = cdp::send_cdp_command(socket, "Page.createIsolatedWorld",
                                        object{{"frameId", frame->get_string()}, {"worldName", "quv-driver-measure"}},
                                        session_id, kLimit);
  auto world = co_await std::move(creating);
  const value* context = world ? world->find_pointer("/executionContextId", ec) : nullptr;
  if (!context || !context->is_number()) co_return std::nullopt;
  // `returnByValue` brings the counts back as plain JSON; without it the array would come as a
  // handle to an object in the page.
  auto measuring = cdp::send_cdp_command(
      socket, "Runtime.evaluate",
      object{{"expression", kMeasurePage}, {"contextId", *context}, {"returnByValue", true}}, session_id, kLimit);
  auto measured = co_await std::move(measuring);
  const value* counts = measured ? measured->find_pointer("/result/value", ec) : nullptr;
  if (!counts || !counts->is_array() || counts->get_array().size() != 2) co_return std::nullopt;
  const auto elements = count_of(counts->get_array()[0]);
  const auto text = count_of(counts->get_array()[1]);
  if (!elements || !text) co_return std::nullopt;
  co_return PageSize{*elements, *text};
}

// For 300000 elements against a limit of 250000 the message reads "too large to read as
// dom_refs_v1 (300000 elements; it reads pages of up to 250000)", and the detail carries
// `elements` and `element_limit`. A text measure switches both the wording and the two keys.
BrowserError page_too_large(std::string_view format, PageMeasure measure, std::uint64_t count, std::uint64_t limit,
                            std::string_view instead) {
  const bool elements = measure == PageMeasure::elements;
  return cdp::with_browser_error_detail(
      unavailable("the page is too large to read as " + std::string(format) + " (" + std::to_string(count) +
                  (elements ? " elements" : " characters of text") + "; it reads pages of up to " +
                  std::to_string(limit) + "): " + std::string(instead)),
      object{{"reason", "page_too_large"},
             {"format", format},
             {elements ? "elements" : "text_characters", count},
             {elements ? "element_limit" : "text_limit", limit}});
}

// Unlike frame_identity_of, this does not fail on an unlisted id: the main frame keeps its id with
// an empty second part.
FrameIdentity main_frame_identity(const FrameTree& tree) {
  auto it = tree.frames.find(tree.main_frame_id);
  return {tree.main_frame_id, it == tree.frames.end() ? std::string() : it->second};
}

std::optional<FrameIdentity> frame_identity_of(const FrameTree& tree, const std::string& frame_id) {
  auto it = tree.frames.find(frame_id);
  if (it == tree.frames.end()) return std::nullopt;
  return FrameIdentity{it->first, it->second};
}

namespace {

// The most elements a DOM-ref read takes on: its one DOM read of the whole
// page grows with it (measured: 200,000 elements take 15 seconds and
// 46 MB), and past this it would outlast its time-out, or its late reply
// would outgrow the socket's message limit and end the tab's connection.
constexpr std::uint64_t kDomRefElementLimit = 250000;

// The candidates of one document as ref targets; those whose frame cannot
// be proven are dropped.
void keep_candidates(const value& root, const std::optional<FrameTree>& tree, FrameKind kind_in_frames,
                     const std::optional<std::string>& frame_key, std::vector<RefTarget>& out) {
  std::vector<DomRefCandidate> candidates;
  // A null `root`, from a reply without one, yields no candidates.
  collect_dom_ref_candidates(root, string_member(root, "frameId"), true, candidates);
  for (auto& c : candidates) {
    RefTarget ref;
    ref.role = std::move(c.tag);
    ref.name = c.descriptor.value_or("");
    ref.backend_node_id = c.backend_node_id;
    // None for the tab's own page, and the frame's target id for an out-of-process frame; its
    // presence is what makes a ref `oopif` below.
    ref.frame_key = frame_key;
    if (c.in_root_document) {
      ref.frame_kind = frame_key ? FrameKind::oopif : FrameKind::main;
      if (tree) ref.frame_identity = main_frame_identity(*tree);
    } else {
      // A ref inside a nested frame needs a frame tree that lists its frame, while one in the root
      // document is kept even without a tree, only with no identity.
      if (!tree || !c.frame_id) continue;
      auto identity = frame_identity_of(*tree, *c.frame_id);
      if (!identity) continue;
      ref.frame_kind = frame_key ? FrameKind::oopif : kind_in_frames;
      ref.frame_identity = std::move(identity);
    }
    out.push_back(std::move(ref));
  }
}

// The rest of a read, once the tab's page is attached; it owns all it uses,
// as a dialog may leave it to run on alone.
asio::awaitable<BrowserResult<DomRefSnapshot>> read_opened_document(BrowserEngine& engine, std::string session,
                                                                   std::string target_id, std::string tab_id,
                                                                   TabPage opened, ReadAbandoned abandoned);

}  // namespace

asio::awaitable<BrowserResult<DomRefSnapshot>> read_dom_document(BrowserEngine& engine, std::string session,
                                                                std::string target_id, std::string tab_id,
                                                                std::optional<PermissionMode> mode) {
  auto opening = open_tab_page(engine, session, target_id, tab_id, mode);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  // Socket and tab are copied here because `opened` is moved into the read below, while the
  // watcher needs both for itself.
  cdp::CdpSocketRef socket = opened->socket;
  TabEntry tab = opened->tab;
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // Creating the coroutine does not start it: with a dialog already open, read_unless_dialog
  // refuses and the page is never read. Both sides hold the same `abandoned` flag.
  auto reading = read_opened_document(engine, std::move(session), std::move(target_id), std::move(tab_id),
                                      std::move(*opened), abandoned);
  auto watching = read_unless_dialog(*engine.clock, std::move(socket), std::move(tab), std::move(abandoned),
                                     std::move(reading));
  co_return co_await std::move(watching);
}

namespace {

// `engine` is the one argument held by reference, so it must outlive a read that a dialog has left
// running.
asio::awaitable<BrowserResult<DomRefSnapshot>> read_opened_document(BrowserEngine& engine, std::string session,
                                                                   std::string target_id, std::string tab_id,
                                                                   TabPage opened, ReadAbandoned abandoned) {
  // These lead into `opened`, which lives in the coroutine's frame and so stays valid across every
  // wait.
  const auto& socket = opened.socket;
  const auto* page = &opened.session_id;
  const auto* binding = &opened.binding;
  {
    auto measuring = measure_page(socket, *page);
    const auto size = co_await std::move(measuring);
    // A page of exactly 250000 elements is still read. When no size could be measured the read
    // goes ahead.
    if (size && size->elements > kDomRefElementLimit) {
      co_return std::unexpected(page_too_large("dom_refs_v1", PageMeasure::elements, size->elements,
                                               kDomRefElementLimit,
                                               "act on it through the window's accessibility tree with "
                                               "get_window_state"));
    }
  }
  auto document_read = cdp::call_cdp(socket, "DOM.getDocument", get_document_params(-1), *page);
  auto document = co_await std::move(document_read);
  if (!document) co_return std::unexpected(unavailable("DOM.getDocument failed: " + document.error().message));
  DomRefSnapshot out;
  // Stays null when the reply has no root; the URL is then empty and the page adds no refs.
  value root = nullptr;
  if (const auto* o = document->if_object()) {
    if (const value* r = o->if_contains("root")) root = *r;
  }
  out.document_url = string_member(root, "documentURL").value_or("");
  auto tree_read = read_frame_tree(socket, *page);
  auto tree = co_await std::move(tree_read);
  if (!tree) co_return std::unexpected(unavailable("Page.getFrameTree failed: " + tree.error().message));

  std::vector<RefTarget> refs;
  keep_candidates(root, *tree, FrameKind::iframe, std::nullopt, refs);
  // The read can succeed and still hold no tree. Out-of-process frames are then not looked for,
  // and only refs of the root document remain.
  if (*tree) {
    auto enabling = enable_oopif_auto_attach(socket, *page);
    auto attached = co_await std::move(enabling);
    if (!attached) co_return std::unexpected(unavailable("Target.setAutoAttach failed: " + attached.error().message));
    if (*attached) {
      out.oopif.attached = true;
      for (const auto& frame : **attached) {
        auto probing = probe_oopif_frame(socket, frame);
        auto frame_tree = co_await std::move(probing);
        // A frame that cannot be probed or read is noted in `unread_frames` and skipped, so one
        // bad frame does not cost the refs of the others. `oopif.frames` counts only those read to
        // the end.
        if (!frame_tree) {
          out.unread_frames.push_back(std::move(frame_tree.error()));
          continue;
        }
        auto frame_document_read = cdp::call_cdp(socket, "DOM.getDocument", get_document_params(-1), frame.session_id);
        auto frame_document = co_await std::move(frame_document_read);
        if (!frame_document) {
          out.unread_frames.push_back(unread_frame(*socket, frame, frame_document.error().message));
          continue;
        }
        value frame_root = nullptr;
        if (const auto* o = frame_document->if_object()) {
          if (const value* r = o->if_contains("root")) frame_root = *r;
        }
        keep_candidates(frame_root, *frame_tree, FrameKind::oopif, frame.target_id, refs);
        ++out.oopif.frames;
      }
      // Comes after the loop, as the reads above need the frames' sessions. Auto-attach goes off
      // before the detaching so that no further targets are attached meanwhile. Both results are
      // ignored, since the refs are already collected.
      auto off = cdp::call_cdp(socket, "Target.setAutoAttach",
                               object{{"autoAttach", false}, {"waitForDebuggerOnStart", false}, {"flatten", true}},
                               *page);
      (void)co_await std::move(off);
      for (const auto& frame : **attached) {
        auto detach = cdp::call_cdp(socket, "Target.detachFromTarget", object{{"sessionId", frame.session_id}}, *page);
        (void)co_await std::move(detach);
      }
    }
  }
  // The page's own refs come first, so the cut takes those of frames first: with 290 from the page
  // and 40 from frames, 10 of the latter stay.
  if (refs.size() > kDomRefLimit) {
    refs.resize(kDomRefLimit);
    out.truncated = true;
    velmoran::log::warn(kLogTarget, "browser snapshot truncated to 300 refs for tab " + tab_id);
  }
  // The returned ref ids and the stored state must carry the same number, and the index in each id
  // is the key in the state; that is how a later ref leads back to its target.
  out.snapshot_seq = next_snapshot_seq();
  auto state = std::make_shared<SemanticState>();
  state->connection_generation = binding->connection_generation;
  state->snapshot_seq = out.snapshot_seq;
  state->document_url = out.document_url;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    // The copy for the state has to come before the next line, which moves the same ref into the
    // result.
    state->refs.emplace(static_cast<std::uint32_t>(i), refs[i]);
    out.refs.emplace_back(page_ref_id(out.snapshot_seq, static_cast<std::uint32_t>(i)), std::move(refs[i]));
  }
  // Checked only now, after the last wait, so that a dialog which ended the watch at any point of
  // the read still prevents the store.
  if (!abandoned->load()) {
    (void)engine.bindings.store_snapshot_state(session, target_id, tab_id, std::move(state), std::nullopt);
  }
  co_return out;
}

}  // namespace

}  // namespace quv::browser
