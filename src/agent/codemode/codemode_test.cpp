#include "agent/codemode/codemode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/codemode/codemode_fixture.hpp"

namespace velmoran::agent::codemode {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(CodemodeTest, ASettledBatchOfThreeToolsIsRenderedWithItsImage) {
  auto out = run_code(R"(
const [said, shot, broke] = await Promise.allSettled([tools.echo({x: 1}), tools.snap({}), tools.fail({})]);
text(said.value);
image(shot.value);
console.log("failed:", broke.reason.message);
text(shot.value.note);
)");
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_FALSE(out->is_error);
  ASSERT_EQ(out->content.size(), 3u);
  const auto& head = std::get<protocol::Block::Text>(out->content[0]).text;
  EXPECT_THAT(head, StartsWith("Script completed\nWall time 0.0 seconds\nOutput:\n==> text 1/2 <==\n"
                               "echo {\"x\":1}\n[Image saved to "));
  EXPECT_THAT(head, HasSubstr("/velmoran-codemode-"));
  EXPECT_THAT(head, HasSubstr(".png (image/png, 70B)]"));
  EXPECT_EQ(std::get<protocol::Block::Image>(out->content[1]), (protocol::Block::Image{"image/png", tiny_png()}));
  EXPECT_EQ(std::get<protocol::Block::Text>(out->content[2]).text,
            "==> text 2/2 <==\na dot\n<console_output>\nfailed: it broke\n</console_output>");
}

}  // namespace
}  // namespace velmoran::agent::codemode
