// The window-target layer and the zoom tool over a fake window list and a
// fake capture: what reaches the wrapped tool, and every refusal.

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "driver/snapshots/resolve.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "driver/snapshots/window_target.hpp"
#include "driver/snapshots/zoom.hpp"

namespace quv::snapshots {
namespace {

using boost::json::value;
using testing::code_of;
using testing::ToolCaller;

struct Handle final : desktop::Element {};

TEST(WindowTarget, APidAloneReachesItsOneWindowOrIsRefusedWithTheCandidates) {
  ToolCaller caller;
  auto store = std::make_shared<SnapshotStore>("t", nullptr);
  auto seen = std::make_shared<std::vector<value>>();
  std::vector<WindowCandidate> listed;
  WindowTargetTool tool(engine::testing::fake("click", engine::testing::echo_body(seen)),
                        [&](std::uint64_t pid) {
                          if (pid == 13) throw std::runtime_error("the window manager went away");
                          return pid == 42 ? listed : std::vector<WindowCandidate>{};
                        },
                        store, caller.pool.executor());

  listed = {{100, "Main", true}, {100, "Main", true}};
  auto r = caller.call(tool, R"({"pid":42,"window_id":null})");
  EXPECT_EQ(boost::json::serialize(seen->back()), R"({"pid":42,"window_id":100})");
  EXPECT_FALSE(r.error());

  listed = {{100, "Main", true}, {200, "Second", false}};
  r = caller.call(tool, R"({"pid":42,"scope":"desktop"})");
  EXPECT_EQ(*r.first_text(),
            "pid 42 owns more than one eligible top-level window: \nwindow_id 100 \"Main\" (top-level); \nwindow_id 200 "
            "\"Second\" (top-level, off-screen). Provide window_id (an open dialog receives keys and window-local x/y; "
            "pass its window_id to act on it), or pass desktop-frame x/y over the window you mean.");
  EXPECT_EQ(boost::json::serialize(*r.structured),
            R"({"candidates":[{"is_on_screen":true,"title":"Main","window_id":100},{"is_on_screen":false,"title":"Second","window_id":200}],"code":"ambiguous_window_target","effect":"refused","pid":42})");

  r = caller.call(tool, R"({"pid":-5})");
  EXPECT_EQ(*r.first_text(), "No eligible top-level windows found for pid -5.");
  EXPECT_EQ(boost::json::serialize(*r.structured),
            R"({"candidates":[],"code":"window_target_not_found","effect":"refused","pid":-5})");
  r = caller.call(tool, R"({"pid":13})");
  EXPECT_EQ(code_of(r), "window_target_resolution_failed");
  EXPECT_TRUE(r.first_text()->starts_with("Could not enumerate eligible windows for pid 13: ")) << *r.first_text();
  EXPECT_FALSE(r.structured->as_object().contains("candidates"));

  // These pass through untouched: the layer lists nothing.
  const std::size_t before = seen->size();
  for (const char* through : {R"({"pid":12.0})", R"({"pid":"42"})", R"({"pid":18446744073709551615})",
                              R"({"scope":"desktop","x":1,"y":2})", R"({"pid":42,"window_id":"junk"})"}) {
    caller.call(tool, through);
    EXPECT_EQ(boost::json::serialize(seen->back()), boost::json::serialize(boost::json::parse(through)));
  }
  EXPECT_EQ(seen->size(), before + 5);

  // A token without a pid gets its snapshot's pid; a stale one is refused.
  const auto first = store->record_snapshot(42, 100, std::vector<SnapshotRow>(1), std::nullopt, 1.0)->number;
  const std::string token = format_element_token(first, 0);
  caller.call(tool, R"({"element_token":")" + token + R"("})");
  EXPECT_EQ(boost::json::serialize(seen->back()), R"({"element_token":")" + token + R"(","pid":42})");
  store->record_snapshot(42, 100, std::vector<SnapshotRow>(1), std::nullopt, 1.0);
  r = caller.call(tool, R"({"element_token":")" + token + R"("})");
  EXPECT_EQ(r.refusal_code(), "stale_element_token");
  EXPECT_EQ(r.structured->at("pid"), value(42));
  EXPECT_EQ(caller.call(tool, R"({"element_token":"s00000000:1"})").structured->as_object().contains("pid"), false);
}

struct Zoom : ::testing::Test {
  ToolCaller caller;
  std::shared_ptr<SnapshotStore> store = std::make_shared<SnapshotStore>("t", nullptr);
  std::vector<desktop::ZoomCaptureRequest> requests;
  std::function<void()> during_capture;
  ZoomTool tool{store,
                [this](const desktop::ZoomCaptureRequest& request) -> velmoran::Result<desktop::ZoomCapture> {
                  requests.push_back(request);
                  if (during_capture) during_capture();
                  if (request.window == 666) return velmoran::fail("cannot capture the window");
                  return desktop::ZoomCapture{"jpeg", request.x1 - 10, request.y1 - 10, 0.5, 320, 240};
                },
                caller.pool.executor()};
};

TEST_F(Zoom, ChecksTheRegionScalesItAndLeavesAContextBehind) {
  const std::optional<std::string> a = "a";
  store->record_snapshot(9, 100, std::vector<SnapshotRow>(1), a, 2.0);
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"pid":4294967296,"window_id":100,"x1":0,"y1":0,"x2":1,"y2":1})", "pid must be a 32-bit integer"},
      {R"({"pid":9,"window_id":-1,"x1":0,"y1":0,"x2":1,"y2":1})", "Missing required integer field window_id."},
      {R"({"pid":9,"window_id":100,"x1":0,"y1":0,"x2":1})", "Missing required region coordinates (x1, y1, x2, y2)."},
      {R"({"pid":9,"window_id":100,"x1":5,"y1":0,"x2":5,"y2":1})", "Invalid region: x2 must be > x1 and y2 must be > y1."},
      {R"({"pid":9,"window_id":100,"x1":10,"y1":0,"x2":511,"y2":1})",
       "Zoom region too wide: 501 px > 500 px max. Use a narrower region (max 500 px in scaled-image coordinates)."},
  };
  for (const auto& [arguments, text] : refusals) {
    auto r = caller.call(tool, arguments);
    EXPECT_TRUE(r.error());
    EXPECT_EQ(*r.first_text(), text);
  }
  EXPECT_TRUE(requests.empty());

  caller.session.id = "a";
  auto r = caller.call(tool, R"({"window_id":100,"x1":10,"y1":20,"x2":510,"y2":40})");
  ASSERT_FALSE(r.error()) << *r.first_text();
  EXPECT_EQ(boost::json::serialize(*r.structured),
            R"({"width":320,"height":240,"format":"jpeg","mime_type":"image/jpeg"})");
  EXPECT_EQ(r.content[0].other.at("mimeType"), value("image/jpeg"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].x1, 20);
  EXPECT_EQ(requests[0].y2, 80);
  auto context = std::get<ZoomContext>(find_zoom_context(*store, 9, 100, std::optional<std::string>("a")));
  EXPECT_EQ(context.origin_x, 10);  // the zoomed image's (0, 0)
  EXPECT_EQ(context.origin_y, 30);
  EXPECT_EQ(context.factor, 0.5);

  // A second zoom of the same read replaces the first one's context.
  r = caller.call(tool, R"({"pid":9,"window_id":100,"x1":110,"y1":20,"x2":120,"y2":40})");
  ASSERT_FALSE(r.error()) << *r.first_text();
  EXPECT_EQ(std::get<ZoomContext>(find_zoom_context(*store, 9, 100, std::optional<std::string>("a"))).origin_x, 210);

  // A re-read while the capture runs: no context for a frame that is gone.
  during_capture = [&] { store->record_snapshot(9, 100, std::vector<SnapshotRow>(1), a, 2.0); };
  r = caller.call(tool, R"({"pid":9,"window_id":100,"x1":10,"y1":20,"x2":20,"y2":40})");
  EXPECT_EQ(r.refusal_code(), "zoom_context_missing");
  EXPECT_TRUE(std::holds_alternative<engine::ToolResult>(
      find_zoom_context(*store, 9, 100, std::optional<std::string>("a"))));
  during_capture = nullptr;

  store->record_snapshot(10, 100, std::vector<SnapshotRow>(1), a, 2.0);
  r = caller.call(tool, R"({"window_id":100,"x1":10,"y1":20,"x2":20,"y2":40})");
  EXPECT_EQ(code_of(r), "screenshot_context_missing");
  EXPECT_TRUE(r.first_text()->starts_with("No screenshot of window 100 in this session")) << *r.first_text();
  store->record_snapshot(9, 666, std::vector<SnapshotRow>(1), a, 1.0);
  r = caller.call(tool, R"({"pid":9,"window_id":666,"x1":10,"y1":20,"x2":20,"y2":40})");
  EXPECT_EQ(*r.first_text(), "Zoom failed: cannot capture the window");
}

TEST_F(Zoom, PublishesItsDescriptorAsWritten) {
  const auto& d = tool.descriptor();
  EXPECT_EQ(d.name, "zoom");
  EXPECT_EQ(d.description.size(), 1331u);
  EXPECT_TRUE(d.description.starts_with("Zoom into a rectangular region of a window screenshot at full (native) resolution."));
  EXPECT_EQ(boost::json::serialize(d.input_schema.at("required")), R"(["window_id","x1","y1","x2","y2"])");
  EXPECT_EQ(d.input_schema.at("additionalProperties"), value(false));
  // The published members, in order, with their types and texts; no x, y,
  // width or height although the description mentions that form.
  EXPECT_EQ(boost::json::serialize(d.input_schema.at("properties")),
            R"({"pid":{"type":"integer","description":"Optional target process ID. When omitted, the unique current )"
            R"(snapshot for this session and HWND is used."},"window_id":{"type":"integer","description":"HWND of the )"
            R"(target window."},"x1":{"type":"number","description":"Left edge of the region (resized-image pixels)."},)"
            R"("y1":{"type":"number","description":"Top edge of the region (resized-image pixels)."},"x2":{"type":)"
            R"("number","description":"Right edge of the region (resized-image pixels)."},"y2":{"type":"number",)"
            R"("description":"Bottom edge of the region (resized-image pixels)."}})");
  EXPECT_TRUE(d.annotations.read_only);
  EXPECT_FALSE(d.annotations.destructive);
  EXPECT_FALSE(d.annotations.idempotent);
  EXPECT_FALSE(d.annotations.open_world);
}

}  // namespace
}  // namespace quv::snapshots
