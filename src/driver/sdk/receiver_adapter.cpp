#include <boost/json/array.hpp>

#include <atomic>

#include "base/json_tree.hpp"
#include "driver/engine/services.hpp"
#include "driver/sdk/receiver.hpp"

namespace quv::sdk {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;

value metadata_object(const DriverMetadata& m) {
  object o;
  o["driver_version"] = m.driver_version;
  o["contract_version"] = m.contract_version;
  o["tools_list_schema_version"] = m.tools_list_schema_version;
  o["capability_version"] = m.capability_version;
  o["mcp_protocol_version"] = m.mcp_protocol_version;
  o["pid"] = m.pid;
  o["embedded"] = m.embedded;
  o["host_bundle_id"] = m.host_bundle_id ? value(*m.host_bundle_id) : value(nullptr);
  return o;
}

value filter_remote_tools(value listing) {
  auto* o = listing.if_object();
  auto* tools = o ? o->if_contains("tools") : nullptr;
  auto* array = tools ? tools->if_array() : nullptr;
  if (!array) return listing;
  boost::json::array kept;
  for (auto& tool : *array) {
    const auto* t = tool.if_object();
    const value* name = t ? t->if_contains("name") : nullptr;
    if (name && name->is_string() && is_remote_callable_tool(name->get_string())) kept.push_back(std::move(tool));
  }
  *array = std::move(kept);
  return listing;
}

SdkResult<value> read_driver_json(std::string_view text) {
  auto parsed = velmoran::json::parse_tree(text);
  if (!parsed) return sdk_fail(SdkError::Protocol{parsed.error().message});
  return std::move(*parsed);
}

namespace {

class SdkDriverAdapter final : public DriverAdapter {
 public:
  SdkDriverAdapter(QuvDriver driver, DriverSession session, std::string public_session)
      : driver_(std::move(driver)), session_(std::move(session)) {
    // The key the session's calls run and record under.
    if (auto runtime = driver_.runtime(); runtime && !public_session.empty()) {
      recording_owner_ = runtime->prefix() + public_session;
    }
  }

  asio::awaitable<SdkResult<value>> metadata() override {
    auto read = co_await driver_.metadata();
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return metadata_object(*read);
  }

  asio::awaitable<SdkResult<value>> list() override {
    auto text = co_await driver_.list_driver_tools();
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto parsed = read_driver_json(*text);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    co_return filter_remote_tools(std::move(*parsed));
  }

  // Through the bound session, so the call runs under its authorization.
  asio::awaitable<SdkResult<value>> call(std::string name, value arguments) override {
    std::string text = velmoran::json::write_sorted(arguments);
    co_return co_await session_.call_result(std::move(name), std::move(text));
  }

  void interrupt() override {
    if (!interrupted_.exchange(true)) session_.interrupt();
  }

  void finish_session_recording() override {
    if (finished_.exchange(true) || recording_owner_.empty()) return;
    if (auto runtime = driver_.runtime()) runtime->services().finish_session_recording(recording_owner_);
  }

 private:
  QuvDriver driver_;
  DriverSession session_;
  std::atomic<bool> interrupted_{false};
  std::string recording_owner_;
  std::atomic<bool> finished_{false};
};

}  // namespace

std::shared_ptr<DriverAdapter> make_driver_adapter(QuvDriver driver, DriverSession session,
                                                   std::string public_session) {
  return std::make_shared<SdkDriverAdapter>(std::move(driver), std::move(session), std::move(public_session));
}

}  // namespace quv::sdk
