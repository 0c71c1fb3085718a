#include "driver/engine/results.hpp"

#include <gtest/gtest.h>

namespace quv::engine {
namespace {

// Both plain shapes carry their one text exactly as given; only the error
// shape sets the flag, and neither brings structured content.
TEST(PlainResults, OneTextItemCarriedUnchangedAndOnlyTheErrorFlagged) {
  for (const std::string text : {"", "Missing required integer field window_id.", "line one\nline two \u2014 \u2705"}) {
    const ToolResult error = tool_error_result(text);
    const ToolResult plain = text_tool_result(text);
    for (const ToolResult* r : {&error, &plain}) {
      ASSERT_EQ(r->content.size(), 1u) << text;
      EXPECT_EQ(r->content.front(), ContentItem::of_text(text));
      EXPECT_FALSE(r->structured) << text;
    }
    EXPECT_EQ(error.is_error, std::optional(true));
    EXPECT_EQ(plain.is_error, std::nullopt);
  }
}

}  // namespace
}  // namespace quv::engine
