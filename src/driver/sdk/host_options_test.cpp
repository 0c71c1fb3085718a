// A host's explicit options: resolved against themselves before anything
// is built, then the process's one runtime under the ceiling they give.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <boost/json/parse.hpp>

#include "base/test_support.hpp"
#include "driver/history/history_test_support.hpp"
#include "driver/sdk/host_options.hpp"

extern "C" {
struct quv_c_authorizer {
  int decision;
  int asked;
  char request[4096];
};
void quv_c_authorize(void* user_data, const uint8_t* request, size_t request_len, QuvAuthorizationReply* reply);
int32_t quv_c_start_call(const QuvDriverHandle* handle, const char* name, const char* arguments,
                         QuvAbiCompletion completion, void* user_data, QuvAbiOperation** out_operation);
}

namespace quv::sdk {
namespace {

using boost::json::value;

using M = policy::PermissionMode;

AbiDriverOptions with_authorization(std::vector<M> modes, std::uint64_t ttl, std::uint64_t idle, bool acknowledged = false) {
  AbiRuntimeAuthorizationOptions a;
  a.allowed_modes = std::move(modes);
  a.compatibility_mode = M::standard;
  a.unrestricted_acknowledged = acknowledged;
  a.max_session_ttl_seconds = ttl;
  a.max_idle_ttl_seconds = idle;
  return {true, std::move(a)};
}

runtime::DirectRuntimeOptions headless() {
  runtime::DirectRuntimeOptions host;
  host.not_interactive_reason = [] { return std::optional<std::string>(); };
  return host;
}

TEST(HostOptions, RefusedOptionsBuildNothing) {
  const struct {
    AbiDriverOptions options;
    std::string refusal;
  } cases[] = {
      {with_authorization({}, 3600, 600), "runtime authorization ceiling must allow at least one mode"},
      {with_authorization({M::standard}, 3600, 0),
       "runtime authorization ceiling TTLs must be non-zero and idle TTL cannot exceed session TTL"},
      {with_authorization({M::standard}, 3600, 3601),
       "runtime authorization ceiling TTLs must be non-zero and idle TTL cannot exceed session TTL"},
      {with_authorization({M::standard, M::unrestricted}, 3600, 600),
       "unrestricted runtime ceiling requires trusted launch-time acknowledgement"},
  };
  for (const auto& c : cases) {
    auto made = configure_host_options(c.options, headless());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, c.refusal);
  }
  // None of them took the process's one runtime.
  auto made = configure_host_options(with_authorization({M::standard, M::bounded, M::standard}, 3600, 3600), headless());
  ASSERT_TRUE(made) << made.error().message;
  const auto& ceiling = *(*made)->engine()->ceiling();
  EXPECT_EQ(ceiling.allowed_modes, (std::set<M>{M::standard, M::bounded}));
  EXPECT_EQ(ceiling.max_session_ttl, (policy::Lifetime{3600, 0}));
  EXPECT_EQ(ceiling.max_idle_ttl, (policy::Lifetime{3600, 0}));
  EXPECT_TRUE(ceiling.session_mode_delegation_enabled);
  EXPECT_EQ(configure_host_options(with_authorization({M::standard}, 60, 60), headless()).error().message,
            "runtime_already_exists: one direct Quv Driver runtime is already active in this process");
}

TEST(HostOptions, TheRuntimeRunsInTheModeTheHostClaims) {
  ASSERT_EQ(std::getenv("QUV_DRIVER_PERMISSION_MODE"), nullptr);
  auto options = with_authorization({M::unrestricted}, 3600, 600, true);
  options.authorization->compatibility_mode = M::unrestricted;
  auto made = configure_host_options(options, headless());
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ((*made)->engine()->authorization().mode, M::unrestricted);
  auto fresh = (*made)->engine()->fresh_authorization();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->mode, M::unrestricted);
}

TEST(HostOptions, WithoutAuthorizationTheEnvironmentApplies) {
  auto resolved = resolve_host_options(AbiDriverOptions{true, std::nullopt});
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->ceiling);
  EXPECT_FALSE(resolved->compatibility_mode);
  EXPECT_TRUE(resolved->claude_code_compatibility);
  auto explicit_one = resolve_host_options(with_authorization({M::standard}, 60, 30));
  ASSERT_TRUE(explicit_one);
  EXPECT_EQ(explicit_one->compatibility_mode, M::standard);
}

// The result text of one call through the C entry.
struct Completion {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::string> result;

  static void record(void* user_data, std::int32_t status, QuvOwnedBuffer* result, QuvOwnedBuffer* error) {
    auto* self = static_cast<Completion*>(user_data);
    std::string text(status == 0 ? buffer_text(*result) : "status " + std::to_string(status) + ": " +
                                                               std::string(buffer_text(*error)));
    quv_driver_buffer_release(result);
    quv_driver_buffer_release(error);
    std::lock_guard lock(self->mutex);
    self->result = std::move(text);
    self->arrived.notify_all();
  }
  std::string await() {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(30), [&] { return result.has_value(); });
    return result.value_or("no completion");
  }
};

// A standard-mode runtime with a history store (so `history_query` needs a
// person's consent) whose consents a C authorization host decides.
velmoran::Result<std::shared_ptr<runtime::DirectRuntime>> history_runtime(const velmoran::test_support::TempDir& dir,
                                                                          quv_c_authorizer& authorizer) {
  auto host = headless();
  host.history = history::HistoryStore::open(history::testing::store_options(
      dir.path() / "computer-history", std::make_shared<history::testing::MemorySecrets>(),
      std::make_shared<velmoran::test_support::ManualClock>()));
  return configure_host_options(with_authorization({M::standard}, 3600, 600), std::move(host),
                                c_authorization_host(&quv_c_authorize, &authorizer));
}

TEST(HostOptions, AnAuthorizationHostDecidesWhatAPersonMustAllow) {
  velmoran::test_support::TempDir dir{"quv-host-authorization-XXXXXX"};
  quv_c_authorizer authorizer{};
  auto made = history_runtime(dir, authorizer);
  ASSERT_TRUE(made) << made.error().message;
  auto handle = make_driver_handle((*made)->engine());
  const struct {
    int decision;
    std::string refusal;
    std::string text;
  } cases[] = {
      {2, "authorization_host_failed",
       "confirmation provider failed: authorization host failed: the person closed the prompt"},
      {1, "authorization_declined", "confirmation was declined"},
      {0, "", ""},
  };
  for (const auto& c : cases) {
    authorizer.decision = c.decision;
    Completion completion;
    QuvAbiOperation* operation = nullptr;
    ASSERT_EQ(quv_c_start_call(handle.get(), "history_query", "{}", &Completion::record, &completion, &operation), 0);
    const std::string text = completion.await();
    quv_driver_operation_release(operation);
    const value result = boost::json::parse(text);
    const value* refusal = result.as_object().if_contains("structuredContent")
                               ? result.at("structuredContent").as_object().if_contains("refusal")
                               : nullptr;
    EXPECT_EQ(refusal ? std::string(refusal->at("code").as_string()) : "", c.refusal) << text;
    if (refusal) {
      EXPECT_EQ(std::string(refusal->at("message").as_string()), c.text) << text;
    }
  }
  EXPECT_EQ(authorizer.asked, 3);
  // What the host was asked last, as it read it.
  const value asked = boost::json::parse(authorizer.request);
  EXPECT_EQ(asked.at("schema"), "quv-driver-authorization-request-v1");
  EXPECT_EQ(asked.at("operation"), "computer_history");
  EXPECT_EQ(asked.at("permission_mode"), "standard");
  EXPECT_EQ(asked.at("request_sha256").as_string().size(), 64u);
  EXPECT_TRUE(asked.at("resource_json").is_string());
  EXPECT_TRUE(boost::json::parse(asked.at("resource_json").as_string()).is_object());
}

// A trusted host's session: what a person allowed in it lasts until the
// session ends, and a later session under the same names starts afresh.
TEST(HostOptions, ATrustedSessionsGrantsEndWithIt) {
  velmoran::test_support::TempDir dir{"quv-host-session-grants-XXXXXX"};
  quv_c_authorizer authorizer{};
  auto made = history_runtime(dir, authorizer);
  ASSERT_TRUE(made) << made.error().message;
  const auto runtime = (*made)->engine();
  auto handle = make_driver_handle(runtime);
  const std::string options =
      R"({"public_session":"lab","mode":"standard","ttl_seconds":600,"idle_ttl_seconds":60,"transport_session":"host-lab"})";
  const auto open = [&] {
    QuvTrustedSession* session = nullptr;
    QuvOwnedBuffer error{nullptr, 0, 0};
    const auto status = quv_trusted_session_abi_open(
        handle.get(), reinterpret_cast<const std::uint8_t*>(options.data()), options.size(), &session, &error);
    EXPECT_EQ(status, 0) << buffer_text(error);
    quv_driver_buffer_release(&error);
    return session;
  };
  // The call's refusal code, "" when it ran, the whole result when it failed otherwise.
  const auto call = [](QuvTrustedSession* session, std::string_view name) {
    Completion completion;
    QuvAbiOperation* operation = nullptr;
    const std::string_view arguments = "{}";
    const auto status = quv_session_abi_call(
        session, reinterpret_cast<const std::uint8_t*>(name.data()), name.size(),
        reinterpret_cast<const std::uint8_t*>(arguments.data()), arguments.size(), &Completion::record, &completion,
        &operation, nullptr);
    EXPECT_EQ(status, 0);
    const std::string text = completion.await();
    quv_driver_operation_release(operation);
    const value result = boost::json::parse(text);
    const auto& o = result.as_object();
    const auto* structured = o.if_contains("structuredContent");
    const auto* refusal = structured && structured->is_object() ? structured->as_object().if_contains("refusal") : nullptr;
    if (refusal) return std::string(refusal->at("code").as_string());
    const auto* failed = o.if_contains("isError");
    return failed && failed->as_bool() ? "failed: " + text : std::string();
  };

  QuvTrustedSession* first = open();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(call(first, "history_query"), "");
  EXPECT_EQ(call(first, "history_query"), "");
  EXPECT_EQ(authorizer.asked, 1) << "the second call runs on the grant of the first";
  // The scope the person was shown belongs to this runtime.
  const value resource = boost::json::parse(boost::json::parse(authorizer.request).at("resource_json").as_string());
  EXPECT_EQ(resource.at("daemon_generation"), value(runtime->runtime_id())) << resource;
  EXPECT_EQ(resource.at("public_session"), "lab") << resource;
  EXPECT_EQ(call(first, "end_session"), "");
  quv_trusted_session_release(first);

  // Nothing of the ended session is left to run on: the name started
  // again is asked about again, and this time the host declines.
  authorizer.decision = 1;
  QuvTrustedSession* second = open();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(call(second, "start_session"), "");
  EXPECT_EQ(call(second, "history_query"), "authorization_declined");
  EXPECT_EQ(authorizer.asked, 2);
  quv_trusted_session_release(second);
}

}  // namespace
}  // namespace quv::sdk
