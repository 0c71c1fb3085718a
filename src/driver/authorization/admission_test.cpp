// The admission of one protected class: mode, class and manifest decide,
// and only a grant-in-standard class in standard mode asks the user.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "base/async_test_support.hpp"
#include "driver/authorization/admission.hpp"
#include "driver/authorization/consent_request.hpp"
#include "driver/authorization/manifest_test_support.hpp"

namespace quv::authorization {
namespace {

namespace asio = boost::asio;
using boost::json::parse;
using M = PermissionMode;

constexpr std::int64_t kNow = 1'800'000'000'000;

// Approves; after `turns` turns of the loop, in which other admissions
// may queue at the prompt gate while this prompt is open.
struct Approving final : ConfirmationProvider {
  int turns = 0;
  int asked = 0;
  [[nodiscard]] std::string_view label() const override { return "approving"; }
  asio::awaitable<velmoran::Result<ConfirmationResponse>> confirm(
      const ProtectedConsentRequest& request) override {
    ++asked;
    const auto ex = co_await asio::this_coro::executor;
    for (int turn = 0; turn < turns; ++turn) co_await asio::post(ex, asio::use_awaitable);
    co_return ConfirmationResponse{request.request_sha256, ConfirmationResponse::Decision::approve};
  }
};

std::shared_ptr<const CapabilityManifest> covering() {
  auto m = std::make_shared<CapabilityManifest>();
  m->desktop_display = true;
  m->history_operations = {"query"};
  m->terminate_pids = {10};
  testing::start_lifetime(*m, testing::fixed_clocks(kNow), 3600, 3600);
  return m;
}

struct Outcome {
  std::string text;  // "admitted", "admitted with a grant", or "<code>: <message>"
  int asked = 0;
};

Outcome admit(M mode, std::string_view adapter, std::string_view scope, bool manifest, bool provider,
              bool granted_before = false) {
  auto approving = std::make_shared<Approving>();
  ConsentStore store(std::make_shared<const ConsentContext>(
      make_consent_context(provider ? approving : nullptr, testing::fixed_clocks(kNow))));
  AuthorizationContext a;
  a.runtime_id = "0123456789abcdef0123456789abcdef";
  a.mode = mode;
  if (manifest) a.manifest = covering();
  const boost::json::value resource = parse(scope);
  if (granted_before) {
    const Instant now = store.context().clocks->monotonic();
    insert_protected_grant(store, protected_grant_key(a, "s", adapter, protected_scope_digest(adapter, resource)),
                           {std::string(adapter), "d", GrantEvidence{}, std::nullopt, std::nullopt, now, now,
                            std::chrono::hours(1), std::chrono::hours(1), mode});
  }
  Outcome out;
  velmoran::test_support::run([&](asio::io_context&) -> asio::awaitable<void> {
    AdmissionRequest request{adapter, resource, a, "s", store, "Allow it"};
    auto admitted = co_await admit_protected_operation(std::move(request));
    if (admitted) {
      out.text = *admitted ? "admitted with a grant" : "admitted";
    } else {
      Refusal r = authorization_refusal(std::move(admitted.error()));
      out.text = r.code + ": " + r.message;
    }
  });
  out.asked = approving->asked;
  return out;
}

TEST(Admission, ModeClassAndManifestDecide) {
  const char* display = R"({"kind":"display_input"})";
  const char* history = R"({"kind":"computer_history","operation":"query"})";
  const char* process = R"({"kind":"process_instance","fingerprint":{"pid":10}})";
  struct Case {
    M mode;
    const char* adapter;
    const char* scope;
    bool manifest, provider, granted_before;
    const char* outcome;
    int asked;
  } cases[] = {
      {M::standard, "desktop_input", display, false, true, false, "admitted", 0},
      {M::standard, "private_observation", "{}", false, false, false, "admitted", 0},
      {M::standard, "computer_history", history, false, true, false, "admitted with a grant", 1},
      {M::standard, "computer_history", history, false, false, false,
       "authorization_required: no request-bound confirmation provider is available", 0},
      {M::standard, "computer_history", history, false, false, true, "admitted with a grant", 0},
      {M::standard, "process_control", process, false, true, false,
       "authorization_host_failed: confirmation provider failed: adapter 'process_control' is denied in standard mode",
       0},
      {M::standard, "process_control", R"({"kind":"process_instance","fingerprint":{"pid":10},"driver_owned":true})",
       false, true, false, "admitted", 0},
      {M::standard, "os_security_prompt", "{}", false, true, false,
       "authorization_host_failed: confirmation provider failed: adapter 'os_security_prompt' is denied in standard "
       "mode",
       0},
      {M::bounded, "clipboard", "{}", false, true, false,
       "bounded_resource_outside_manifest: protected resource is outside the capability manifest: bounded mode has "
       "no approved capability manifest",
       0},
      {M::bounded, "desktop_input", display, true, true, false, "admitted", 0},
      {M::bounded, "computer_history", history, true, true, false, "admitted", 0},
      {M::bounded, "process_control", process, true, true, false, "admitted", 0},
      {M::bounded, "computer_history", R"({"kind":"computer_history","operation":"status"})", true, true, false,
       "bounded_resource_outside_manifest: protected resource is outside the capability manifest: computer history "
       "operation 'status' is outside the capability manifest",
       0},
      {M::bounded, "browser_unbounded_script", "{}", false, true, false,
       "authorization_host_failed: confirmation provider failed: adapter 'browser_unbounded_script' is denied in "
       "bounded mode",
       0},
      {M::unrestricted, "process_control", R"({"kind":"process_instance","fingerprint":{"pid":11}})", true, true,
       false,
       "bounded_resource_outside_manifest: protected resource is outside the capability manifest: process pid 11 is "
       "outside the capability manifest",
       0},
      {M::unrestricted, "os_security_prompt", "{}", false, true, false, "admitted", 0},
      {M::unrestricted, "devices", "{}", false, true, false,
       "authorization_host_failed: confirmation provider failed: adapter 'devices' is denied in unrestricted mode", 0},
      {M::standard, "nope", "{}", false, true, false,
       "authorization_host_failed: confirmation provider failed: protected resource adapter 'nope' is not registered",
       0},
  };
  for (const auto& c : cases) {
    const Outcome got = admit(c.mode, c.adapter, c.scope, c.manifest, c.provider, c.granted_before);
    EXPECT_EQ(got.text, c.outcome) << c.adapter << " in " << permission_mode_name(c.mode);
    EXPECT_EQ(got.asked, c.asked) << c.adapter << " in " << permission_mode_name(c.mode);
  }
}

TEST(Admission, CallsWaitingAtThePromptGateTakeTheGrantItsApprovalMade) {
  using namespace asio::experimental::awaitable_operators;
  auto slow = std::make_shared<Approving>();
  slow->turns = 8;
  ConsentStore store(std::make_shared<const ConsentContext>(make_consent_context(slow, testing::fixed_clocks(kNow))));
  AuthorizationContext a;
  a.runtime_id = "0123456789abcdef0123456789abcdef";
  a.mode = M::standard;
  const boost::json::value history = parse(R"({"kind":"computer_history","operation":"query"})");
  const boost::json::value other = parse(R"({"kind":"computer_history","operation":"status"})");
  std::vector<std::string> outcomes;
  const auto one = [&](const boost::json::value& scope) -> asio::awaitable<void> {
    AdmissionRequest request{"computer_history", scope, a, "s", store, "Allow it"};
    auto admitted = co_await admit_protected_operation(std::move(request));
    outcomes.push_back(!admitted ? authorization_refusal(std::move(admitted.error())).code
                                 : *admitted ? "grant" : "admitted");
  };
  velmoran::test_support::run([&](asio::io_context&) -> asio::awaitable<void> {
    co_await (one(history) && one(history) && one(other));
  });
  // The second call for the same scope is not asked again; another scope is.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"grant", "grant", "grant"}));
  EXPECT_EQ(slow->asked, 2);
}

// An answer that is late, or that approves another digest, refuses the call
// and records no grant: the next call for the scope is asked again.
TEST(Admission, ALateOrMismatchedApprovalLeavesNoGrant) {
  struct Answering final : ConfirmationProvider {
    bool late = false;
    int asked = 0;
    [[nodiscard]] std::string_view label() const override { return "answering"; }
    asio::awaitable<velmoran::Result<ConfirmationResponse>> confirm(const ProtectedConsentRequest& request) override {
      ++asked;
      std::string digest = request.request_sha256;
      const auto ex = co_await asio::this_coro::executor;
      for (int turn = 0; late && turn < 8; ++turn) co_await asio::post(ex, asio::use_awaitable);
      if (!late) digest.back() = digest.back() == '0' ? '1' : '0';
      co_return ConfirmationResponse{std::move(digest), ConfirmationResponse::Decision::approve};
    }
  };
  struct Case {
    bool late;
    std::string outcome;
  } cases[] = {
      {true, "authorization_host_failed: confirmation provider failed: request timed out"},
      {false, "authorization_scope_mismatch: confirmation response did not match the exact request digest"},
  };
  for (const auto& c : cases) {
    auto provider = std::make_shared<Answering>();
    provider->late = c.late;
    // Waits end at once: the answer, some turns later, comes after its deadline.
    auto timer = c.late ? std::make_shared<velmoran::test_support::ManualClock>(true) : nullptr;
    ConsentStore store(
        std::make_shared<const ConsentContext>(make_consent_context(provider, testing::fixed_clocks(kNow), timer)));
    AuthorizationContext a;
    a.runtime_id = "0123456789abcdef0123456789abcdef";
    a.mode = M::standard;
    const boost::json::value history = parse(R"({"kind":"computer_history","operation":"query"})");
    std::vector<std::string> outcomes;
    velmoran::test_support::run([&](asio::io_context&) -> asio::awaitable<void> {
      for (int call = 0; call < 2; ++call) {
        AdmissionRequest request{"computer_history", history, a, "s", store, "Allow it"};
        auto admitted = co_await admit_protected_operation(std::move(request));
        if (admitted) {
          outcomes.push_back("admitted");
          continue;
        }
        Refusal r = authorization_refusal(std::move(admitted.error()));
        outcomes.push_back(r.code + ": " + r.message);
      }
    });
    EXPECT_EQ(outcomes, (std::vector<std::string>{c.outcome, c.outcome})) << c.outcome;
    EXPECT_EQ(provider->asked, 2) << c.outcome;
  }
}

}  // namespace
}  // namespace quv::authorization
