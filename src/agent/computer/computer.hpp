#pragma once

// The computer tool: opens a thread's private screen (a headless sway of
// its own) or the user's desktop, runs the driver as the session's MCP
// server for it and feeds its pictures into the thread; closing takes it
// all down again. At most one screen of each kind per thread.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/computer/driver.hpp"
#include "agent/computer/feed.hpp"
#include "agent/computer/private_screen.hpp"
#include "agent/mcp/server_set.hpp"
#include "agent/tools/session.hpp"
#include "agent/tools/tool.hpp"
#include "base/async.hpp"

namespace velmoran::agent::computer {

// The caption of a screen's last frame.
inline constexpr std::string_view kScreenClosed = "screen closed";

// What every computer tool of one service shares.
struct ComputerShared {
  mcp::Runtime runtime;
  ScreenSettings screens;
  std::shared_ptr<DriverCheck> driver;
};

struct OpenScreen {
  std::optional<PrivateScreen> private_screen;
  std::shared_ptr<ScreenFeed> feed;
};

// The registry of a thread's open screens, behind its asynchronous lock.
struct Screens {
  explicit Screens(boost::asio::any_io_executor executor) : lock(std::move(executor)) {}
  async::Mutex lock;
  std::map<Where, OpenScreen> open;
};

class ComputerTool final : public tools::Tool {
 public:
  ComputerTool(std::weak_ptr<tools::ToolSession> session, std::shared_ptr<mcp::ServerSet> servers,
               std::shared_ptr<const ComputerShared> shared);

  [[nodiscard]] tools::ToolDefinition definition() const override;
  boost::asio::awaitable<Result<tools::ToolOutput>> call(json::Document args, tools::ToolContext context) override;

  [[nodiscard]] const std::shared_ptr<Screens>& screens() const { return screens_; }

 private:
  boost::asio::awaitable<Result<std::string>> open(tools::ToolSession& session, Where where, std::uint32_t width,
                                                   std::uint32_t height);

  std::weak_ptr<tools::ToolSession> session_;
  std::shared_ptr<mcp::ServerSet> servers_;
  std::shared_ptr<const ComputerShared> shared_;
  std::shared_ptr<LastFrame> last_frame_ = std::make_shared<LastFrame>();
  std::shared_ptr<Screens> screens_;
};

// Takes the screen's server out of the set, ends its feed and its display.
boost::asio::awaitable<void> close_screen(const mcp::Runtime& runtime, Where where, OpenScreen screen,
                                          mcp::ServerSet& servers);
// Closes every open screen of a thread, one after the other.
boost::asio::awaitable<void> close_all_screens(const mcp::Runtime& runtime, std::shared_ptr<Screens> screens,
                                               std::shared_ptr<mcp::ServerSet> servers);

}  // namespace velmoran::agent::computer
