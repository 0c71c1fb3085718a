// What a manifest in force admits at call time: the scopes protected
// classes attest, the targets a call names, and the tool lists; and the
// application identities the reader validates.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "driver/authorization/manifest_checks.hpp"
#include "driver/authorization/path_tree_test_support.hpp"

namespace quv::authorization {
namespace {

// One hand-built manifest is held against attested scopes, then its tool lists are asked directly,
// and last the reader of tool entries runs on its own. Because the manifest is not read from a
// file, its entries skip the reader's validation and can hold whatever a case needs.
TEST(ManifestChecks, ScopesAreJudgedByWhatTheyAttest) {
  CapabilityManifest m;
  // The list holds the name run_steps only; the lookup of run_actions further down succeeds
  // through it.
  m.allowed_tools = {"click", "run_steps"};
  m.denied_tools = {"kill_app"};
  // The sole entry that names pid 10. The observed window (10, 20) is exactly this pair, while the
  // case with window_id -1 gets the sentence for an id that was not attested.
  m.existing_profile_windows = {{10, 20}};
  // The values are bundle id, executable, launch and terminate. With driver_launched, pid 4242
  // passes when driver_owned is true and is refused when that member is absent, though the
  // executable is the same. The second entry keeps a path in the bundle id: it matches an attested
  // executable, but not an attested bundle_id with the same text.
  m.applications = {{{}, "/opt/app/bin/app", false, TerminateScope::driver_launched},
                    {"/usr/bin/viewer", {}, false, TerminateScope::deny},
                    {"org.example.Viewer", {}, false, TerminateScope::deny}};
  // /out is flat and /deep is a tree. So /out/a.png passes one level down, /out/sub/a.png fails
  // two levels down, and /deep//x/y.png passes because the doubled slash adds no component.
  m.files_write.directory_roots = {{"/out", false}, {"/deep", true}};
  // The value is a double. The case that attests the integer 1 is refused, so the kind of number
  // counts as well as its size.
  m.configuration_changes = {{"a", 1.0}};
  struct Case {
    std::string_view cls, scope, expected;
  };
  // An empty expected string means admitted. Empty content is judged by class: no upload paths is
  // refused, no configuration changes passes. Executables keep their case and their spaces, so
  // /usr//bin/viewer matches, while /usr/bin/Viewer, a name with a trailing space and a '..'
  // detour do not.
  const Case cases[] = {
      {"desktop_input", R"({"kind":3})", "desktop_input did not attest a resource kind"},
      {"desktop_input", R"({"kind":"window_input","pid":10,"window_id":-1})", "window resource did not attest a window_id"},
      {"private_observation", R"({"kind":"window","pid":10,"window_id":20})", ""},
      {"private_observation", R"({"kind":"application","pid":10})", ""},
      {"private_observation", R"({"kind":"session_trajectory_recording"})", ""},
      {"private_observation", R"({"kind":"display"})", "desktop display observation is outside the capability manifest"},
      {"process_control", R"({"kind":"process_instance","driver_owned":true,"fingerprint":{"executable":"/opt/app/bin/app","pid":4242}})", ""},
      {"process_control", R"({"kind":"process_instance","fingerprint":{"executable":"/opt/app/bin/app","pid":4242}})",
       "process pid 4242 is outside the capability manifest"},
      {"file_transfer_and_output", R"({"kind":"screenshot_output","canonical_output_path":"/out/a.png"})", ""},
      {"file_transfer_and_output", R"({"kind":"screenshot_output","canonical_output_path":"/out/sub/a.png"})",
       "the exact path is outside the capability manifest"},
      {"file_transfer_and_output", R"({"kind":"screenshot_output","canonical_output_path":"/deep//x/y.png"})", ""},
      {"file_transfer_and_output", R"({"kind":"browser_upload","canonical_paths":[]})",
       "one or more upload paths are outside the capability manifest"},
      {"driver_configuration", R"({"kind":"driver_configuration","exact_changes":{}})", ""},
      {"driver_configuration", R"({"kind":"driver_configuration","exact_changes":{"a":1}})",
       "driver configuration change 'a' is outside the capability manifest"},
      {"computer_history", R"({"kind":"other"})", "computer_history resource kind 'other' is outside the capability manifest"},
      // A bundle id written as a path names an executable, by its path alone.
      {"desktop_input", R"({"kind":"application_input","pid":7,"fingerprint":{"executable":"/usr//bin/viewer","pid":7}})", ""},
      {"desktop_input", R"({"kind":"application_input","pid":7,"bundle_id":"/usr/bin/viewer"})",
       "desktop application pid 7 is outside the capability manifest"},
      {"desktop_input", R"({"kind":"window_input","pid":7,"window_id":3,"fingerprint":{"executable":"/usr/bin/Viewer","pid":7}})",
       "desktop pid 7 window 3 is outside the capability manifest"},
      {"desktop_input", R"({"kind":"application_input","pid":8,"fingerprint":{"executable":"/usr/bin/../bin/viewer","pid":8}})",
       "desktop application pid 8 is outside the capability manifest"},
      // White space belongs to a file's name: another file, not the granted one.
      {"desktop_input", R"({"kind":"application_input","pid":8,"fingerprint":{"executable":"/usr/bin/viewer ","pid":8}})",
       "desktop application pid 8 is outside the capability manifest"},
      {"desktop_input", R"({"kind":"application_input","pid":9,"bundle_id":"org.example.Viewer"})", ""},
      // An application's windows come with it.
      {"desktop_input", R"({"kind":"window_input","pid":7,"window_id":3,"fingerprint":{"executable":"/usr/bin/viewer","pid":7}})", ""},
      {"desktop_input", R"({"kind":"window_input","pid":9,"window_id":3,"bundle_id":"org.example.Viewer"})", ""},
      {"desktop_input", R"({"kind":"window_input","pid":9,"window_id":3,"bundle_id":"org.example.Other"})",
       "desktop pid 9 window 3 is outside the capability manifest"},
  };
  for (const auto& c : cases) {
    // A pass carries no sentence, so value_or folds it into the table's empty string. The scope
    // text is printed on failure because the cases have no names.
    EXPECT_EQ(scope_within_manifest(m, c.cls, boost::json::parse(c.scope)).value_or(""), c.expected) << c.scope;
  }
  EXPECT_EQ(manifest_tool_decision(m, "run_actions"), ManifestToolDecision::allowed);
  EXPECT_EQ(manifest_tool_decision(m, "kill_app"), ManifestToolDecision::denied);
  // drag stands in neither list, which is a different answer from being denied.
  EXPECT_EQ(manifest_tool_decision(m, "drag"), ManifestToolDecision::outside);
  // Gives "ok" or the refusal, so that one string comparison covers both outcomes.
  auto tool_set = [](std::vector<std::string> entries) -> std::string {
    auto r = read_manifest_tool_set("deny", entries);
    return r ? "ok" : r.error().message;
  };
  // The alias is replaced before repeats are sought, so the two spellings collide and the sentence
  // names type_text.
  EXPECT_EQ(tool_set({"type_text_chars", "type_text"}), "capability manifest deny.tools repeats 'type_text'");
  // Trimming also comes before the repeat check, and the sentence shows the trimmed name.
  EXPECT_EQ(tool_set({"click", " click "}), "capability manifest deny.tools repeats 'click'");
  // An unknown name is quoted as written, which keeps a blank entry visible in the sentence.
  EXPECT_EQ(tool_set({"  "}), "capability manifest deny.tools contains unknown or unreviewed tool '  '");
  EXPECT_EQ(tool_set({" click\t"}), "ok");
}

TEST(ManifestChecks, TargetsACallNames) {
  CapabilityManifest m;
  m.existing_profile_windows = {{10, 20}};
  // The manifest is captured by reference, so the changes made to it between the expectations take
  // effect in later calls.
  auto admitted = [&](std::string_view tool, std::string_view arguments) {
    return check_manifest_target_scope(m, tool, boost::json::parse(arguments)).value_or("");
  };
  // Window 20 is listed, but with pid 10. Matching half of the pair is not enough.
  const char* pair = R"({"strategy":{"kind":"existing_profile"},"pid":11,"window_id":20})";
  EXPECT_EQ(admitted("browser_prepare", pair), "browser pid 11 window 20 is outside the capability manifest");
  m.existing_profile_kind = true;  // a profiles kind "existing_profile" admits any window
  EXPECT_EQ(admitted("browser_prepare", pair), "");
  // Admitting any window does not lift the need to name one.
  EXPECT_EQ(admitted("browser_prepare", R"({"strategy":{"kind":"existing_profile"},"pid":11})"),
            "bounded existing-profile access requires window_id");
  m.browser_origins = {"https://xn--bcher-kva.example"};
  EXPECT_EQ(admitted("browser_navigate", R"({"url":"https://B\u00fccher.example:443/x"})"), "");
  // Without the umlaut this is another host, not a looser spelling of the listed one.
  EXPECT_EQ(admitted("browser_navigate", R"({"url":"https://bucher.example/"})"),
            "the live browser origin is outside the capability manifest");
  EXPECT_EQ(admitted("get_config", "{}"), "");
}

TEST(ManifestChecks, ALiveOriginIsJudgedLikeANavigation) {
  CapabilityManifest m;
  m.browser_origins = {"https://docs.example"};
  // The path and query are left out of the comparison.
  EXPECT_EQ(check_browser_origin_scope(m, "https://docs.example/a?b").value_or(""), "");
  // This URL can be read but is not listed, so it gets the scope sentence; the file URL below gets
  // one about its scheme.
  EXPECT_EQ(check_browser_origin_scope(m, "about:blank").value_or(""),
            "the live browser origin is outside the capability manifest");
  // Only a part of the sentence is pinned. Had the URL passed, the empty string would not contain
  // it and the check would fail.
  EXPECT_NE(check_browser_origin_scope(m, "file:///etc/passwd").value_or("").find("must use http or https"),
            std::string::npos);
  m.browser_origins.insert("about:blank");
  EXPECT_EQ(check_browser_origin_scope(m, "about:blank").value_or(""), "");
}

TEST(ManifestChecks, ApplicationIdentitiesAreValidatedAndResolved) {
  testing::LinkTree t;
  const std::string& root = t.root;
  // Lists the surviving identities in order, each closed by a semicolon, or gives the refusal.
  auto validate = [](std::vector<RawApplicationResource> raw) -> std::string {
    auto r = validate_application_resources(raw);
    if (!r) return r.error().message;
    std::string out;
    for (const auto& app : *r) out += app.bundle_id.value_or(app.executable.value_or("")) + ";";
    return out;
  };
  // What each entry grants besides its identity: every entry its windows,
  // termination only where it says so.
  auto scopes = [](std::vector<RawApplicationResource> raw) {
    std::vector<std::pair<WindowsScope, TerminateScope>> out;
    const auto apps = validate_application_resources(raw);
    // value() throws on a refusal, so a bad fixture fails the test instead of giving an empty
    // list.
    for (const auto& app : apps.value()) out.emplace_back(app.windows, app.terminate);
    return out;
  };
  // An omitted windows scope becomes all, while an omitted terminate scope becomes deny.
  EXPECT_EQ(scopes({{"a", {}, false, {}, {}}, {"b", {}, true, "all", "driver_launched"}, {"c", {}, false, {}, "any"}}),
            (std::vector<std::pair<WindowsScope, TerminateScope>>{{WindowsScope::all, TerminateScope::deny},
                                                                  {WindowsScope::all, TerminateScope::driver_launched},
                                                                  {WindowsScope::all, TerminateScope::any}}));
  EXPECT_EQ(validate({{{}, {}, false, {}, {}}}),
            "each application resource must declare exactly one of bundle_id or executable");
  const std::string one = root + "/real/file.txt", same = root + "/linked/file.txt";
  // A blank bundle id counts as absent, so exactly one identity is left.
  EXPECT_EQ(validate({{"  ", one, false, {}, {}}}), root + "/real/file.txt;");
  EXPECT_EQ(validate({{{}, root + "/linked/bin/app", false, {}, {}}}), root + "/real/bin/app;");
  EXPECT_EQ(validate({{{}, root + "/dangling/app", false, {}, {}}}), "path contains a broken symbolic link");
  EXPECT_EQ(validate({{{}, one + "/app", false, {}, {}}}), "an ancestor of the path is not a directory");
  // Both spellings resolve to one file. The entries differ in launch and terminate, yet the
  // identity alone decides that they repeat.
  EXPECT_EQ(validate({{{}, one, false, {}, {}}, {{}, same, true, {}, "any"}}), "application resources repeat an identity");
  EXPECT_EQ(validate({{"org.example", one, false, {}, {}}}),
            "each application resource must declare exactly one of bundle_id or executable");
  EXPECT_EQ(validate({{{}, "bin/app", false, {}, {}}}), "application executable identities must be canonical absolute paths");
  // Scope words are matched with their case: 'All' and 'Any' are refused.
  EXPECT_EQ(validate({{"a", {}, false, "All", {}}}), "unsupported application windows scope 'All'; expected all");
  EXPECT_EQ(validate({{"a", {}, false, {}, "Any"}}),
            "unsupported application terminate scope 'Any'; expected deny, driver_launched, or any");
  EXPECT_EQ(validate({{"a", {}, false, {}, "deny"}, {"a", {}, true, "all", "any"}}), "application resources repeat an identity");
}

}  // namespace
}  // namespace quv::authorization
