#include "driver/tools/window_state_view.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/tools/window_records.hpp"

namespace quv::tools {
namespace {

using boost::json::object;

struct Read {
  std::vector<engine::ContentItem> content;
  object output;
};

// One read of window (1, 10) whose outline is `markdown`.
Read read_of(std::string_view markdown, std::optional<std::string_view> snapshot, std::string_view extra = "{}") {
  Read r;
  r.output = boost::json::parse(extra).as_object();
  r.output["tree_markdown"] = markdown;
  r.output["element_count"] = 2;
  r.output["_note"] = "note";
  r.output["nodes_visited"] = 3;
  if (snapshot) r.output["snapshot_id"] = *snapshot;
  r.content.push_back(engine::ContentItem::of_text("window_id=10 pid=1 elements=2\n\n" + std::string(markdown)));
  return r;
}

struct View : ::testing::Test {
  RevisionStore revisions;
  ReadHistory history;
  ViewKey key{std::nullopt, std::nullopt, 250, 1, 10};
  Read apply(Read r, ViewOptions options = {}, std::optional<std::string> query = std::nullopt) {
    ViewKey k = key;
    k.query = std::move(query);
    apply_window_state_view(options, k, r.content, r.output, {revisions, history});
    return r;
  }
};

TEST_F(View, TheHeaderCarriesTheSnapshotAndTheRevision) {
  const auto r = apply(read_of("- [0] Button \"OK\"\n- [1] Edit", "s00000005"));
  const auto revision = r.output.at("ui_tree_revision").as_uint64();
  EXPECT_EQ(*r.content[0].text,
            fmt::format("window_id=10 pid=1 elements=2 snapshot_id=s00000005 ui_tree_revision={}\nelement_token for row "
                        "[N] = s00000005:N (row [1] is \"s00000005:1\")\n\n- [0] Button \"OK\"\n- [1] Edit",
                        revision));
  EXPECT_FALSE(r.output.contains("_note"));
  EXPECT_FALSE(r.output.contains("nodes_visited"));
  EXPECT_EQ(r.output.at("tree_format"), "markdown");

  const auto bare = apply(read_of("- [0] Button \"OK\"\n- [1] Edit", std::nullopt));
  EXPECT_TRUE(bare.content[0].text->starts_with(fmt::format("window_id=10 pid=1 elements=2 ui_tree_revision={}\n",
                                                            revision)));
}

TEST_F(View, FullOutputStopsAfterTheHeaderAndNotice) {
  const auto r = apply(read_of("- [0] A", "s00000006"), {"latest", false, true, true, TreeFormat::both}, "zzz");
  EXPECT_TRUE(r.output.contains("_note"));
  EXPECT_FALSE(r.output.contains("since_status"));
  EXPECT_NE(r.content[0].text->find("\n0 of 2 elements match query \"zzz\"."), std::string::npos);
}

TEST_F(View, TheZeroMatchNoticeFollowsTheQuery) {
  struct Case {
    std::string_view query;
    std::string_view markdown;
    bool notice;
  };
  const Case cases[] = {
      {"ok|save", "- [0] Button \"OK\"", false},
      {"  |  ", "- [0] Button \"OK\"", true},
      {"   ", "- [0] Button \"OK\"", false},
      {"ok", "- [0] Pane\n\n- [1] Button \"OK\"", true},  // past the first blank line
  };
  for (const auto& c : cases) {
    const auto r = apply(read_of(c.markdown, "s00000007"), {}, std::string(c.query));
    EXPECT_EQ(r.content[0].text->find("0 of 2 elements match") != std::string::npos, c.notice) << c.query;
  }
}

TEST_F(View, ElementsOnlyLeavesThePlaceholder) {
  const auto r = apply(read_of("- [0] A", "s00000008", R"({"elements":[{"element_index":0}],"observations":[]})"),
                       {std::nullopt, false, false, true, TreeFormat::elements});
  EXPECT_FALSE(r.output.contains("tree_markdown"));
  EXPECT_TRUE(r.content[0].text->ends_with(
      "\n(tree is in structuredContent.elements; pass tree_format \"markdown\" for the compact text rendering)"));
  EXPECT_TRUE(r.output.contains("observations"));
}

TEST_F(View, ASinceReadBecomesADiffAndAnUnknownOneAFullRead) {
  apply(read_of("- [0] Button \"OK\"\n- [1] Edit [value=\"a\"]\n- [2] Check", "s00000010"));
  auto r = apply(read_of("- [0] Button \"OK\"\n- [1] Edit [value=\"ab\"]\n- [2] Check", "s00000011",
                         R"({"elements":[{"element_index":0},{"element_index":1}]})"),
                 {"latest", false, false, true, TreeFormat::both});
  EXPECT_EQ(r.output.at("since_status"), "diff");
  EXPECT_EQ(r.output.at("since"), "s00000010");
  EXPECT_EQ(boost::json::serialize(r.output.at("diff_counts")), R"({"added":0,"changed":1,"removed":0})");
  EXPECT_EQ(r.output.at("returned_element_count"), 1);
  EXPECT_FALSE(r.output.contains("tree_markdown"));
  EXPECT_NE(r.content[0].text->find("\n~ [1] Edit [value=\"ab\"]"), std::string::npos) << *r.content[0].text;

  r = apply(read_of("- [0] A", "s00000012"), {"s0000ffff", false, false, true, TreeFormat::markdown});
  EXPECT_EQ(r.output.at("since_status"), "unknown_snapshot");
  EXPECT_NE(r.content[0].text->find("\nsince=s0000ffff: unknown or expired snapshot_id; full read follows."),
            std::string::npos);
}

// Rows without an index select no element: a diff made only of them
// returns none.
TEST_F(View, ADiffOfRowsWithoutIndexReturnsNoElements) {
  const std::string_view rows = "- [0] Pane\n- [1] Button \"OK\"\n- [2] Edit\n- [3] Check\n- [4] Slider\n";
  apply(read_of(std::string(rows) + "- Text \"a\"", "s00000020"));
  for (const auto format : {TreeFormat::elements, TreeFormat::both}) {
    auto r = apply(read_of(std::string(rows) + "- Text \"b\"", "s00000021", R"({"elements":[{"element_index":1}]})"),
                   {"s00000020", false, false, true, format});
    ASSERT_EQ(r.output.at("since_status"), "diff") << *r.content[0].text;
    EXPECT_TRUE(r.output.at("elements").as_array().empty());
    EXPECT_EQ(r.output.at("returned_element_count"), 0);
    EXPECT_EQ(std::string_view(r.output.at("tree_format").as_string()), tree_format_name(format));
  }
}

TEST_F(View, ANodeBudgetCutGivesTheHintUnlessTheTextWarnsAlready) {
  const std::string_view cut = R"({"truncated":true,"truncation_reason":"node_budget","nodes_pending":4})";
  auto r = apply(read_of("- [0] A", "s00000013", cut));
  EXPECT_EQ(r.output.at("truncation_hint"),
            "Tree truncated at max_elements=250 (4 more node(s) not shown). Pass a larger max_elements, or "
            "query/max_depth to reach the rest.");
  EXPECT_NE(r.content[0].text->find("\nTree truncated at"), std::string::npos);
  auto warned = read_of("- [0] A", "s00000014", cut);
  warned.content[0].text->insert(warned.content[0].text->find('\n') + 1, "\xE2\x9A\xA0\xEF\xB8\x8F PARTIAL TREE: x\n");
  r = apply(std::move(warned));
  EXPECT_TRUE(r.output.contains("truncation_hint"));
  EXPECT_EQ(r.content[0].text->find("\nTree truncated at"), std::string::npos);
}

TEST(WindowRecords, TokensFramesAndTheProjection) {
  std::vector<desktop::TreeElement> nodes(3);
  nodes[0].index = 11;
  nodes[0].control_type = "Edit";
  nodes[0].name = "";
  nodes[0].value = "abc";
  nodes[0].has_rect = true;
  nodes[0].left = 300;
  nodes[0].top = 150;
  nodes[0].right = 341;
  nodes[0].bottom = 171;
  nodes[1].index = 12;
  nodes[1].control_type = "Button";
  nodes[1].has_rect = true;
  nodes[1].left = 10;
  nodes[1].right = 5;
  nodes[2].control_type = "Text";  // display-only, no text: no observation
  auto records = element_records(nodes, 42);
  EXPECT_EQ(boost::json::serialize(records[0]),
            R"({"element_index":11,"role":"Edit","depth":0,"element_token":"s0000002a:11","label":"","value":"abc","frame":{"x":300,"y":150,"w":41,"h":21}})");
  EXPECT_EQ(records[1].at("frame").at("w"), 0);
  EXPECT_FALSE(element_records(nodes, std::nullopt)[0].as_object().contains("element_token"));
  add_screenshot_frames(records, 100, 50, 0.5);
  EXPECT_EQ(boost::json::serialize(records[0].at("screenshot_frame")), R"({"x":100,"y":50,"w":21,"h":11})");
  project_elements(records, "- [+11] Edit\n  - [x] no\n- [12 no");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(window_observations(nodes, std::nullopt).rows.empty());

  std::vector<desktop::TreeElement> texts(501);
  for (auto& t : texts) t.name = "line";
  const auto observed = window_observations(texts, std::nullopt);
  EXPECT_EQ(observed.rows.size(), 500u);
  EXPECT_TRUE(observed.truncated);
  EXPECT_TRUE(window_observations(texts, "  |  ").rows.empty());
  EXPECT_TRUE(window_observations(texts, "").rows.empty());
  EXPECT_EQ(window_observations(texts, "x | LIN").rows.size(), 500u);
}

}  // namespace
}  // namespace quv::tools
