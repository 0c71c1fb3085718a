/*
 * Checks how a streamed reply and the way its exchange ended settle into the final assistant
 * message, and how token counts turn into cost. The stop reason depends on the calls left after
 * cleaning as well as on the wire, so the cases vary content, stop and end together. Pricing is
 * tested apart, around the edge of the long tier.
 */
#include <gtest/gtest.h>

#include "agent/proxy/client.hpp"

namespace velmoran::agent::proxy {
namespace {

TEST(FinishReply, StopErrorAndCleanedContent) {
  Model model;
  model.id = "m";
  auto with = [](std::vector<Block> content, std::optional<Stop> stop) {
    StreamedReply r;
    r.content = std::move(content);
    r.stop = stop;
    return r;
  };
  // Null arguments mark a call whose arguments never came: it is dropped, and with no call left
  // tool_use becomes end.
  const Block call_without_args = ToolCallBlock{"t", "n", nullptr};
  const Block call = ToolCallBlock{"t", "n", boost::json::object()};
  struct Case {
    const char* name;
    StreamedReply reply;
    ExchangeEnd end;
    Stop stop;
    std::optional<std::string> error;
    std::size_t blocks;
  };
  const std::vector<Case> cases{
      {"tool use whose calls lack arguments ends", with({TextBlock{"a"}, call_without_args}, Stop::tool_use), {}, Stop::end, {}, 1},
      {"calls make tool use whatever the wire said", with({call}, Stop::end), {}, Stop::tool_use, {}, 1},
      {"max tokens stays with calls", with({call}, Stop::max_tokens), {}, Stop::max_tokens, {}, 1},
      {"no stop reason fails", with({TextBlock{""}, ThinkingBlock{"", std::nullopt, false}, ThinkingBlock{"", "s", false}}, std::nullopt),
       {}, Stop::error, "The reply ended without saying why.", 1},
      {"aborted keeps the text", with({TextBlock{"partial"}}, std::nullopt), Aborted{}, Stop::aborted, {}, 1},
      {"failure keeps the text", with({TextBlock{"partial"}}, std::nullopt), Failure{"broke", FailureKind::transient()}, Stop::error, "broke", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = finish_reply(model, c.reply, c.end);
    EXPECT_EQ(out.assistant.stop, c.stop);
    EXPECT_EQ(out.assistant.error, c.error);
    // An abort is no failure: a Failure comes back exactly when the stop is error.
    EXPECT_EQ(out.failure.has_value(), c.stop == Stop::error);
    EXPECT_EQ(out.assistant.content.size(), c.blocks);
  }
}

TEST(FinishReply, PricesWithTheLongTierOnlyAboveItsSize) {
  Price price{3, 15, 0.3, 3.75, Tier{200000, 6, 22.5, 0.6, 7.5}};
  EXPECT_DOUBLE_EQ(price_usage(price, {200000, 0, 0, 0, 0}).cost.input, 200000 * 3 / 1e6);
  // Cache writes count towards the size: 199001 + 1000 = 200001, one above 200000, and then the
  // whole input costs 6 rather than 3.
  EXPECT_DOUBLE_EQ(price_usage(price, {199001, 10, 0, 1000, 400}).cost.input, 199001 * 6 / 1e6);
  // Of the 1000 tokens written, 400 cost twice the input price and the other 600 the cache write
  // price.
  EXPECT_DOUBLE_EQ(price_usage(price, {100, 0, 0, 1000, 400}).cost.cache_write, (400 * 2 * 3 + 600 * 3.75) / 1e6);
  EXPECT_DOUBLE_EQ(price_usage(price, {100, 0, 0, 10, 400}).cost.cache_write, 10 * 2 * 3 / 1e6);  // at most all writes
  EXPECT_EQ(price_usage(Price{}, {5, 5, 5, 5, 5}).cost, Cost{});
}

}  // namespace
}  // namespace velmoran::agent::proxy
