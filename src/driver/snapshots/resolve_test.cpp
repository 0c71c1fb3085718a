// Every refusal of element, pixel and zoom resolution as the agent reads it:
// the text and the structured content, byte for byte.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "driver/snapshots/resolve.hpp"

namespace quv::snapshots {
namespace {

using boost::json::parse;
using boost::json::value;

struct Handle final : desktop::Element {};

std::vector<SnapshotRow> rows(std::size_t n) {
  std::vector<SnapshotRow> out(n);
  for (auto& r : out) r.element = std::make_shared<Handle>();
  return out;
}

std::string golden(const engine::ToolResult& r) {
  return *r.first_text() + "\n" + boost::json::serialize(*r.structured);
}

std::string resolve(SnapshotStore& store, std::uint32_t pid, std::string_view arguments,
                    std::optional<std::string> session = std::nullopt) {
  auto answer = resolve_element_target(store, pid, parse(arguments), session);
  if (auto* refused = std::get_if<engine::ToolResult>(&answer)) return golden(*refused);
  if (std::holds_alternative<NoElementTarget>(answer)) return "none";
  const auto& t = std::get<ElementTarget>(answer);
  return "target " + std::to_string(t.window_id) + " [" + std::to_string(t.row_number) + "]";
}

TEST(ElementTarget, ResolvesOrRefusesWithTheTextAndCodeThatSayWhy) {
  SnapshotStore store("t", nullptr);
  const std::string empty = resolve(store, 9, R"({"element_token":"3a"})");
  EXPECT_EQ(empty,
            "element_token \"3a\" has invalid format: use <snapshot_id>:<row>, e.g. \"s0000002a:11\" for row [11] of "
            "the read whose snapshot_id is s0000002a.\n"
            R"({"status":"refused","refusal":{"code":"invalid_element_token","message":"element_token \"3a\" has invalid format: use <snapshot_id>:<row>, e.g. \"s0000002a:11\" for row [11] of the read whose snapshot_id is s0000002a."}})");
  EXPECT_EQ(resolve(store, 9, R"({"element_token":" 3 "})", "a"),
            "element_token \"3\" is a row number, and pid 9 has no current snapshot. Call get_window_state, then pass "
            "\"<snapshot_id>:3\".\n"
            R"({"status":"refused","refusal":{"code":"invalid_element_token","message":"element_token \"3\" is a row number, and pid 9 has no current snapshot. Call get_window_state, then pass \"<snapshot_id>:3\"."},"code":"invalid_element_token","reason":"no_current_snapshot","pid":9,"window_id":null})");
  EXPECT_EQ(resolve(store, 9, R"({"x":1})"), "none");

  const auto first = store.record_snapshot(9, 100, rows(5), std::string("a"), 1.0)->number;
  const std::string t1 = format_element_token(first, 3);
  EXPECT_EQ(resolve(store, 9, R"({"element_token":"3"})", "a"), "target 100 [3]");
  EXPECT_EQ(resolve(store, 9, R"({"element_token":")" + t1 + R"("})", "b"), "target 100 [3]");
  EXPECT_EQ(resolve(store, 9, R"({"element_token":")" + t1 + R"(","window_id":101})"),
            "element_token conflicts with window_id\n"
            R"({"status":"refused","refusal":{"code":"conflicting_element_target","message":"element_token conflicts with window_id"}})");
  const std::string id1 = format_snapshot_id(first);
  EXPECT_EQ(resolve(store, 9, R"({"element_token":")" + id1 + R"(:7"})"),
            "element_token " + id1 + ":7 is out of range: snapshot " + id1 +
                " has rows [0] to [4] only (5 element(s)). Row numbers belong to one read: a read with a smaller "
                "max_elements, max_depth or another query can stop before row [7]. Use a row printed in " + id1 +
                ", or re-read with a larger max_elements (or a query that matches the target) and use that read's "
                "rows.\n"
                R"({"status":"refused","refusal":{"code":"invalid_element_token","message":"element_token )" + id1 +
                ":7 is out of range: snapshot " + id1 +
                R"( has rows [0] to [4] only (5 element(s)). Row numbers belong to one read: a read with a smaller max_elements, max_depth or another query can stop before row [7]. Use a row printed in )" +
                id1 + R"(, or re-read with a larger max_elements (or a query that matches the target) and use that read's rows."}})");
  EXPECT_TRUE(resolve(store, 9, R"({"element_token":"3","window_id":100})", "b").starts_with(
            "element_token \"3\" is a bare row number, and this session has not read window 100: a row number names a "
            "row of a read you made, and there is none behind it. "));
  EXPECT_NE(resolve(store, 9, R"({"element_token":"3","window_id":100})", "b")
                .find(R"("reason":"unattributed_bare_row","pid":9,"window_id":100,"current_snapshot":")" + id1 + "\"}"),
            std::string::npos);

  // A second read of the window: the bare row no longer names the read it was printed in.
  const auto second = store.record_snapshot(9, 100, rows(0), std::string("a"), 1.0)->number;
  const std::string id2 = format_snapshot_id(second);
  const std::string stale = resolve(store, 9, R"({"element_token":"3"})", "a");
  EXPECT_TRUE(stale.starts_with("element_token \"3\" is a bare row number, and it no longer names the read it was "
                                "printed in: window 100 has been read again since"))
      << stale;
  EXPECT_NE(stale.find("(\\\"" + id2 + ":3\\\" is row [3] of the current snapshot)"), std::string::npos) << stale;
  EXPECT_TRUE(stale.ends_with(R"("reason":"stale_bare_row","pid":9,"window_id":100,"current_snapshot":")" + id2 + "\"}"));
  EXPECT_NE(resolve(store, 9, R"({"element_token":")" + id2 + R"(:0"})").find("has no rows (0 element(s))"),
            std::string::npos);
  EXPECT_EQ(resolve(store, 9, R"({"element_token":")" + t1 + R"("})", "a"),
            "element_token is stale; call get_window_state again to refresh; current snapshots for pid 9: " + id2 +
                " (window 100)\n"
                R"({"status":"refused","refusal":{"code":"stale_element_token","message":"element_token is stale; call get_window_state again to refresh; current snapshots for pid 9: )" +
                id2 + R"j( (window 100)"},"current_snapshots":[{"snapshot_id":")j" + id2 + R"(","window_id":100}]})");

  const auto third = store.record_snapshot(9, 200, rows(1), std::string("a"), 1.0)->number;
  EXPECT_EQ(resolve(store, 9, R"({"element_token":"0"})", "a"),
            "element_token \"0\" is a row number, not a token. Pass the full token, <snapshot_id>:0: \"" + id2 +
                ":0\" (window 100), \"" + format_element_token(third, 0) +
                "\" (window 200); or add window_id.\n"
                R"({"status":"refused","refusal":{"code":"invalid_element_token","message":"element_token \"0\" is a row number, not a token. Pass the full token, <snapshot_id>:0: \")" +
                id2 + R"(:0\" (window 100), \")" + format_element_token(third, 0) +
                R"(\" (window 200); or add window_id."},"code":"invalid_element_token","reason":"ambiguous_window","pid":9,"window_id":null})");
}

TEST(ElementTarget, TheWindowTargetLayersStaleRefusalNamesThePidWhenItCan) {
  EXPECT_EQ(golden(stale_element_token_refusal({}, std::nullopt)),
            "element_token is stale or unknown; call get_window_state again to refresh. This token cannot be "
            "attributed to a pid: this runtime never minted it, or the snapshot it names has been gone long enough "
            "that the process is no longer known.\n"
            R"({"status":"refused","refusal":{"code":"stale_element_token","message":"element_token is stale or unknown; call get_window_state again to refresh. This token cannot be attributed to a pid: this runtime never minted it, or the snapshot it names has been gone long enough that the process is no longer known."}})");
  EXPECT_EQ(*stale_element_token_refusal({{"s00000005", 3}}, 4).first_text(),
            "element_token is stale or unknown; call get_window_state again to refresh (a current token names its own "
            "pid); current snapshots for pid 4: s00000005 (window 3)");
  EXPECT_TRUE(stale_element_token_refusal({}, 4).structured->as_object().at("current_snapshots").as_array().empty());
}

TEST(ScreenshotFrame, PixelsNeedOneScreenshotOfThisSession) {
  SnapshotStore store("t", nullptr);
  const std::optional<std::string> a = "a";
  auto reason = [&](std::optional<std::uint64_t> window, const std::optional<std::string>& session) {
    auto found = screenshot_frame_lookup(store, 9, window, session);
    if (auto* f = std::get_if<ScreenshotFrame>(&found)) return "scale " + std::to_string(f->scale);
    return std::string(std::get<engine::ToolResult>(found).structured->at("reason").as_string());
  };
  EXPECT_EQ(*screenshot_context_missing(FrameMissing::window_never_read, 9, 100).first_text(),
            "No screenshot of window 100 in this session: it has not been read yet. Call "
            "get_window_state(pid:9, window_id:100) and take x,y from that window's own screenshot; pixels read off "
            "another window's screenshot do not apply to it.");
  EXPECT_EQ(reason(100, a), "window_never_read");
  store.record_snapshot(9, 100, rows(1), a, 2.0);
  store.record_snapshot(9, 200, rows(1), a, 2.0);
  store.record_snapshot(9, 300, rows(1), std::string("b"), 1.0);
  EXPECT_EQ(reason(std::nullopt, a), "scale 2.000000");
  EXPECT_EQ(reason(300, a), "other_session");
  store.record_snapshot(9, 200, rows(1), a, 1.5);
  EXPECT_EQ(reason(std::nullopt, a), "ambiguous_window");
  store.record_snapshot(9, 100, rows(1), a, std::nullopt);
  EXPECT_EQ(reason(100, a), "no_screenshot");

  const PixelCaller scaled{a, false};
  const PixelCaller native{a, true};
  EXPECT_EQ(std::get<double>(screenshot_scale_for_action(store, 9, 200, scaled)), 1.5);
  EXPECT_EQ(std::get<double>(screenshot_scale_for_action(store, 77, 1, native)), 1.0);
  store.record_snapshot(9, 200, rows(1), a, 1e10);
  const auto point = std::get<std::pair<std::int32_t, std::int32_t>>(
      scroll_point_from_pixels(store, 9, 200, scaled, 1.0, -1.0));
  EXPECT_EQ(point, (std::pair<std::int32_t, std::int32_t>{INT32_MAX, INT32_MIN}));
}

TEST(ZoomContext, OnlyTheReadItWasTakenFromCarriesIt) {
  SnapshotStore store("t", nullptr);
  const std::optional<std::string> a = "a";
  const std::optional<std::string> args = a;
  store.record_snapshot(9, 100, rows(1), a, 2.0);
  store.record_snapshot(9, 200, rows(1), a, 2.0);
  auto put = [&](std::uint64_t window, double origin) {
    store.locked([&](SnapshotStore::State& s) {
      s.find_window_record(9, window, a)->zoom = ZoomContext{window, 0, 2.0, 0, origin, origin, 0.5};
    });
  };
  put(100, 10);
  EXPECT_EQ(std::get<ZoomContext>(find_zoom_context(store, 9, std::nullopt, args)).origin_x, 10);
  put(200, 20);
  EXPECT_EQ(golden(std::get<engine::ToolResult>(find_zoom_context(store, 9, std::nullopt, args))),
            "The zoom coordinate context is missing or was replaced by a newer snapshot. Call get_window_state and "
            "zoom again on the same connection before using from_zoom coordinates.\n"
            R"({"status":"refused","refusal":{"code":"zoom_context_missing","message":"The zoom coordinate context is missing or was replaced by a newer snapshot. Call get_window_state and zoom again on the same connection before using from_zoom coordinates."},"code":"zoom_context_missing","pid":9,"window_id":null})");
  EXPECT_EQ(std::get<ZoomContext>(find_zoom_context(store, 9, 200, args)).origin_y, 20);
  store.refresh_screenshot_frame(9, 200, a, 2.0);
  EXPECT_TRUE(std::holds_alternative<engine::ToolResult>(find_zoom_context(store, 9, 200, args)));
}

}  // namespace
}  // namespace quv::snapshots
