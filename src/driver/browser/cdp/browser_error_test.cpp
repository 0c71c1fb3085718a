#include "driver/browser/cdp/browser_error.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "base/json_tree.hpp"

namespace quv::browser::cdp {
namespace {

using velmoran::json::write_sorted;

TEST(BrowserError, EveryKindHasItsCodeInOrder) {
  const char* codes[] = {"browser_route_unavailable",       "browser_requires_setup",
                         "browser_binding_ambiguous",       "browser_binding_stale",
                         "browser_wrong_target_refused",    "browser_tab_required",
                         "browser_tab_not_found",           "browser_ref_stale",
                         "browser_input_trust_unavailable", "browser_endpoint_owner_mismatch",
                         "browser_consent_required",        "browser_consent_revoked",
                         "browser_reconnect_exhausted",     "browser_input_incomplete",
                         "browser_action_unavailable",      "browser_origin_outside_scope",
                         "background_unavailable"};
  for (int k = 0; k < 17; ++k) {
    EXPECT_EQ(browser_error_code(static_cast<BrowserErrorKind>(k)), codes[k]) << k;
  }
}

TEST(BrowserError, RefusalBodyWritesMembersInByteOrderAndNoNullDetail) {
  auto bare = browser_error(BrowserErrorKind::browser_tab_not_found, "tab tab-1 is not known");
  EXPECT_EQ(write_sorted(prepare_refusal_message(bare)),
            R"({"code":"browser_tab_not_found","message":"tab tab-1 is not known"})");

  boost::json::object detail;
  detail["reason"] = "x";
  detail["driver_cause"] = boost::json::object{{"z", 1}, {"a", 2}};
  auto with = with_browser_error_detail(browser_error(BrowserErrorKind::browser_consent_required, "ask first"),
                                        std::move(detail));
  // The value itself is ordered, whichever writer a caller uses.
  EXPECT_EQ(boost::json::serialize(prepare_refusal_message(with)),
            R"({"code":"browser_consent_required","detail":{"driver_cause":{"a":2,"z":1},"reason":"x"},)"
            R"("message":"ask first"})");

  // A second detail replaces the first; the error is not consumed.
  with = with_browser_error_detail(std::move(with), "cause");
  EXPECT_EQ(write_sorted(prepare_refusal_message(with)),
            R"({"code":"browser_consent_required","detail":"cause","message":"ask first"})");
}

// A member joins an object detail, starts one when there was none, and sits
// beside a detail that is no object, kept under "cause".
TEST(BrowserError, AMemberJoinsTheDetailAndKeepsWhatWasThere) {
  const auto bare = browser_error(BrowserErrorKind::browser_route_unavailable, "gone");
  const std::pair<std::optional<boost::json::value>, std::string_view> cases[] = {
      {std::nullopt, R"({"added":true})"},
      {boost::json::value(boost::json::object{{"reason", "x"}}), R"({"added":true,"reason":"x"})"},
      {boost::json::value("earlier"), R"({"added":true,"cause":"earlier"})"},
  };
  for (const auto& [detail, expected] : cases) {
    auto error = detail ? with_browser_error_detail(bare, *detail) : bare;
    error = with_browser_error_member(std::move(error), "added", true);
    EXPECT_EQ(error.message, "gone");
    ASSERT_TRUE(error.detail);
    EXPECT_EQ(write_sorted(*error.detail), expected);
  }
}

TEST(BrowserError, ToolRefusalCarriesTextAndStructuredBody) {
  auto error = browser_error(BrowserErrorKind::background_unavailable, "the page is not visible");
  auto refusal = build_browser_refusal(error);
  EXPECT_EQ(refusal.text, "refused (background_unavailable): the page is not visible");
  EXPECT_EQ(boost::json::serialize(refusal.structured),
            R"({"refusal":{"code":"background_unavailable","message":"the page is not visible"},"status":"refused"})");
}

}  // namespace
}  // namespace quv::browser::cdp
