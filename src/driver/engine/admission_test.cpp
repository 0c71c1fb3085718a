// Admission in its order, and the classes and risk of a call.

#include "driver/engine/admission.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "driver/authorization/manifest_test_support.hpp"

namespace quv::engine {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

using authorization::TerminateScope;

std::shared_ptr<CapabilityManifest> manifest() {
  auto m = std::make_shared<CapabilityManifest>();
  m->allowed_tools = {"click", "launch_app", "browser_navigate", "browser_prepare", "get_config"};
  m->denied_tools = {"kill_app"};
  m->applications = {{"com.example.editor", std::nullopt, true, TerminateScope::deny},
                     {std::nullopt, "/usr/bin/editor", true, TerminateScope::deny},
                     {std::nullopt, "/usr/bin/viewer", false, TerminateScope::deny},
                     {"/opt/tool/bin/tool", std::nullopt, true, TerminateScope::deny}};
  m->browser_origins = {"https://example.test"};
  m->existing_profile_windows = {{10, 20}};
  authorization::testing::start_lifetime(*m, authorization::testing::fixed_clocks(kNow), 1, 1);
  return m;
}

AuthorizationContext context(PermissionMode mode, std::shared_ptr<const CapabilityManifest> m = nullptr) {
  AuthorizationContext a;
  a.mode = mode;
  a.manifest = std::move(m);
  return a;
}

TEST(Admission, RefusesInItsOrder) {
  using M = PermissionMode;
  const std::string own = std::to_string(::getpid());
  auto lifeless = manifest();
  lifeless->idle_timeout_seconds.reset();
  auto expired = manifest();
  expired->expires_at = kNow - 1;
  AuthorizationContext lapsed = context(M::standard);
  lapsed.monotonic_deadline = lapsed.clocks->monotonic();
  auto compiled = policy::compile_yaml_policy("deny: [click]\nallow: [run_steps]\n");
  ASSERT_TRUE(compiled) << compiled.error().message;
  const policy::PolicySlots none;
  const policy::PolicySlots denying{policy::LoadedPolicy{"", std::make_shared<const policy::YamlPolicy>(*compiled)}, {}};
  struct Case {
    AuthorizationContext authorization;
    const policy::PolicySlots& policies;
    std::string tool, arguments, refusal;  // "" admits
  };
  const Case cases[] = {
      {context(M::unrestricted), denying, "click", "{\"pid\":" + own + "}",
       "Permission denied: Quv Driver refuses operations that target its own authorization process"},
      // Only a number names the process: its text is some other argument's business.
      {context(M::unrestricted), none, "click", "{\"pid\":\"" + own + "\"}", ""},
      {lapsed, denying, "click", "{}", "Permission denied: authorization context expired"},
      {context(M::standard), denying, "run_actions", "{}", ""},
      {context(M::standard), denying, "click", "{}", "Permission denied: managed policy: tool 'click' is explicitly denied"},
      {context(M::bounded), none, "echo", "{}", "Permission denied: tool 'echo' has no reviewed risk classification"},
      {context(M::standard), none, "Click", "{}", "Permission denied: tool 'Click' has no reviewed risk classification"},
      {context(M::bounded), none, "click", "{}", "Policy loading error: bounded mode capability manifest is unavailable"},
      {context(M::bounded, lifeless), none, "click", "{}",
       "Permission denied: bounded mode requires capability manifest expires_after and idle_timeout"},
      {context(M::standard, lifeless), none, "click", "{}", ""},
      {context(M::bounded, expired), none, "click", "{}", "Permission denied: capability manifest expired"},
      {context(M::bounded, manifest()), none, "kill_app", "{}", "Permission denied: capability manifest denies tool 'kill_app'"},
      {context(M::bounded, manifest()), none, "drag", "{}", "Permission denied: tool 'drag' is outside the capability manifest"},
      {context(M::bounded, manifest()), none, "get_config", "{}", ""},
      // The targets a call names must be the manifest's too.
      {context(M::bounded, manifest()), none, "launch_app", R"({"name":"editor"})",
       "Permission denied: launch_app name 'editor' is outside the capability manifest"},
      {context(M::bounded, manifest()), none, "launch_app", R"({"path":"/usr//bin/./editor"})",
       "Permission denied: launch_app path '/usr//bin/./editor' is outside the capability manifest"},
      {context(M::bounded, manifest()), none, "launch_app", R"({"path":"/usr//bin/editor"})", ""},
      {context(M::bounded, manifest()), none, "launch_app", R"({"path":"/usr/bin/viewer"})",
       "Permission denied: launch_app path '/usr/bin/viewer' is outside the capability manifest"},
      {context(M::bounded, manifest()), none, "launch_app", R"({"bundle_id":" com.example.editor "})", ""},
      // Blanks around a path name another file, which is what would run.
      {context(M::bounded, manifest()), none, "launch_app", R"({"path":"/usr/bin/editor "})",
       "Permission denied: launch_app path '/usr/bin/editor ' is outside the capability manifest"},
      {context(M::bounded, manifest()), none, "launch_app", R"({"name":" /usr/bin/editor"})",
       "Permission denied: launch_app name ' /usr/bin/editor' is outside the capability manifest"},
      {context(M::bounded, manifest()), none, "launch_app", R"({"path":"  "})",
       "Permission denied: bounded launch requires path to be a string"},
      {context(M::bounded, manifest()), none, "launch_app", R"({"launch_path":" /usr/bin/editor "})", ""},
      {context(M::bounded, manifest()), none, "launch_app", R"({"bundle_id":"com.example.editor","path":"/bin/sh"})",
       "Permission denied: launch_app path '/bin/sh' is outside the capability manifest"},
      // An identity written as a path is matched by paths alone.
      {context(M::bounded, manifest()), none, "launch_app", R"({"launch_path":"/opt//tool/bin/tool"})", ""},
      {context(M::bounded, manifest()), none, "launch_app", R"({"bundle_id":"/opt/tool/bin/tool"})",
       "Permission denied: launch_app bundle_id '/opt/tool/bin/tool' is outside the capability manifest"},
      {context(M::bounded, manifest()), none, "launch_app", R"({"path":5})",
       "Permission denied: bounded launch requires path to be a string"},
      {context(M::bounded, manifest()), none, "launch_app", R"({"urls":["x"]})",
       "Permission denied: bounded launch requires a bundle_id or an absolute application path"},
      {context(M::bounded, manifest()), none, "browser_navigate", "{}",
       "Permission denied: bounded browser navigation requires url"},
      // Arguments that are no object name no target.
      {context(M::bounded, manifest()), none, "launch_app", R"(["com.example.other"])",
       "Permission denied: bounded launch requires a bundle_id or an absolute application path"},
      {context(M::bounded, manifest()), none, "browser_navigate", R"(["target","tab","https://elsewhere.test/"])",
       "Permission denied: bounded browser navigation requires url"},
      {context(M::bounded, manifest()), none, "browser_navigate", R"({"url":"HTTPS://Example.test/a?b"})", ""},
      {context(M::bounded, manifest()), none, "browser_navigate", R"({"url":"https://example.test.evil/"})",
       "Permission denied: the live browser origin is outside the capability manifest"},
      {context(M::bounded, manifest()), none, "browser_navigate", R"({"url":"file:///etc/passwd"})",
       "Permission denied: browser URL or origin 'file:///etc/passwd' must use http or https"},
      {context(M::bounded, manifest()), none, "browser_prepare", R"({"strategy":{"kind":"isolated"}})", ""},
      {context(M::bounded, manifest()), none, "browser_prepare",
       R"({"strategy":{"kind":"existing_profile"},"pid":10,"window_id":20})", ""},
      {context(M::bounded, manifest()), none, "browser_prepare",
       R"({"strategy":{"kind":"existing_profile"},"pid":10,"window_id":21})",
       "Permission denied: browser pid 10 window 21 is outside the capability manifest"},
      {context(M::bounded, manifest()), none, "browser_prepare", R"({"strategy":{"kind":"existing_profile"}})",
       "Permission denied: bounded existing-profile access requires pid"},
  };
  for (const auto& c : cases) {
    const authorization::ToolClassifier classifier(policy::canonical_tool_name(c.tool));
    auto admitted =
        authorize_tool_call(c.tool, guards_own_process(policy::canonical_tool_name(c.tool)), classifier,
                            boost::json::parse(c.arguments), c.authorization, &c.policies);
    EXPECT_EQ(admitted ? "" : admitted.error().display(), c.refusal) << c.tool << " " << c.arguments;
  }
}

TEST(Classification, ClassesAndRiskFollowTheArguments) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* classes;
    const char* tier;
  } cases[] = {
      {"click", "{}", "desktop_input os_security_prompt", "r1"},
      {"type_text_chars", "{}", "desktop_input os_security_prompt", "r1"},
      {"move_cursor", "{}", "desktop_input", "r1"},
      {"set_window_frame", "{}", "desktop_input", "r1"},
      {"invoke_menu", "{}", "os_security_prompt", "r1"},
      {"list_windows", "{}", "private_observation", "r2"},
      {"verify_state", "[]", "private_observation", "r2"},
      {"get_window_state", R"({"screenshot_out_file":""})", "private_observation", "r2"},
      {"get_window_state", R"({"screenshot_out_file":"/tmp/a.png"})", "private_observation file_transfer_and_output", "r3"},
      {"page", R"({"action":"get_text"})", "private_observation", "r2"},
      {"page", R"({"action":"execute_javascript"})", "browser_unbounded_script", "r3"},
      {"page", R"({"action":"other"})", "", "r3"},
      {"browser_dialog", R"({"action":"accept"})", "browser_consequential_action", "r3"},
      {"browser_prepare", R"({"strategy":{"kind":"existing_profile"},"profile":{"mode":"isolated_new"}})",
       "browser_prepare.existing_profile", "r2"},
      {"browser_prepare", R"({"profile":{"mode":"isolated"}})", "", "r1"},
      {"browser_click", "{}", "browser_bound_input", "r2"},
      {"install_extension", R"({"confirm":"true"})", "", "r0"},
      {"install_ffmpeg", R"({"confirm":true})", "file_transfer_and_output", "r3"},
      {"clipboard_write", R"({"file_path":""})", "clipboard file_transfer_and_output", "r3"},
      {"clipboard_write", R"({"text":"x"})", "clipboard", "r1"},
      {"check_permissions", R"({"prompt":false})", "", "r0"},
      {"check_permissions", R"({"prompt":true})", "os_permission_prompt", "r2"},
      {"history_query", "{}", "computer_history", "r2"},
      {"kill_app", "null", "process_control", "r3"},
      // A tool whose arguments decide nothing settles the same for any of them.
      {"click", R"({"action":"get_text","screenshot_out_file":"/tmp/a.png","prompt":true})",
       "desktop_input os_security_prompt", "r1"},
      {"replay_trajectory", R"({"confirm":true})", "desktop_input file_transfer_and_output", "r3"},
      {"set_config", "{}", "driver_configuration", "r2"},
      {"parse_visual_regions", "{}", "", "r2"},
      {"launch_app", "{}", "", "r1"},
      {"run_actions", "{}", "", "r1"},
      {"nope", "{}", "", "unclassified"},
  };
  for (const auto& c : cases) {
    auto got = classify_call(c.tool, boost::json::parse(c.arguments));
    std::string classes;
    for (auto cls : got.classes) classes += (classes.empty() ? "" : " ") + std::string(cls);
    EXPECT_EQ(classes, c.classes) << c.tool << " " << c.arguments;
    EXPECT_EQ(got.tier(), c.tier) << c.tool << " " << c.arguments;
  }
}

}  // namespace
}  // namespace quv::engine
