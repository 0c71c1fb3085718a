#include "driver/engine/action_target.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <map>

#include "driver/engine/testing/permissive_services.hpp"

namespace quv::engine {
namespace {

using boost::json::value;

value json(std::string_view text) { return boost::json::parse(text); }

TEST(ActionTarget, OnlyABackgroundClickOnTheDesktopIsRefused) {
  const std::string message =
      "desktop clicks require delivery_mode:\"foreground\"; background delivery is unavailable for desktop targets";
  ASSERT_EQ(message.size(), 105u);
  struct Case {
    std::string tool, args;
    bool refused;
  } cases[] = {
      {"click", R"({"scope":"desktop","delivery_mode":"background","x":1,"y":2})", true},
      {"click", R"({"scope":"desktop","delivery_mode":"foreground"})", false},
      {"click", R"({"scope":"desktop"})", false},
      {"click", R"({"scope":"window","delivery_mode":"background"})", false},
      {"click", R"({"scope":"desktop","delivery_mode":1})", false},
      {"double_click", R"({"scope":"desktop","delivery_mode":"background"})", false},
      {"click", "[]", false},
  };
  for (const auto& c : cases) {
    auto r = check_desktop_click_delivery(c.tool, json(c.args));
    ASSERT_EQ(r.has_value(), c.refused) << c.tool << " " << c.args;
    if (!r) continue;
    EXPECT_TRUE(r->error());
    EXPECT_EQ(*r->first_text(), message);
    EXPECT_EQ(boost::json::serialize(*r->structured),
              R"({"effect":"refused","code":"background_unavailable",)"
              R"("suggestion":"Retry this action with delivery_mode:\"foreground\".",)"
              R"("escalation":{"recommended":"foreground","reason":")" +
                  std::string("desktop clicks require delivery_mode:\\\"foreground\\\"; background delivery is "
                              "unavailable for desktop targets") +
                  R"("}})");
  }
  // A base object keeps its members, its own effect among them.
  auto kept = refuse_desktop_background_click(json(R"({"effect":"partial","x":1})"));
  EXPECT_EQ(kept.structured->at("effect"), "partial");
  EXPECT_EQ(kept.structured->at("x"), 1);
}

struct Revisions final : testing::PermissiveServices {
  std::map<std::pair<std::int64_t, std::uint64_t>, std::uint64_t> current{{{100, 5}, 7}, {{-4, 5}, 7}, {{41, 42}, 9}};
  std::optional<WindowRef> revised_window_of_token(std::string_view token) const override {
    if (token == "s00000001:3") return WindowRef{41, 42};
    return std::nullopt;
  }
  std::optional<std::uint64_t> window_revision(const WindowRef& w) const override {
    auto it = current.find({w.pid, w.window_id});
    return it == current.end() ? std::nullopt : std::optional(it->second);
  }
};

TEST(ActionTarget, AnActionPlannedFromAnotherRevisionIsRefused) {
  const Revisions services;
  struct Case {
    std::string args;
    std::uint64_t expected;
    std::string reason;  // "" when the call passes
    std::string message;
  } cases[] = {
      {R"({"pid":100,"window_id":5})", 7, "", ""},
      {R"({"pid":-4,"window_id":5})", 7, "", ""},
      {R"({"pid":100,"window_id":5})", 6, "changed",
       "click refused: the window's tree changed since ui_tree_revision 6 (now 7). Read it again with get_window_state "
       "(since: <snapshot_id>) and plan the action from that read."},
      {R"({"pid":100,"window_id":6})", 7, "no_revision",
       "click refused: this driver has no ui_tree_revision for the window. Read it with get_window_state and plan the "
       "action from that read."},
      {R"({"element_token":"s00000001:3"})", 9, "", ""},
      {R"({"pid":100,"window_id":-5,"element_token":"s00000001:3"})", 7, "changed", ""},
      {R"({"pid":100,"window_id":"5","element_token":"s00000001:3"})", 9, "", ""},
      {R"({"element_token":"s00000002:0"})", 7, "unknown_window",
       "click refused: ui_tree_revision 7 names no window. Pass pid and window_id, or an element_token from a "
       "get_window_state read this driver still remembers."},
      {R"({"element_token":"nonsense"})", 7, "unknown_window", ""},
      {R"({"pid":1.5,"window_id":5})", 7, "unknown_window", ""},
      {"[]", 7, "unknown_window", ""},
  };
  for (const auto& c : cases) {
    auto r = check_window_revision(services, "click", c.expected, json(c.args));
    ASSERT_EQ(r.has_value(), !c.reason.empty()) << c.args;
    if (!r) continue;
    EXPECT_TRUE(r->error());
    const auto& refusal = r->structured->at("refusal");
    EXPECT_EQ(r->structured->at("status"), "refused");
    EXPECT_EQ(refusal.at("code"), "stale_revision");
    EXPECT_EQ(refusal.at("reason").as_string(), c.reason) << c.args;
    EXPECT_EQ(refusal.at("expected"), c.expected);
    EXPECT_EQ(refusal.at("message").as_string(), *r->first_text());
    if (c.reason == "changed") {
      EXPECT_TRUE(refusal.at("current").is_number());
    } else {
      EXPECT_TRUE(refusal.at("current").is_null());
    }
    if (!c.message.empty()) {
      EXPECT_EQ(*r->first_text(), c.message);
    }
  }
}

}  // namespace
}  // namespace quv::engine
