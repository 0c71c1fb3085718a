#pragma once

// What every driver tool is to the engine: its result, its descriptor, the
// six operations of a tool object with their defaults (the re-proof of a
// protected resource among them), the decorator that wraps one tool in
// another, and the registry the runtime keeps them in.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/boxed.hpp"
#include "driver/authorization/classification.hpp"
#include "driver/contract/descriptors.hpp"
#include "driver/engine/execution_record.hpp"
#include "driver/engine/tool_traits.hpp"

namespace quv::engine {

struct CallScope;

// One content item of a result: a text, or another kind kept as its JSON
// object (an image, a resource).
struct ContentItem {
  std::optional<std::string> text;
  boost::json::value other;  // when not a text item

  static ContentItem of_text(std::string t) { return {std::move(t), nullptr}; }
  friend bool operator==(const ContentItem&, const ContentItem&) = default;
};

// How an action's input reached its target: the actuator that delivered it,
// the attempts that failed on the way and each hand-over to the next one.
struct DeliveryAttempt {
  std::string message;
  std::string actuator;
  friend bool operator==(const DeliveryAttempt&, const DeliveryAttempt&) = default;
};
struct DeliveryFallback {
  std::string message;
  std::string from;
  std::string to;
  friend bool operator==(const DeliveryFallback&, const DeliveryFallback&) = default;
};
struct DeliveryTrace {
  std::string actuator;
  std::vector<DeliveryAttempt> attempts;
  std::vector<DeliveryFallback> fallbacks;
  friend bool operator==(const DeliveryTrace&, const DeliveryTrace&) = default;
};

// A refusal of the engine's that each front end answers in its own form
// (an MCP result, a daemon failure with an exit code) rather than as the
// result itself: the tool policies', an unknown tool's and that of arguments
// that are no object, with their text. Only a front end's call carries one.
struct FrontEndRefusal {
  enum class Kind : std::uint8_t { policy, unknown_tool, not_an_object };
  Kind kind = Kind::policy;
  std::string text;
  friend bool operator==(const FrontEndRefusal&, const FrontEndRefusal&) = default;
};

// What every tool returns and the pipeline passes on.
struct ToolResult {
  std::vector<ContentItem> content;
  // The seldom-set large members are boxed, so a result stays small enough
  // for the coroutine frames that hold it to be recycled.
  velmoran::Boxed<ExecutionRecord> execution;
  std::optional<boost::json::value> structured;
  std::optional<bool> is_error;  // absent, false or true
  velmoran::Boxed<DeliveryTrace> delivery;  // kept in memory for recordings; never sent
  velmoran::Boxed<FrontEndRefusal> front_end_refusal;  // never sent

  [[nodiscard]] bool error() const { return is_error.value_or(false); }
  // The first text item's text, if there is one.
  [[nodiscard]] const std::string* first_text() const;
  // The refusal code at "/refusal/code" of the structured content.
  [[nodiscard]] std::optional<std::string> refusal_code() const;
};

// Name, description, input document and hints; the output document a
// client is offered comes from the contract by the tool's name.
using ToolDescriptor = contract::DriverToolDescriptor;

// A tool's own failure in a protected-resource operation; its code, when it
// has one, becomes the refusal code.
struct ToolError {
  std::string message;
  std::optional<std::string> code;
  friend bool operator==(const ToolError&, const ToolError&) = default;
};

template <class T>
using ToolOutcome = std::expected<T, ToolError>;

// What a protected-class question is asked about: the arguments the agent
// sent (before the engine's own members) and the session the call runs
// under, in the runtime's namespace, from the call's scope.
struct HookRequest {
  // Implicit from arguments alone: a question that needs no session.
  HookRequest(const boost::json::value& a, std::optional<std::string_view> s = std::nullopt)
      : arguments(a), session(s) {}
  const boost::json::value& arguments;
  std::optional<std::string_view> session;
};

// A tool object: one serves every concurrent call, so its operations take it
// by const reference and must be safe from several threads. State that
// changes lives behind the shared handles it holds.
class DriverTool {
 public:
  virtual ~DriverTool() = default;

  // Valid for the rest of the process.
  [[nodiscard]] virtual const ToolDescriptor& descriptor() const = 0;
  // True when a background delivery to one window may run beside other
  // calls, without the action lease.
  [[nodiscard]] virtual bool concurrent_background(const boost::json::value& arguments) const;
  // True when this call does not exercise the named protected class.
  virtual boost::asio::awaitable<bool> is_exempt(std::string_view protected_class, const HookRequest& request) const;
  // The identity of the exact resource the call would act on, if the tool
  // can name one.
  virtual boost::asio::awaitable<ToolOutcome<std::optional<boost::json::value>>> attest_resource(
      std::string_view protected_class, const HookRequest& request) const;
  // Success only when the identity computed now equals the one consented
  // to. The default re-proves through this tool's own attest_resource.
  virtual boost::asio::awaitable<ToolOutcome<void>> reattest_resource(
      std::string_view protected_class, const HookRequest& request, const boost::json::value& expected) const;
  // The tool's body; the scope carries the call's runtime, options and lease.
  virtual boost::asio::awaitable<ToolResult> invoke(const CallScope& scope,
                                                    boost::json::value arguments) const = 0;
};

// The default re-proof: the identity `attested` produced now against the
// one consented to.
ToolOutcome<void> reprove(ToolOutcome<std::optional<boost::json::value>> attested,
                          const boost::json::value& expected);

// Strict JSON equality: integers by value whichever way they were read (7
// read as signed equals 7 read as unsigned), a floating-point number only
// another one (1 and 1.0 differ), objects by key set whatever their order.
bool json_identical(const boost::json::value& a, const boost::json::value& b);

// A tool that owns another and forwards every operation but `invoke` (and
// `concurrent_background`, which a decorator may answer itself) to it.
class DecoratedTool : public DriverTool {
 public:
  explicit DecoratedTool(std::unique_ptr<DriverTool> inner) : inner_(std::move(inner)) {}
  [[nodiscard]] const ToolDescriptor& descriptor() const override { return inner_->descriptor(); }
  [[nodiscard]] bool concurrent_background(const boost::json::value& arguments) const override {
    return inner_->concurrent_background(arguments);
  }
  boost::asio::awaitable<bool> is_exempt(std::string_view protected_class, const HookRequest& request) const override;
  boost::asio::awaitable<ToolOutcome<std::optional<boost::json::value>>> attest_resource(
      std::string_view protected_class, const HookRequest& request) const override;
  boost::asio::awaitable<ToolOutcome<void>> reattest_resource(std::string_view protected_class,
                                                              const HookRequest& request,
                                                              const boost::json::value& expected) const override;

 protected:
  [[nodiscard]] const DriverTool& inner() const { return *inner_; }

 private:
  std::unique_ptr<DriverTool> inner_;
};

class InputCheck;

// For the engine's tables that every call looks a name up in: by hash, with
// the caller's view of the name.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct RegisteredTool {
  std::unique_ptr<DriverTool> tool;
  ToolTraits traits;
  // What the tool is listed as and its calls are judged against: its own
  // descriptor with the input document patched for the live runtime.
  ToolDescriptor live;
  // `live.input_schema` compiled once, for the check of every call.
  std::shared_ptr<const InputCheck> input_check;
  // The name's part of every call's classification.
  authorization::ToolClassifier classifier;
};

// Tool names in registration order and the objects by name. A later
// registration under a name replaces the object; the name is then listed
// twice, as registrations are appended. Not changed while calls run.
class ToolRegistry {
 public:
  ToolRegistry();
  // Both sides of a move stand as new registries.
  ToolRegistry(ToolRegistry&& other) noexcept;
  ToolRegistry& operator=(ToolRegistry&& other) noexcept;

  void register_tool(std::unique_ptr<DriverTool> tool);
  [[nodiscard]] const DriverTool* lookup(std::string_view name) const;
  [[nodiscard]] const RegisteredTool* find(std::string_view name) const;
  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
  // {"tools":[{"name":...},...]}, in registration order.
  [[nodiscard]] boost::json::value inventory() const;

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, RegisteredTool, NameHash, std::equal_to<>> tools_;
  // Which registry, as it stands: new at every registration, so a thread's
  // last lookup is kept by it.
  std::uint64_t version_;
};

}  // namespace quv::engine
