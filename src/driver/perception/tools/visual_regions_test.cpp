// parse_visual_regions through the real engine: retained captures (a PNG
// made with libpng, and a get_desktop_state capture of a real Xvfb screen)
// parsed by the fixture worker under real bubblewrap.

#include "driver/perception/tools/visual_regions.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/json_tree.hpp"
#include "base/loops.hpp"
#include "base/picture/picture.hpp"
#include "base/text.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/perception/bwrap.hpp"
#include "driver/perception/testing/fixture_worker.hpp"
#include "driver/tools/screen_tools.hpp"

namespace quv::perception::tools {
namespace {

namespace asio = boost::asio;
using boost::json::value;
using engine::ToolResult;
using namespace std::chrono_literals;

// One installation: the fixture worker, answering with the image identity
// of the capture it will be given.
struct FixtureInstallation final : PerceptionClientResolver {
  // Stays default-constructed until `install_worker` fills it; a parse that gets this far before
  // then answers `not_installed`, which the failure test relies on.
  PerceptionClient client;
  int generation = 0;  // a new client is a new installation
  // The key follows the generation. The failure test parses before and after an install and needs
  // the second parse to get the new client, not the earlier one.
  std::string installation_key() override { return "fixture-" + std::to_string(generation); }
  std::optional<PerceptionClient> build_client() override { return client; }
};

// Gives each size its own picture and so its own digest. The first two bytes of a pixel wrap at
// 256: at width 64, pixel 300 is 44, 4, 90, from 300 - 256 and 300 / 64.
std::string gradient_png(int width, int height) {
  velmoran::picture::Picture p{width, height, 3, {}};
  for (int i = 0; i < width * height; ++i) {
    p.pixels.insert(p.pixels.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i / width), 90});
  }
  return *velmoran::picture::encode_png(p, SIZE_MAX);
}

// Anything without a string code gives "", so a wrong result shows up as a failed comparison
// instead of an exception.
std::string code_of(const ToolResult& r) {
  if (!r.structured || !r.structured->is_object()) return "";
  const auto* code = r.structured->as_object().if_contains("code");
  return code && code->is_string() ? std::string(code->get_string()) : "";
}

// The order of the members matters. `parts` is built from the registry, the installation and the
// pool's executor, and `tool` and `runtime` from `parts`; they are destroyed in reverse, so the
// runtime goes before the pool whose executor its tool uses.
struct VisualRegions : ::testing::Test {
  perception::testing::FixtureScratch scratch;
  std::shared_ptr<snapshots::RetainedCaptureRegistry> captures = *snapshots::RetainedCaptureRegistry::create();
  std::shared_ptr<FixtureInstallation> installation = std::make_shared<FixtureInstallation>();
  velmoran::async::WorkerPool pool{2};
  VisualRegionParts parts{captures, capture_binding_callback(captures),
                          std::make_shared<PerceptionClientCell>(installation), pool.executor()};
  std::unique_ptr<engine::DriverTool> tool = make_parse_visual_regions_tool(parts);
  std::shared_ptr<desktop::x11::X11Desktop> port;
  // The runtime registers a second tool made from the same parts. It shares the registry and the
  // client cell with `tool`, so a capture or worker set up by a test serves engine calls and
  // direct calls alike.
  engine::testing::TestRuntime runtime{
      [this](engine::ToolRegistry& registry) { registry.register_tool(make_parse_visual_regions_tool(parts)); }};
  // The session key that `parse` calls run under, as they name none themselves. Captures must be
  // retained under this key, or those calls would be refused as belonging to another session.
  [[nodiscard]] std::string session() const { return runtime.runtime->prefix() + "implicit-direct"; }

  // The worker reports the image it is sent as the one with this digest.
  void install_worker(const std::string& png) {
    auto config = std::make_shared<PerceptionWorkerLaunch>();
    config->executable = scratch.worker();
    // The worker repeats this digest instead of hashing what it receives, so a test can provoke a
    // mismatch by passing a picture other than the retained one.
    config->arguments = {"regions", "0", velmoran::digest::sha256_hex(png)};
    installation->client = {std::make_shared<PerceptionClientState>(), config, std::make_shared<BwrapContainment>()};
    // Goes with the new client above: without a new generation the installation key would stay the
    // same.
    ++installation->generation;
  }
  std::string retain(std::string png, int width, int height, snapshots::CaptureTarget target) {
    snapshots::RegisterCapture c{target, std::move(png), static_cast<std::uint32_t>(width),
                                 static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(width),
                                 static_cast<std::uint32_t>(height)};
    // Filed under `session()`, so a direct call with another session finds the id but is told it
    // belongs to another session generation.
    return *captures->register_capture(session(), std::move(c));
  }
  // The way through the whole engine, which supplies the session; the `invoke` helpers below take
  // it from the test instead, so they can also leave it out.
  ToolResult parse(const std::string& arguments) { return *runtime.call("parse_visual_regions", boost::json::parse(arguments)); }
  // The tool on its own, without the engine's members.
  // The tool on its own, without the engine's stages: the session as the
  // session stage would have found it.
  ToolResult invoke(const std::string& arguments, std::optional<std::string> session = std::nullopt) {
    return invoke(*tool, arguments, std::move(session));
  }
  ToolResult invoke(const engine::DriverTool& called, const std::string& arguments,
                    std::optional<std::string> session = std::nullopt) {
    ToolResult out;
    engine::AuthorizationContext authorization;
    engine::CallOptions options;
    // The scope keeps only a pointer to this, so it has to live until `run` has finished the call.
    const engine::CallSession who{std::move(session), std::nullopt, std::nullopt};
    engine::CallScope scope{*runtime.runtime, authorization, options, nullptr};
    scope.session = &who;
    engine::testing::run([&](asio::io_context&) -> asio::awaitable<void> {
      out = co_await called.invoke(scope, boost::json::parse(arguments));
    });
    return out;
  }
  std::optional<value> identity(const std::string& arguments, std::optional<std::string> session = std::nullopt) {
    std::optional<value> out;
    const value parsed = boost::json::parse(arguments);
    engine::testing::run([&](asio::io_context&) -> asio::awaitable<void> {
      auto attested = co_await tool->attest_resource("private_observation", engine::HookRequest(parsed, session));
      // A success gives the identity and a failure its message as a JSON string, so one comparison
      // covers both. The second dereference is sound because this tool's successes always hold a
      // value.
      out = attested ? **attested : value(attested.error().message);
    });
    return out;
  }
};

TEST_F(VisualRegions, ParsesARetainedCaptureThroughTheEngine) {
  const std::string png = gradient_png(64, 48);
  install_worker(png);
  const std::string id = retain(png, 64, 48, snapshots::CaptureTarget::window(4242, 77));
  // "capture_" is 8 characters long, so only the part after it is put in upper case and the prefix
  // stays as it was.
  const std::string upper = "capture_" + velmoran::text::unicode_upper(id.substr(8));
  auto r = parse(R"({"capture_id":")" + upper + R"(","options":{"max_regions":12}})");
  ASSERT_FALSE(r.error()) << *r.first_text() << " " << velmoran::json::write_sorted(*r.structured);
  // 12 is the `max_regions` asked for in the call.
  EXPECT_EQ(*r.first_text(), "Parsed 12 visual regions");
  const auto& out = r.structured->as_object();
  // The call used the upper-case spelling; the output must carry the id as the registry issued it.
  EXPECT_EQ(out.at("capture").at("capture_id"), value(id));
  EXPECT_EQ(out.at("capture").at("source"), boost::json::parse(R"({"kind":"window","pid":4242,"window_id":77})"));
  EXPECT_EQ(out.at("capture").at("screenshot").at("sha256"), value(velmoran::digest::sha256_hex(png)));
  EXPECT_EQ(out.at("parser").at("model_id"), "deterministic_fixture");
  EXPECT_EQ(out.at("regions").as_array()[8].at("parent_id"), "r4");
  EXPECT_EQ(out.at("regions").as_array().size(), 12u);
  // Collected in the order they stand in the output, so the comparison checks the order of the
  // members as well as their names.
  std::vector<std::string> keys;
  for (const auto& member : out) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"capture", "parser", "regions", "schema", "timing"}));

  // Two spellings of one id name one resource.
  EXPECT_EQ(identity(R"({"capture_id":")" + upper + "\"}", session()),
            boost::json::parse(R"({"capture_id":")" + id + R"(","pid":4242,"window_id":77})"));
  // The same picture retained for the whole desktop, whose identity names a display in place of a
  // process and window.
  const std::string desk = retain(png, 64, 48, snapshots::CaptureTarget::whole_desktop());
  EXPECT_EQ(identity(R"({"capture_id":")" + desk + "\"}", session()),
            boost::json::parse(R"({"capture_id":")" + desk + R"(","display":"primary"})"));
  // Two different refusals: without a session there is no binding at all, while "other" does get a
  // binding, but one that the capture was not registered under.
  EXPECT_EQ(identity(R"({"capture_id":")" + desk + "\"}"), value("capture session binding is unavailable"));
  EXPECT_EQ(identity(R"({"capture_id":")" + desk + "\"}", "other"),
            value("capture belongs to another runtime or session generation"));
}

TEST_F(VisualRegions, FailuresAreVisualParseErrors) {
  // No worker is installed at first, so the one case with a good id and the right session runs
  // through every earlier check and stops at the missing extension.
  const std::string png = gradient_png(16, 12);
  const std::string id = retain(png, 16, 12, snapshots::CaptureTarget::whole_desktop());
  // Each case gets one step further through `invoke` than the one before or fails the same step in
  // another way: binding, reading, invariants, id format, lookup, client.
  struct Case {
    std::optional<std::string> session;
    std::string arguments;
    std::string expected;  // the structured content
  } cases[] = {
      // No binding comes first, even before arguments that do not read.
      {std::nullopt, R"({"options":7})",
       R"({"code":"capture_generation_mismatch","detail":"capture binding is invalid","message":"capture session binding is unavailable","retryable":false})"},
      {"s", R"({"options":7})",
       R"({"code":"invalid_arguments","detail":"invalid type: integer `7`, expected struct ParseVisualRegionsOptions","tool":"parse_visual_regions"})"},
      {"s", R"({"capture_id":"  ","extra":1})",
       R"({"code":"artifact_invalid","detail":"capture_id must not be empty","message":"parse_visual_regions arguments are invalid","retryable":false})"},
      {"s", R"({"capture_id":"c","options":{"kinds":["text","text"]}})",
       R"({"code":"artifact_invalid","detail":"kinds must contain unique text or icon entries","message":"parse_visual_regions arguments are invalid","retryable":false})"},
      {"s", R"({"capture_id":"capture_12"})",
       R"({"code":"capture_not_found","detail":"capture id has an invalid format","message":"capture_id is unknown","retryable":false})"},
      {"s", R"({"capture_id":")" + id + "\"}",
       R"({"code":"capture_generation_mismatch","message":"capture belongs to another runtime or session generation","retryable":false})"},
      {session(), R"({"capture_id":")" + id + "\"}",
       R"({"code":"not_installed","hint":"Ask the user to install the perception extension (`quv-driver extension )"
       R"(install perception --catalog <signed-catalog.json>`), or read the window's elements with get_window_state )"
       R"(instead.","message":"the optional quv-perception extension is not installed","retryable":false})"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.arguments, c.session);
    EXPECT_TRUE(r.error()) << c.arguments;
    // Written with sorted members, so the whole content can be compared as text and an unexpected
    // extra member, such as a hint on another error, fails the test.
    EXPECT_EQ(velmoran::json::write_sorted(*r.structured), c.expected) << c.arguments;
  }
  // The text is the message alone; the next step is the structured hint.
  auto missing = invoke(R"({"capture_id":")" + id + "\"}", session());
  EXPECT_EQ(*missing.first_text(), "the optional quv-perception extension is not installed");
  // An image the worker reports otherwise than the retained one.
  install_worker(gradient_png(3, 3));
  // The capture is the 16 by 12 picture, while the worker now reports the digest of a 3 by 3 one.
  // The request itself succeeds; the check of its result refuses it.
  auto mismatched = parse(R"({"capture_id":")" + id + "\"}");
  EXPECT_EQ(code_of(mismatched), "artifact_invalid");
  EXPECT_EQ(mismatched.structured->at("detail"), "worker image identity does not match the retained capture");
}

TEST_F(VisualRegions, ParsesADesktopCaptureOfXvfb) {
  auto display = desktop::testing::X11Session::start(320, 240);
  ASSERT_TRUE(display) << display.error().full();
  // Set before the desktop tool is used, because the tool's callback reads this member when it is
  // called, not when it is made.
  port = desktop::x11::X11Desktop::connect((*display)->display());
  // Taken as the engine would hand the call over, in the same session.
  auto desktop_state = quv::tools::make_get_desktop_state_tool(
      {[this] { return std::shared_ptr<desktop::DesktopPort>(port); }, pool.executor(), captures});
  // The session is the one `parse` runs under; with another one the later parse could not resolve
  // the screenshot.
  auto shot = invoke(*desktop_state, "{}", session());
  ASSERT_FALSE(shot.error()) << *shot.first_text() << " " << velmoran::json::write_sorted(*shot.structured);
  const std::string id(shot.structured->at("capture_id").as_string());
  // The PNG of a real screen cannot be known beforehand, so the retained bytes are read back and
  // their digest given to the worker. That is why the worker is installed only after the
  // screenshot.
  auto record = captures->resolve_capture(*contract::parse_capture_id(id), captures->binding_for(session()));
  ASSERT_TRUE(record);
  install_worker(*record->png);
  auto r = parse(R"({"capture_id":")" + id + R"(","options":{"kinds":["icon"]}})");
  ASSERT_FALSE(r.error()) << *r.first_text() << " " << velmoran::json::write_sorted(*r.structured);
  // Only icons are asked for, so the count leaves out the worker's text regions.
  EXPECT_EQ(*r.first_text(), "Parsed 4 visual regions");
  const auto& capture = r.structured->at("capture");
  EXPECT_EQ(capture.at("source"), boost::json::parse(R"({"display_id":"primary","kind":"primary_desktop"})"));
  EXPECT_EQ(capture.at("screenshot").at("width"), 320);
  // Reported when the capture's transform is the identity, so a pixel of this 320 by 240 picture
  // is also the point to act on.
  EXPECT_EQ(capture.at("action_coordinate_space").at("kind"), "screenshot_pixels");
}

}  // namespace
}  // namespace quv::perception::tools
