/*
 * Checks how a link's text resolves to a URL, thread or path target, and which rows, copied text
 * and toasts its menu then offers.
 */
#include "desktop/shell/link_menu.hpp"

#include <gtest/gtest.h>

namespace velmoran::desktop::thread {

using shell::LinkTarget;

namespace {

TEST(LinkMenu, TargetsAndTheirRows) {
  const auto thread = resolve_link("velmoran://thread/t-1", std::nullopt);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->kind, LinkTarget::Kind::Thread);
  EXPECT_EQ(link_heading(*thread), "velmoran://thread/t-1");
  const auto rows = link_menu_rows(*thread);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "Copy thread link");
  EXPECT_EQ(rows[0].copied, "velmoran://thread/t-1");
  EXPECT_EQ(rows[0].toast, "Link copied");
  EXPECT_EQ(rows[1].copied, "t-1");
  EXPECT_EQ(rows[1].toast, "Thread ID copied");

  // A relative path is joined to the directory given, while an absolute path keeps its text
  // whatever that directory is.
  EXPECT_EQ(resolve_link("src/main.cpp", "/srv/app")->text, "/srv/app/src/main.cpp");
  EXPECT_EQ(resolve_link("/etc/hosts", "/srv/app")->text, "/etc/hosts");
  EXPECT_EQ(link_menu_rows(*resolve_link("/etc/hosts", std::nullopt))[0].toast, "Path copied");
  EXPECT_EQ(resolve_link("ftp://example.org/x", std::nullopt)->kind, LinkTarget::Kind::Url);
  // A velmoran link that names no thread, and text of blanks alone, resolve to nothing.
  EXPECT_FALSE(resolve_link("velmoran://image/1", std::nullopt));
  EXPECT_FALSE(resolve_link("  ", std::nullopt));
}

}  // namespace
}  // namespace velmoran::desktop::thread
