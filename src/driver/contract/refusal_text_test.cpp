/*
 * Feeds literal JSON to the refusal-code scan and to two record readers, and compares two
 * generated record schemas with their full text. The reader tests work through error messages,
 * where an empty string stands for a successful read, so a change of wording in the reader fails
 * here too.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "driver/contract/action_result.hpp"
#include "driver/contract/refusal_text.hpp"
#include "driver/contract/test_support.hpp"
#include "driver/contract/visual.hpp"
#include "driver/contract/windows.hpp"

namespace quv::contract {
namespace {

TEST(RefusalCodeFromText, TheFirstTextItemThatNamesACode) {
  struct Case {
    std::string content;
    std::optional<std::string> code;
  };
  // The second case puts a bare string, a nested array, a numeric text and an object without text
  // ahead of the match, and none of them may end the scan. In the third, an opening without its
  // close is passed over in favour of a later item. An empty code still counts as found, and a
  // capital R does not match.
  const std::vector<Case> cases{
      {R"([{"text":"refused (capture_expired): take a new screenshot"}])", "capture_expired"},
      {R"(["refused (a): x",["refused (b): y"],{"text":5},{"type":"image"},{"text":"refused (c): z"}])", "c"},
      {R"([{"text":"refused (no close"},{"text":"refused (later): x"}])", "later"},
      {R"([{"text":"refused (): empty"}])", ""},
      {R"([{"text":"Refused (x): y"},{"text":"refused x): y"}])", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    // The array needs a name of its own, because the span below points into it and must not
    // outlive it.
    const auto items = boost::json::parse(c.content).as_array();
    EXPECT_EQ(refusal_code_from_text(std::span(items.data(), items.size())), c.code) << c.content;
  }
}

// The two unit enumerations read as bare names or single-key maps whose
// payload is null, matched whole and case-sensitively.
TEST(ContractFragments, UnitVariantsReadTheirNamesOnly) {
  // The kind is spliced in as raw JSON, so callers pass the quotes themselves and can pass an
  // object just as well.
  const auto region = [](std::string_view kind) {
    return test::tree_error<VisualRegion>(
        R"({"id":"r","kind":)" + std::string(kind) +
        R"(,"bounds":{"x":0,"y":0,"width":1,"height":1},"confidence":1,"interactive":false})");
  };
  EXPECT_EQ(region(R"("icon")"), "");
  EXPECT_EQ(region(R"({"icon":null})"), "");
  EXPECT_EQ(region(R"("Text")"), "unknown variant `Text`, expected `text` or `icon`");
  EXPECT_EQ(region(R"("ICON")"), "unknown variant `ICON`, expected `text` or `icon`");
  auto delivery = &test::tree_error<ActionDelivery>;
  EXPECT_EQ(delivery(R"({"mode":{"foreground":null}})"), "");
  // The variant name is right here; it is the payload that fails, because it is not null.
  EXPECT_EQ(delivery(R"({"mode":{"foreground":true}})"), "invalid type: boolean `true`, expected unit variant");
  // With more than two variants the message changes from "a or b" to "one of" and a list.
  EXPECT_EQ(delivery(R"({"mode":"Unknown"})"),
            "unknown variant `Unknown`, expected one of `background`, `foreground`, `not_applicable`, `unknown`");
}

// The definitions the schema generator stores under each record's name.
TEST(ContractFragments, RecordSchemasAsDefined) {
  const auto written = [](boost::json::object s) { return json::write_sorted(boost::json::value(std::move(s))); };
  // The description is present at this level, whereas the published documents are tested to have
  // none. The hint may be null or absent, as it is not among the required members.
  EXPECT_EQ(written(json::schema_of<ActionError>()),
            R"({"additionalProperties":false,"description":"Why a `refused` action sent no input, and what to do )"
            R"(instead.","properties":{"code":{"type":"string"},"hint":{"type":["string","null"]}},)"
            R"("required":["code"],"type":"object"})");
  // No additionalProperties member appears here, so unlike ActionError this record's schema leaves
  // other members open.
  EXPECT_EQ(written(json::schema_of<ElementCustomAction>()),
            R"({"properties":{"name":{"type":"string"},"raw":{"type":"string"}},"required":["name","raw"],)"
            R"("type":"object"})");
  EXPECT_EQ(ActionEscalation::json_name, "ActionEscalation");
}

}  // namespace
}  // namespace quv::contract
