#include "driver/frontends/adapter_tools.hpp"

#include "driver/mcp/engine_host.hpp"

namespace quv::frontends {

namespace asio = boost::asio;
using boost::json::value;

namespace {

class AdapterTools final : public mcp::McpToolHost {
 public:
  explicit AdapterTools(std::shared_ptr<sdk::SdkAdapter> adapter)
      : adapter_(std::move(adapter)), engine_(adapter_->runtime().engine()) {}
  value list_tools() override { return adapter_->copy_tool_inventory(); }
  bool has_tool(std::string_view name) override { return adapter_->has_tool(name); }
  bool advertises_tool(std::string_view name) override { return engine_.advertises_tool(name); }
  asio::awaitable<velmoran::Result<value>> invoke_tool(std::string name, value arguments,
                                                       engine::CallOptions options) override {
    co_return co_await adapter_->call(std::move(name), std::move(arguments), std::move(options));
  }
  std::optional<std::string> check_permission(std::string_view name, const boost::json::object& arguments) override {
    return engine_.check_permission(name, arguments);
  }

 private:
  std::shared_ptr<sdk::SdkAdapter> adapter_;
  mcp::EngineToolHost engine_;
};

}  // namespace

std::shared_ptr<mcp::McpToolHost> make_adapter_tools(std::shared_ptr<sdk::SdkAdapter> adapter) {
  return std::make_shared<AdapterTools>(std::move(adapter));
}

}  // namespace quv::frontends
