#include "driver/contract/session_label.hpp"

#include <gtest/gtest.h>

namespace quv::contract {
namespace {

TEST(SessionLabel, ShownWithoutControlsWithSingleSpacesAndAtMost28Characters) {
  std::string han;
  for (int i = 0; i < 40; ++i) han += "\xE6\x97\xA5";  // 日
  std::string han_shown;
  for (int i = 0; i < 27; ++i) han_shown += "\xE6\x97\xA5";
  const struct {
    std::string label;
    std::optional<std::string> shown;
  } cases[] = {
      {"  build  agent\t1 ", "build agent1"},
      {"a \t b", "a b"},
      {"a\xC2\xA0" "b", "a b"},
      {"a\xE3\x80\x80\xE3\x80\x80" "b", "a b"},
      {" \t\x01\x7f\xC2\x85 ", std::nullopt},
      {"", std::nullopt},
      {std::string(28, 'x'), std::string(28, 'x')},
      {std::string(29, 'x'), std::string(27, 'x') + "\xE2\x80\xA6"},
      {han, han_shown + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_session_label(c.label), c.shown) << c.label;
}

// Anything a JSON string holds names a session, up to 4096 bytes, but a NUL.
TEST(SessionLabel, NamesASessionUpToItsBoundWithoutANul) {
  const struct {
    std::string label;
    std::optional<std::string> fault;
  } cases[] = {
      {std::string(4096, 'x'), std::nullopt},
      {"tab\tline\n\x7f \xE2\x80\xA8", std::nullopt},
      {std::string(4097, 'x'), "a session label can't be longer than 4096 bytes; use a shorter one"},
      {std::string("a\0b", 3), "a session label can't hold a NUL character"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_label_fault(c.label), c.fault) << c.label.size();
}

}  // namespace
}  // namespace quv::contract
