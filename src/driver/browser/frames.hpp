#pragma once

// A ref's frame proven again before an action uses it: the same document
// (frame id and loader id), and for an out-of-process frame still attached
// beneath the bound tab. Also the frame-tree read and the out-of-process
// frame auto-attach that the page readers share.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/browser/cdp/command.hpp"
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
  std::string url;  // as the browser reported it: empty for a frame whose renderer died
};

// How long an out-of-process frame has to answer a read's first command to
// it. One whose script spins answers nothing until it stops, and one whose
// renderer died unseen answers nothing at all: past this, the read goes on
// without it (and tries it again next time).
inline constexpr std::chrono::seconds kFrameAnswerLimit{2};

// The error text holds the JSON-RPC code of an unknown method.
bool is_method_not_found(const std::string& error);
bool frame_tree_contains(const FrameTree& tree, const FrameIdentity& identity);
// One node into `frames`; its frame id, none when the node is malformed.
std::optional<std::string> parse_frame_node(const boost::json::value& node, std::map<std::string, std::string>& frames);

// None: the browser does not know the command.
boost::asio::awaitable<velmoran::Result<std::optional<FrameTree>>> read_frame_tree(
    cdp::CdpSocketRef socket, std::string session_id,
    velmoran::time::Clock::Duration timeout = cdp::kCdpCommandTimeout);
boost::asio::awaitable<velmoran::Result<std::optional<std::vector<AttachedFrame>>>> enable_oopif_auto_attach(
    cdp::CdpSocketRef socket, std::string session_id);

// Why a read leaves the frame out, from the failure of a command sent to it.
UnreadFrame unread_frame(const cdp::CdpSocket& socket, const AttachedFrame& frame, std::string_view failure);
// A read's first command to an out-of-process frame: its frame tree, within
// kFrameAnswerLimit, or why the read leaves the frame out.
boost::asio::awaitable<std::expected<FrameTree, UnreadFrame>> probe_oopif_frame(cdp::CdpSocketRef socket,
                                                                              AttachedFrame frame);

// The session the action must address the ref's node on.
boost::asio::awaitable<BrowserResult<std::string>> revalidate_ref_frame(BrowserEngine& engine, std::string session,
                                                                        std::string target_id, std::string tab_id,
                                                                        cdp::CdpSocketRef socket,
                                                                        std::string page_session, RefFrame ref);

}  // namespace quv::browser
