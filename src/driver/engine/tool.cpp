#include "driver/engine/tool.hpp"

#include <atomic>

#include "base/json_tree.hpp"
#include "driver/engine/input_check.hpp"
#include "driver/policy/permission_policy.hpp"

namespace quv::engine {

using boost::json::value;

const std::string* ToolResult::first_text() const {
  for (const auto& item : content) {
    if (item.text) return &*item.text;
  }
  return nullptr;
}

std::optional<std::string> ToolResult::refusal_code() const {
  if (!structured) return std::nullopt;
  boost::system::error_code ec;
  const auto* code = structured->find_pointer("/refusal/code", ec);
  if (!code || !code->is_string()) return std::nullopt;
  return std::string(code->get_string());
}

bool DriverTool::concurrent_background(const value&) const { return false; }

boost::asio::awaitable<bool> DriverTool::is_exempt(std::string_view, const HookRequest&) const { co_return false; }

boost::asio::awaitable<ToolOutcome<std::optional<value>>> DriverTool::attest_resource(std::string_view,
                                                                                      const HookRequest&) const {
  co_return std::optional<value>{};
}

boost::asio::awaitable<ToolOutcome<void>> DriverTool::reattest_resource(std::string_view protected_class,
                                                                        const HookRequest& request,
                                                                        const value& expected) const {
  // Through this tool's own identity, so a decorator re-proves as the tool
  // it wraps would.
  co_return reprove(co_await attest_resource(protected_class, request), expected);
}

ToolOutcome<void> reprove(ToolOutcome<std::optional<value>> attested, const value& expected) {
  if (!attested) return std::unexpected(std::move(attested.error()));
  if (!*attested) return std::unexpected(ToolError{"the protected resource identity cannot be re-proven", {}});
  if (!json_identical(**attested, expected)) {
    return std::unexpected(ToolError{"the protected resource identity changed before dispatch", {}});
  }
  return {};
}

bool json_identical(const value& a, const value& b) {
  // A non-negative integer may come back from text in either integer kind.
  if (a.is_int64() && b.is_uint64()) return a.get_int64() >= 0 && static_cast<std::uint64_t>(a.get_int64()) == b.get_uint64();
  if (a.is_uint64() && b.is_int64()) return json_identical(b, a);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::null: return true;
    case boost::json::kind::bool_: return a.get_bool() == b.get_bool();
    case boost::json::kind::int64: return a.get_int64() == b.get_int64();
    case boost::json::kind::uint64: return a.get_uint64() == b.get_uint64();
    case boost::json::kind::double_: return a.get_double() == b.get_double();
    case boost::json::kind::string: return a.get_string() == b.get_string();
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_identical(x[i], y[i])) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        const auto* other = y.if_contains(m.key());
        if (!other || !json_identical(m.value(), *other)) return false;
      }
      return true;
    }
  }
  return false;
}

boost::asio::awaitable<bool> DecoratedTool::is_exempt(std::string_view protected_class,
                                                      const HookRequest& request) const {
  co_return co_await inner_->is_exempt(protected_class, request);
}

boost::asio::awaitable<ToolOutcome<std::optional<value>>> DecoratedTool::attest_resource(
    std::string_view protected_class, const HookRequest& request) const {
  co_return co_await inner_->attest_resource(protected_class, request);
}

boost::asio::awaitable<ToolOutcome<void>> DecoratedTool::reattest_resource(std::string_view protected_class,
                                                                           const HookRequest& request,
                                                                           const value& expected) const {
  co_return co_await inner_->reattest_resource(protected_class, request, expected);
}

namespace {

std::uint64_t next_registry_version() {
  static std::atomic<std::uint64_t> versions{0};
  return ++versions;
}

}  // namespace

ToolRegistry::ToolRegistry() : version_(next_registry_version()) {}

ToolRegistry::ToolRegistry(ToolRegistry&& other) noexcept
    : names_(std::move(other.names_)), tools_(std::move(other.tools_)), version_(next_registry_version()) {
  other.version_ = next_registry_version();
}

ToolRegistry& ToolRegistry::operator=(ToolRegistry&& other) noexcept {
  names_ = std::move(other.names_);
  tools_ = std::move(other.tools_);
  version_ = next_registry_version();
  other.version_ = next_registry_version();
  return *this;
}

void ToolRegistry::register_tool(std::unique_ptr<DriverTool> tool) {
  version_ = next_registry_version();
  ToolDescriptor live = tool->descriptor();
  live.input_schema = contract::patch_live_input_schema(live.name, live.input_schema);
  std::string name = live.name;
  names_.push_back(name);
  ToolTraits traits = traits_of(name);
  auto input_check = std::make_shared<const InputCheck>(name, live.input_schema, tool->descriptor().input_schema);
  authorization::ToolClassifier classifier(policy::canonical_tool_name(name));
  tools_.insert_or_assign(std::move(name), RegisteredTool{std::move(tool), traits, std::move(live),
                                                          std::move(input_check), classifier});
}

[[gnu::hot]] const RegisteredTool* ToolRegistry::find(std::string_view name) const {
  // A thread's calls mostly name the tool its last call named: a hash of
  // the name costs more than the rest of the lookup.
  struct Last {
    std::uint64_t version = 0;
    std::string name;
    const RegisteredTool* tool = nullptr;
  };
  thread_local Last last;
  if (last.version == version_ && last.name == name) return last.tool;
  auto it = tools_.find(name);
  const RegisteredTool* found = it == tools_.end() ? nullptr : &it->second;
  last.version = version_;
  last.name = name;
  last.tool = found;
  return found;
}

const DriverTool* ToolRegistry::lookup(std::string_view name) const {
  const auto* entry = find(name);
  return entry ? entry->tool.get() : nullptr;
}

value ToolRegistry::inventory() const {
  boost::json::array tools;
  for (const auto& name : names_) tools.push_back(boost::json::object{{"name", name}});
  return boost::json::object{{"tools", std::move(tools)}};
}

}  // namespace quv::engine
