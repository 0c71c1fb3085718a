#pragma once

// The daemon's hold on its runtime: the tool inventory listed once through
// a direct driver handle over it, each call through the engine's entry and
// turned into a tool result or an error text, the capture scope and the end
// of each labelled session read from the results, and one start_session or
// end_session through it at a time. A label ended stays ended until a
// start_session revives it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/result.hpp"
#include "driver/mcp/engine_host.hpp"
#include "driver/runtime/direct_runtime.hpp"
#include "driver/sdk/driver.hpp"

namespace quv::sdk {

enum class CaptureScope : std::uint8_t { automatic, window, desktop };

// Also the MCP tool host of the in-process front ends: listed from the
// inventory, checked against the driver's own process and the policies, run
// through the engine's entry.
class SdkAdapter final : public mcp::McpToolHost {
 public:
  ~SdkAdapter() override;
  SdkAdapter(const SdkAdapter&) = delete;
  SdkAdapter& operator=(const SdkAdapter&) = delete;

  // "__quv_runtime_<id>:", the prefix of the runtime's sessions and transports.
  [[nodiscard]] const std::string& runtime_scope() const { return runtime_scope_; }
  [[nodiscard]] const std::string& runtime_id() const { return runtime_id_; }
  [[nodiscard]] const boost::json::value& tool_inventory() const { return tool_inventory_; }
  [[nodiscard]] boost::json::value copy_tool_inventory() const { return tool_inventory_; }
  [[nodiscard]] runtime::DirectRuntime& runtime() const { return *runtime_; }
  // The direct handle calls and listings go through.
  [[nodiscard]] const QuvDriver& driver() const { return driver_; }

  // The runtime knows the tool ("type_text_chars" always, "run_actions" as
  // "run_steps"), while it runs or waits on its permission gate.
  [[nodiscard]] bool tool_is_registered(std::string_view name) const;
  // The tool-invoker's question: "run_actions" (byte for byte) whatever the
  // runtime's state, else a registered tool.
  [[nodiscard]] bool has_tool(std::string_view name) override;
  boost::json::value list_tools() override { return tool_inventory_; }
  // The inventory is fixed for the adapter's life: written once.
  mcp::WrittenResult written_tools_listing() override { return written_inventory_; }
  bool advertises_tool(std::string_view name) override { return engine_tools_->advertises_tool(name); }
  std::optional<std::string> check_permission(std::string_view name, const boost::json::object& arguments) override {
    return engine_tools_->check_permission(name, arguments);
  }
  boost::asio::awaitable<mcp::ToolAnswer> invoke_tool(std::string name, boost::json::value arguments,
                                                     engine::CallOptions options) override;
  // The refusal in tool result form while the permission gate is pending.
  [[nodiscard]] std::optional<boost::json::value> permissions_pending_gate() const;

  // The engine's result (a refusal included), for the caller's edge to
  // write, or an error when the runtime could not run it: the engine's own
  // entry, with the session, transport and download approval of `options`.
  boost::asio::awaitable<velmoran::Result<engine::ToolResult>> call_adapter_tool(std::string name,
                                                                                  boost::json::value arguments,
                                                                                  engine::CallOptions options);
  // end_session for the label; an error result becomes an error.
  boost::asio::awaitable<velmoran::Result<void>> end_named_session(std::string label);
  // Ends the sessions the transport of this id owns; how many.
  std::size_t release_scoped_sessions(std::string_view id) const;
  // The label is ended in the adapter's view.
  [[nodiscard]] bool label_ended(std::string_view label) const;
  [[nodiscard]] std::optional<CaptureScope> capture_scope(std::string_view label) const;
  // Closes the runtime: running calls finish, later ones are refused.
  boost::asio::awaitable<void> shutdown_adapter();

 private:
  friend boost::asio::awaitable<velmoran::Result<std::shared_ptr<SdkAdapter>>> create_sdk_adapter(
      std::shared_ptr<runtime::DirectRuntime> runtime, boost::asio::any_io_executor executor);
  struct Tables {
    std::mutex mutex;
    std::map<std::string, CaptureScope, std::less<>> capture_scopes;
    std::map<std::string, std::uint64_t, std::less<>> ended_sessions;
    std::uint64_t last_end_ticket = 0;
    std::uint64_t next_ticket();
  };
  struct EndMark {
    std::string label;
    std::uint64_t ticket = 0;
    std::optional<std::uint64_t> before;
  };
  SdkAdapter(boost::asio::any_io_executor executor, QuvDriver driver)
      : driver_(std::move(driver)), lifecycle_lock_(std::move(executor)) {}
  void undo_end_mark(const EndMark& mark);

  std::string runtime_scope_;
  std::string runtime_id_;
  boost::json::value tool_inventory_;
  mcp::WrittenResult written_inventory_;
  std::shared_ptr<runtime::DirectRuntime> runtime_;
  std::optional<mcp::EngineToolHost> engine_tools_;
  QuvDriver driver_;
  std::shared_ptr<Tables> tables_ = std::make_shared<Tables>();
  std::uint64_t end_hook_ = 0;
  std::uint64_t start_hook_ = 0;
  velmoran::async::Mutex lifecycle_lock_;
};

// Lists the inventory through a direct handle over the runtime and registers
// the adapter's session hooks: "load SDK tool inventory: ...", "parse SDK
// tool inventory: ..." or "SDK tool inventory omitted tools array" when the
// listing will not do.
boost::asio::awaitable<velmoran::Result<std::shared_ptr<SdkAdapter>>> create_sdk_adapter(
    std::shared_ptr<runtime::DirectRuntime> runtime, boost::asio::any_io_executor executor);

// The call's session label: "session" when a non-empty string other than
// "default", else the session the call runs in under the same rule.
std::optional<std::string> adapter_session_label(const boost::json::value& arguments,
                                                 const engine::CallOptions& options);

// What of a front end's options the engine takes from the adapter: the
// session, the connection and the download approval (an empty name as
// none), and who produced the input as the trusted host's "_input_origin"
// says ("agent" or "human"; the engine strips the member itself).
engine::CallOptions adapter_call_options(const boost::json::value& arguments, engine::CallOptions given);

// "auto", "window", "desktop", or a one-key object naming one with null.
std::optional<CaptureScope> read_capture_scope(const boost::json::value& v);

}  // namespace quv::sdk
