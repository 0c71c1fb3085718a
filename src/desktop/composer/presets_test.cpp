/*
 * Pins down the stored form of presets, the editing of the list, the order of the rows, and the
 * matching of efforts and searches. The tests use small literal lists and compare whole results,
 * so a change of order fails them as much as a missing entry does.
 */
#include "desktop/composer/presets.hpp"

#include <gtest/gtest.h>

#include "desktop/composer/models_test_support.hpp"

namespace velmoran::desktop::composer {
namespace {

using testing::model;

TEST(Presets, ReadAcceptsTheirFormsAndRefusesTheRestWhole) {
  using P = std::vector<Preset>;
  struct Case {
    std::string_view text;
    P want;
  };
  const std::vector<Case> cases{
      {R"([{"model":"a","effort":"high"},{"effort":null,"model":"b"}])", P{{"a", "high"}, {"b", std::nullopt}}},
      {R"( [{"model":"a","x":[1,{"y":2}]},["b","low"],["c",null]] )", P{{"a", std::nullopt}, {"b", "low"}, {"c", std::nullopt}}},
      {"[]", P{}},
      {"", P{}},
      {"not json", P{}},
      {R"([{"effort":"high"}])", P{}},
      {R"([{"model":"a","model":"b"}])", P{}},
      {R"([{"model":1}])", P{}},
      {R"([{"model":"a","effort":3}])", P{}},
      {R"([["a"]])", P{}},
      {R"([{"model":"a"}] x)", P{}},
      {R"({"model":"a"})", P{}},
  };
  // A failed read becomes an empty list here, so the refused texts and the valid "[]" share the
  // same expected value.
  for (const auto& c : cases) EXPECT_EQ(read_preset_list(c.text).value_or(P{}), c.want) << c.text;
  const P presets{{"a/b", "high"}, {"c", std::nullopt}};
  EXPECT_EQ(write_presets_json(presets), R"([{"model":"a/b","effort":"high"},{"model":"c","effort":null}])");
  // The round trip covers a preset with an effort and one without, which is written as null.
  EXPECT_EQ(read_preset_list(write_presets_json(presets)), presets);
}

TEST(Presets, SavingAndRemovingKeepStoredPositions) {
  std::vector<Preset> list;
  EXPECT_TRUE(add_preset(list, {"m", std::nullopt}));
  EXPECT_TRUE(add_preset(list, {"m", "high"}));  // a different preset
  EXPECT_FALSE(add_preset(list, {"m", std::nullopt}));
  EXPECT_EQ(list.size(), 2u);
  // The list holds two presets, so 2 is the first index out of range.
  EXPECT_FALSE(remove_preset_at(list, 2));
  EXPECT_TRUE(remove_preset_at(list, 0));
  EXPECT_EQ(list, (std::vector<Preset>{{"m", "high"}}));
}

TEST(Presets, RowsSortByLabelIdAndEffortPlace) {
  // With no models the places are all empty, so the three "z/two" rows fall back to the effort's
  // name: bogus (1), high (0), low (3).
  const std::vector<Preset> presets{
      {"z/two", "high"}, {"z/two", "bogus"}, {"a/one", std::nullopt}, {"z/two", "low"}, {"b/Alpha", std::nullopt},
  };
  // Without a host's list, ids stand for labels.
  EXPECT_EQ(preset_order(presets, nullptr), (std::vector<std::size_t>{2, 4, 1, 0, 3}));
  // Now "z/two" lists low before high, so its rows come as bogus (1, no place), low (3, place 0),
  // high (0, place 1). The label "Zeta" moves "a/one" from first to last.
  const std::vector<protocol::ModelInfo> models{model("z/two", "alpha", {"low", "high"}), model("a/one", "Zeta"),
                                                model("b/Alpha", "ALPHA")};
  // "alpha" and "ALPHA" are one label: the ids decide; an unlisted effort first.
  EXPECT_EQ(preset_order(presets, &models), (std::vector<std::size_t>{4, 1, 3, 0, 2}));
}

TEST(Presets, FitEffortAndModelSearch) {
  // This list has no "high", so "xhigh" ends at its last effort; the list with "high" in it shows
  // the step before that.
  const std::vector<std::string> three{"low", "medium", "max"};
  EXPECT_EQ(fit_effort("off", three), "low");
  EXPECT_EQ(fit_effort("minimal", three), "low");
  EXPECT_EQ(fit_effort("medium", three), "medium");
  EXPECT_EQ(fit_effort("xhigh", three), "max");
  EXPECT_EQ(fit_effort("xhigh", {"low", "high", "max"}), "high");
  EXPECT_EQ(fit_effort("high", {}), std::nullopt);

  const std::vector<protocol::ModelInfo> models{model("p/fast-1", "Quick Model"), model("p/deep-2", "Thinker"),
                                                model("q/fast-3", "Other")};
  const auto ids = [&](std::string_view search) {
    std::vector<std::string> out;
    for (const auto* m : matching_models(search, models)) out.push_back(m->id);
    return out;
  };
  EXPECT_EQ(ids(""), (std::vector<std::string>{"p/fast-1", "p/deep-2", "q/fast-3"}));
  EXPECT_EQ(ids("quick FAST"), std::vector<std::string>{"p/fast-1"});  // one word in the name, one in the id
  EXPECT_EQ(ids("  fast  "), (std::vector<std::string>{"p/fast-1", "q/fast-3"}));
  EXPECT_EQ(ids("nothing"), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmoran::desktop::composer
