#pragma once

// The driver program the computer tool starts as a session's MCP server:
// found beside the service or on PATH and proven to run, once for the whole
// service, and the launch record it is started with.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/mcp/config.hpp"
#include "base/json_record.hpp"
#include "base/platform.hpp"
#include "base/result.hpp"

namespace velmoran::agent::computer {

enum class Where : std::uint8_t { private_screen, desktop };
constexpr auto json_enum(Where) { return json::EnumSpec<Where, 2>{{"private", "desktop"}}; }

// "private" or "desktop".
std::string_view kind_name(Where where);
// "private_screen" or "user_desktop".
std::string_view server_name(Where where);

// Where the not-installed text sends the user, unless a setting says otherwise.
inline constexpr std::string_view kDriverQuickstart = "https://velmoran.dev/docs/quv-driver/quickstart";

// The program in `beside` (the service's own folder unless given), else the
// first on PATH.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::optional<std::filesystem::path>& beside = std::nullopt);

// The driver's path once it has answered "--version", remembered for good;
// until then every call looks again, one at a time. The error is the text
// the model reads.
class DriverCheck {
 public:
  // `quickstart` is the address the not-installed text points to.
  DriverCheck(boost::asio::any_io_executor blocking, std::string quickstart,
              std::optional<std::filesystem::path> beside = std::nullopt);
  boost::asio::awaitable<Result<std::filesystem::path>> check();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The path as text with every "$" doubled, so the server start's variable
// expansion gives it back unchanged.
std::string escape_dollars(const std::filesystem::path& path);

// The launch record of the driver as the screen's server. `display` is the
// private screen's Wayland socket, none for the desktop; `user` runs it, in
// `home`, with the screen's own runtime folder beside the display, when the
// screen is not the service's user's.
mcp::Server driver_env(const std::filesystem::path& driver, Where where, const std::filesystem::path& home,
                       const std::optional<std::filesystem::path>& display,
                       const std::optional<platform::UserIds>& user = std::nullopt);

}  // namespace velmoran::agent::computer
