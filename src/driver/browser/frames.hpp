#pragma once

// A ref's frame proven again before an action uses it: the same document
// (frame id and loader id), and for an out-of-process frame still attached
// beneath the bound tab. Also the frame-tree read and the out-of-process
// frame auto-attach that the page readers share.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/browser/engine.hpp"
#include "driver/browser/page_model.hpp"

namespace quv::browser {

struct FrameTree {
  std::string main_frame_id;
  std::map<std::string, std::string> frames;  // frame id -> loader id
};

// What a snapshot kept of the frame a ref lies in.
struct RefFrame {
  std::optional<std::string> oopif_target_id;  // none: in the page's own process
  std::optional<FrameIdentity> identity;
};

struct AttachedFrame {
  std::string session_id;
  std::string target_id;
};

// The error text holds the JSON-RPC code of an unknown method.
bool is_method_not_found(const std::string& error);
bool frame_tree_contains(const FrameTree& tree, const FrameIdentity& identity);
// One node into `frames`; its frame id, none when the node is malformed.
std::optional<std::string> parse_frame_node(const boost::json::value& node, std::map<std::string, std::string>& frames);

// None: the browser does not know the command.
boost::asio::awaitable<velmoran::Result<std::optional<FrameTree>>> read_frame_tree(cdp::CdpSocketRef socket,
                                                                                  std::string session_id);
boost::asio::awaitable<velmoran::Result<std::optional<std::vector<AttachedFrame>>>> enable_oopif_auto_attach(
    cdp::CdpSocketRef socket, std::string session_id);

// The session the action must address the ref's node on.
boost::asio::awaitable<BrowserResult<std::string>> revalidate_ref_frame(BrowserEngine& engine, std::string session,
                                                                        std::string target_id, std::string tab_id,
                                                                        cdp::CdpSocketRef socket,
                                                                        std::string page_session, RefFrame ref);

}  // namespace quv::browser
