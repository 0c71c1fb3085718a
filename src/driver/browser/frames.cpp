/*
 * Reads frame trees over CDP and uses them to prove that a ref's frame still shows the document it
 * was taken from. A tree maps each frame id to its loader id, and that pair is the identity
 * compared. Cross-process frames have sessions of their own, found by switching auto-attach off
 * and on and collecting the attach events. revalidate_ref_frame combines these steps and returns
 * the session on which the ref can be used, while probe_oopif_frame reads one attached frame and
 * words its failure for the reader.
 */
#include "driver/browser/frames.hpp"

#include <boost/json/object.hpp>

#include "driver/browser/cdp/command.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using Kind = BrowserErrorKind;

// Recognizes JSON-RPC's "method not found" code by its text, so it relies on the error message
// carrying the code in parentheses. Callers turn a match into an empty optional, meaning
// unsupported, as opposed to a failed call.
bool is_method_not_found(const std::string& error) { return error.find("(-32601)") != std::string::npos; }

// Both ids must match. A frame keeps its id when it navigates to a new document but gets another
// loader id, so the frame id alone would accept a ref from the previous page.
bool frame_tree_contains(const FrameTree& tree, const FrameIdentity& identity) {
  auto it = tree.frames.find(identity.frame_id);
  return it != tree.frames.end() && it->second == identity.loader_id;
}

// Records the node and then its descendants in one flat map, returning the node's own id. A root A
// with loader L1 and a child B with loader L2 gives {A: L1, B: L2} and returns A. A node lacking
// either id yields nullopt, and its subtree is not visited.
std::optional<std::string> parse_frame_node(const value& node, std::map<std::string, std::string>& frames) {
  const auto* o = node.if_object();
  const value* frame = o ? o->if_contains("frame") : nullptr;
  const auto* f = frame ? frame->if_object() : nullptr;
  const value* id = f ? f->if_contains("id") : nullptr;
  const value* loader = f ? f->if_contains("loaderId") : nullptr;
  if (!id || !id->is_string() || !loader || !loader->is_string()) return std::nullopt;
  std::string frame_id(id->get_string());
  frames[frame_id] = std::string(loader->get_string());
  if (const value* children = o->if_contains("childFrames"); children && children->is_array()) {
    // The child's result is dropped on purpose: a malformed child is left out of the map without
    // failing its parent or siblings.
    for (const auto& child : children->get_array()) (void)parse_frame_node(child, frames);
  }
  return frame_id;
}

// Has three outcomes: a tree, an empty optional when the browser lacks the method, and an error
// for other failures, including a malformed root. Callers must test the outer result before the
// inner optional.
asio::awaitable<velmoran::Result<std::optional<FrameTree>>> read_frame_tree(cdp::CdpSocketRef socket,
                                                                           std::string session_id,
                                                                           velmoran::time::Clock::Duration timeout) {
  using Out = velmoran::Result<std::optional<FrameTree>>;
  auto asking = cdp::send_cdp_command(socket, "Page.getFrameTree", object{}, session_id, timeout);
  auto reply = co_await std::move(asking);
  if (!reply) {
    if (is_method_not_found(reply.error().message)) co_return Out(std::nullopt);
    co_return std::unexpected(reply.error());
  }
  FrameTree tree;
  const auto* o = reply->if_object();
  const value* root = o ? o->if_contains("frameTree") : nullptr;
  std::optional<std::string> main = root ? parse_frame_node(*root, tree.frames) : std::nullopt;
  if (!main) co_return velmoran::fail("Page.getFrameTree returned a malformed frame tree");
  tree.main_frame_id = std::move(*main);
  co_return Out(std::move(tree));
}

// Returns the iframe targets attached directly beneath the given session, or an empty optional
// when the browser lacks the method. An empty vector is a success: no such frame was reported.
// Auto-attach stays on afterwards.
asio::awaitable<velmoran::Result<std::optional<std::vector<AttachedFrame>>>> enable_oopif_auto_attach(
    cdp::CdpSocketRef socket, std::string session_id) {
  using Out = velmoran::Result<std::optional<std::vector<AttachedFrame>>>;
  // Chromium reports a frame only when it attaches it: switched on already,
  // auto-attach would report nothing, so it is switched off first.
  auto off = cdp::call_cdp(socket, "Target.setAutoAttach",
                           object{{"autoAttach", false}, {"waitForDebuggerOnStart", false}, {"flatten", true}},
                           session_id);
  if (auto switched = co_await std::move(off); !switched) {
    if (is_method_not_found(switched.error().message)) co_return Out(std::nullopt);
    co_return std::unexpected(switched.error());
  }
  // Subscribed before auto-attach is switched on, since the browser may send attach events ahead
  // of the reply and a later subscription would miss them.
  auto events = cdp::subscribe_cdp_events(*socket);
  auto asking = cdp::call_cdp(socket, "Target.setAutoAttach",
                              object{{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}},
                              session_id);
  auto reply = co_await std::move(asking);
  if (!reply) {
    if (is_method_not_found(reply.error().message)) co_return Out(std::nullopt);
    co_return std::unexpected(reply.error());
  }
  // What the browser sent before its reply, taken without waiting for more.
  auto clock = velmoran::time::steady_clock(co_await asio::this_coro::executor);
  std::vector<AttachedFrame> frames;
  for (;;) {
    auto taking = events.next_for(*clock, velmoran::time::Clock::Duration::zero());
    auto event = co_await std::move(taking);
    if (!event) break;
    // The subscription is made on the whole socket, so events of other methods and of other
    // sessions are skipped here.
    if (event->method != "Target.attachedToTarget" || event->session_id != session_id) continue;
    boost::system::error_code ec;
    const value* type = event->params.find_pointer("/targetInfo/type", ec);
    const value* attached = event->params.find_pointer("/sessionId", ec);
    const value* target = event->params.find_pointer("/targetInfo/targetId", ec);
    const value* url = event->params.find_pointer("/targetInfo/url", ec);
    if (!type || !type->is_string() || type->get_string() != "iframe") continue;
    if (!attached || !attached->is_string() || !target || !target->is_string()) continue;
    // The session and target ids are required, but a missing address becomes an empty string,
    // which frame_name later tries to fill from the socket's last known one.
    frames.push_back({std::string(attached->get_string()), std::string(target->get_string()),
                      url && url->is_string() ? std::string(url->get_string()) : std::string()});
  }
  co_return Out(std::move(frames));
}

namespace {

// The frame's address; a crashed frame's target no longer carries one.
std::string frame_name(const cdp::CdpSocket& socket, const AttachedFrame& frame) {
  std::string url = !frame.url.empty() ? frame.url : cdp::last_frame_url(socket, frame.target_id);
  return url.empty() ? "(target " + frame.target_id + ")" : url;
}

}  // namespace

// Picks the reason by searching the failure text, so the phrases here must stay in step with the
// messages the CDP layer produces. Text matching none of them is passed on whole.
UnreadFrame unread_frame(const cdp::CdpSocket& socket, const AttachedFrame& frame, std::string_view failure) {
  UnreadFrame out{frame_name(socket, frame), {}};
  constexpr std::string_view kTimedOut = " timed out after ";
  if (failure.find("CDP target crashed") != std::string_view::npos) {
    out.reason = "its renderer crashed; it is read again once it loads anew (reload the page or the frame)";
  } else if (const auto at = failure.find(kTimedOut); at != std::string_view::npos) {
    // Keeps what follows the phrase as the duration: a failure ending in " timed out after 5s"
    // gives "it did not answer within 5s".
    out.reason = "it did not answer within " + std::string(failure.substr(at + kTimedOut.size())) +
                 ", busy in its script or still loading; read the page again to try it again";
  } else if (failure.find("CDP session detached") != std::string_view::npos) {
    out.reason = "it went away during the read";
  } else {
    out.reason = "reading it failed: " + std::string(failure);
  }
  return out;
}

asio::awaitable<std::expected<FrameTree, UnreadFrame>> probe_oopif_frame(cdp::CdpSocketRef socket,
                                                                        AttachedFrame frame) {
  // Uses its own time limit, so one busy frame holds up the read for a bounded time.
  auto reading = read_frame_tree(socket, frame.session_id, kFrameAnswerLimit);
  auto tree = co_await std::move(reading);
  if (!tree) co_return std::unexpected(unread_frame(*socket, frame, tree.error().message));
  if (!*tree) {
    co_return std::unexpected(UnreadFrame{frame_name(*socket, frame), "it reports no frame tree to prove its document"});
  }
  co_return std::move(**tree);
}

// On success returns the session for commands on the ref: the frame's own for a cross-process
// frame, otherwise the page's.
asio::awaitable<BrowserResult<std::string>> revalidate_ref_frame(BrowserEngine& engine, std::string session,
                                                                 std::string target_id, std::string tab_id,
                                                                 cdp::CdpSocketRef socket, std::string page_session,
                                                                 RefFrame ref) {
  // Clears the tab's semantic states along with the refusal, because the page has changed beneath
  // the snapshot. Failures to reach or read the browser do not go through here, so they leave
  // those states in place.
  auto stale = [&](std::string message) -> BrowserResult<std::string> {
    engine.bindings.clear_tab_semantic_states(session, target_id, tab_id);
    return std::unexpected(cdp::browser_error(Kind::browser_ref_stale, std::move(message)));
  };
  // The tree of the frame's own session; its refusals when it cannot be read.
  auto tree_of = [&](std::string frame_session) -> asio::awaitable<BrowserResult<FrameTree>> {
    auto reading = read_frame_tree(socket, std::move(frame_session));
    auto tree = co_await std::move(reading);
    if (!tree) {
      co_return std::unexpected(cdp::browser_error(Kind::browser_route_unavailable,
                                        "Page.getFrameTree failed during frame revalidation: " + tree.error().message));
    }
    if (!*tree) {
      co_return std::unexpected(cdp::browser_error(
          Kind::browser_route_unavailable,
          "the browser no longer reports its frame tree \xE2\x80\x94 the ref's frame identity cannot be re-proven"));
    }
    co_return std::move(**tree);
  };
  if (ref.oopif_target_id) {
    // With no recorded identity there is nothing to compare, so this is refused before auto-attach
    // is touched.
    if (!ref.identity) {
      co_return std::unexpected(cdp::browser_error(Kind::browser_ref_stale, "the OOPIF ref carries no provable frame identity"));
    }
    auto enabling = enable_oopif_auto_attach(socket, page_session);
    auto attached = co_await std::move(enabling);
    if (!attached) {
      co_return std::unexpected(cdp::browser_error(Kind::browser_route_unavailable,
                                        "Target.setAutoAttach failed during frame revalidation: " +
                                            attached.error().message));
    }
    if (!*attached) {
      co_return std::unexpected(cdp::browser_error(Kind::browser_route_unavailable,
                                        "the browser no longer supports capability-tested OOPIF attachment \xE2\x80\x94 "
                                        "the ref's cross-process frame cannot be re-proven"));
    }
    // Points into the vector held by attached, which stays alive in this coroutine across the
    // awaits below.
    const AttachedFrame* frame = nullptr;
    for (const auto& f : **attached) {
      if (f.target_id == *ref.oopif_target_id) {
        frame = &f;
        break;
      }
    }
    if (!frame) {
      co_return stale(
          "the ref's cross-process frame is no longer attached beneath the bound tab \xE2\x80\x94 re-run "
          "get_browser_state to re-snapshot");
    }
    auto reading = tree_of(frame->session_id);
    auto tree = co_await std::move(reading);
    if (!tree) co_return std::unexpected(tree.error());
    // Returns the session from the attachment just made, since re-attaching can give the frame a
    // new session id.
    if (frame_tree_contains(*tree, *ref.identity)) co_return frame->session_id;
    co_return stale(
        "the ref's cross-process frame navigated since the snapshot \xE2\x80\x94 re-run get_browser_state to "
        "re-snapshot");
  }
  if (ref.identity) {
    auto reading = tree_of(page_session);
    auto tree = co_await std::move(reading);
    if (!tree) co_return std::unexpected(tree.error());
    if (frame_tree_contains(*tree, *ref.identity)) co_return page_session;
    co_return stale(
        "the ref's frame navigated or was removed since the snapshot \xE2\x80\x94 re-run get_browser_state to "
        "re-snapshot");
  }
  // A ref with neither a cross-process target nor an identity gets the page session without a
  // question to the browser.
  co_return page_session;
}

}  // namespace quv::browser
