#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>


#include <fmt/format.h>

#include <csignal>
#include <limits>

#include "base/async.hpp"
#include "base/proc.hpp"
#include "driver/apps/launcher.hpp"
#include "driver/apps/tools.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/engine/process_fingerprint.hpp"
#include "driver/engine/results.hpp"

namespace quv::apps {

namespace {

namespace asio = boost::asio;
namespace async = velmoran::async;
using boost::json::object;
using boost::json::value;
using engine::ToolError;
using engine::ToolOutcome;
using engine::ToolResult;

constexpr std::string_view kDescription =
    "Force-terminate a process by pid. Use it when the standard close path (closing the window through a `click` on "
    "its close button, or the window manager's close) fails to make the process exit; it is the same as sending the "
    "pid SIGKILL. Unsaved state is lost. The signal goes to exactly the process instance that was named: a pid "
    "reused by another process is never signalled. Prefer the click-the-X path first; only escalate to `kill_app` "
    "when polite close didn't terminate.";

// The input's table, for its schema; the body and the attestation read the
// pid with their own texts.
struct KillAppInput {
  std::int64_t pid = 0;
  static constexpr std::string_view json_name = "KillAppInput";
  static constexpr auto json_rules = contract::kClosedRules;
  static constexpr auto json_fields = std::tuple{contract::required("pid", &KillAppInput::pid)
                                                     .with_schema(&contract::integer_schema)
                                                     .describe("PID of the process to terminate.")};
};

// A JSON integer above 0, with its value; none otherwise.
std::optional<std::uint64_t> positive(const value* v) {
  if (v && v->is_uint64() && v->get_uint64() > 0) return v->get_uint64();
  if (v && v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

ToolOutcome<value> attested_value(std::uint64_t pid) {
  if (pid > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ToolError{fmt::format("pid {} is outside the process-id range", pid), std::nullopt});
  }
  auto fingerprint = engine::read_process_fingerprint(static_cast<std::int64_t>(pid));
  // The words of the browser platform's fingerprint, which callers know.
  if (!fingerprint) {
    return std::unexpected(ToolError{fmt::format("browser process {} is no longer available", pid), std::nullopt});
  }
  return value(object{{"kind", "process_instance"}, {"fingerprint", engine::serialize_process_fingerprint(*fingerprint)}});
}

// The process is still running: its pidfd is not readable yet.
bool alive(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

struct Termination {
  std::optional<std::string> error;
  bool stale = false;
};

// Holds the process by a pidfd from the check to the signal, so the
// identity compared is the identity signalled.
Termination terminate(std::uint32_t pid, const value* expected) {
  velmoran::proc::Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!handle) {
    return {fmt::format("pidfd_open(pid={}) failed: {}. The process may not exist, or the daemon lacks the right to "
                        "terminate it. Try listing processes first to confirm the pid is correct.",
                        pid, errno_text(errno))};
  }
  if (expected) {
    auto now = attested_value(pid);
    const value* fingerprint = now && now->is_object() ? now->get_object().if_contains("fingerprint") : nullptr;
    if (!alive(handle.get()) || !fingerprint || !engine::json_identical(*fingerprint, *expected)) {
      return {"the process identity changed at the termination boundary", true};
    }
  }
  if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) != 0) {
    return {fmt::format("kill(pid={}, SIGKILL) failed: {}.", pid, errno_text(errno))};
  }
  pollfd ended{handle.get(), POLLIN, 0};
  ::poll(&ended, 1, 2000);
  return {};
}

class KillAppTool final : public engine::DriverTool {
 public:
  explicit KillAppTool(AppToolParts parts) : parts_(std::move(parts)) {}

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor kDescriptor{
        "kill_app", std::string(kDescription), contract::input_schema_for<KillAppInput>(false),
        contract::ToolAnnotations{.read_only = false, .destructive = true, .idempotent = true, .open_world = false}};
    return kDescriptor;
  }

  asio::awaitable<ToolOutcome<std::optional<value>>> attest_resource(std::string_view protected_class,
                                                                     const engine::HookRequest& request) const override {
    if (protected_class != "process_control") co_return std::nullopt;
    const value& arguments = request.arguments;
    const auto pid = positive(arguments.is_object() ? arguments.get_object().if_contains("pid") : nullptr);
    if (!pid) co_return std::unexpected(ToolError{"kill_app requires a positive integer pid", std::nullopt});
    const std::uint64_t p = *pid;
    auto attested = co_await async::run_blocking(parts_.blocking, [p] { return attested_value(p); });
    if (!attested) co_return std::unexpected(attested.error());
    co_return std::optional<value>(std::move(*attested));
  }

  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    static const object kEmpty;
    const object& o = arguments.is_object() ? arguments.get_object() : kEmpty;
    const value* expected = scope.process_fingerprint;
    if (expected) {
      // Fails early with the attestation's own words; the binding check
      // itself happens again under the pidfd.
      auto attested = co_await attest_resource("process_control", arguments);
      if (!attested) co_return engine::refusal_result("protected_resource_scope_stale", attested.error().message);
    }
    const value* p = o.if_contains("pid");
    const bool integer = p && (p->is_uint64() || (p->is_int64() && p->get_int64() >= 0));
    if (!integer) co_return engine::tool_error_result("kill_app: missing required integer field `pid`");
    const std::uint64_t pid = p->is_uint64() ? p->get_uint64() : static_cast<std::uint64_t>(p->get_int64());
    if (pid == 0 || pid > std::numeric_limits<std::uint32_t>::max()) {
      co_return engine::tool_error_result("kill_app: `pid` must be a positive integer");
    }
    const auto pid32 = static_cast<std::uint32_t>(pid);
    Termination outcome;
    try {
      outcome = co_await async::run_blocking(parts_.blocking, [&] { return terminate(pid32, expected); });
    } catch (const std::exception& e) {
      co_return engine::tool_error_result(std::string("kill_app: blocking-task join error: ") + e.what());
    }
    if (outcome.stale) co_return engine::refusal_result("protected_resource_scope_stale", *outcome.error);
    if (outcome.error) co_return engine::tool_error_result("kill_app: " + *outcome.error);
    co_return engine::text_tool_result(fmt::format("\u2705 Terminated pid {}.", pid32));
  }

 private:
  AppToolParts parts_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_kill_app_tool(AppToolParts parts) {
  return std::make_unique<KillAppTool>(std::move(parts));
}

}  // namespace quv::apps
