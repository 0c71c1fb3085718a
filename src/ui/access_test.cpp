#include "ui/access.hpp"

#include <gtest/gtest.h>

#include "ui/div.hpp"
#include "ui/testing/test_app_context.hpp"
#include "ui/testing/text_field.hpp"
#include "ui/tooltip.hpp"

namespace velmoran::ui {
namespace {

using namespace std::chrono_literals;
using testing::TestAppContext;

struct Form {
  Entity<testing::TextField> field;
  std::size_t rows_before = 0;  // id-less rows ahead of the rest

  AnyElement render(Window&, Context<Form>&) {
    Div root;
    root.id("form").size_full().flex_col();
    for (std::size_t i = 0; i < rows_before; ++i) root.child(div().h(px(10)).child("row " + std::to_string(i)));
    root.child(div().id("send").access({.role = AccessRole::Button}).w(px(80)).h(px(20)).child(" Send "))
        .child(div().id("attach").access({.role = AccessRole::Button}).size(px(20)).tooltip(Tooltip::text("Attach a file")))
        .child(div().id("more").access({.role = AccessRole::Button}).size(px(20)))
        .child(div().id("close").access({.role = AccessRole::Button, .label = "Close"}).size(px(20)).child("x"))
        .child(div()
                   .id("options")
                   .access({.role = AccessRole::CheckBox, .states = {.checked = false}})
                   .tooltip(Tooltip::text("unused: the text is visible"))
                   .child("Wrap lines"))
        .child(div().access({}).h(px(40)).child("Notes").child(div().id("kept").h(px(20)).child("kept")))
        .child(div().id("clip").h(px(20)).overflow_hidden().child(
            div().mt(px(30)).child(div().id("hidden").access({.role = AccessRole::Button}).h(px(10)).child("Gone"))))
        .child(div().w(px(300)).h(px(20)).child(AnyView(field)))
        .child(div().opacity(0).child(div().id("faded").access({.role = AccessRole::Button}).h(px(10)).child("Faded")))
        .child(div().opacity(0).hover([](Style& s) { s.opacity = 1; }).child(
            div().id("on-hover").access({.role = AccessRole::Button}).h(px(10)).child("On hover")));
    return root;
  }
};

struct FormFixture {
  TestAppContext cx;
  Entity<testing::TextField> field = cx.app().new_entity<testing::TextField>(
      [](Context<testing::TextField>& c) { return testing::TextField(c.app().focus_handle()); });
  TestAppContext::Opened<Form> opened = cx.open_window<Form>([this](Window&, Context<Form>&) { return Form{field}; });
  testing::TestWindow& window = opened.window;
  [[nodiscard]] const AccessTree& tree() const { return window.window().access_tree(); }
};

// The visible label, else the tooltip, else the id; text drawn in a group
// is a label of its own; an element clipped away or fully transparent
// (with no hover to show it) is offscreen.
TEST(AccessTree, NamesRolesAndStatesOfAForm) {
  FormFixture f;
  EXPECT_EQ(f.window.dump_access_tree(),
            "window \"test\" [active]\n"
            "  button \"Send\"\n"
            "  button \"Attach a file\"\n"
            "  button \"more\"\n"
            "  button \"Close\"\n"
            "  check box \"Wrap lines\" [not checked]\n"
            "  group \"\"\n"
            "    label \"Notes\"\n"
            "    label \"kept\"\n"
            "  button \"Gone\" [offscreen]\n"
            "  text input \"field\" [focusable]\n"
            "  button \"Faded\" [offscreen]\n"
            "  button \"On hover\"\n");
  const auto send = f.tree().find_by_role(AccessRole::Button, "Send");
  ASSERT_TRUE(send);
  EXPECT_EQ(f.tree().node(*send).bounds, f.window.element_bounds("send"));
}

// A node's key is its element's id path, whatever else the frame draws, so
// the platform keeps one object per element.
TEST(AccessTree, KeysFollowIdPathsAcrossFrames) {
  FormFixture f;
  const auto send = f.tree().find("form.send");
  ASSERT_TRUE(send);
  EXPECT_EQ(f.tree().node(*send).name, "Send");
  const std::string field_key = f.tree().node(f.tree().nodes().size() - 1).key;
  // Text is keyed by the nearest id it is drawn inside, so a row's label
  // stays its row's however many rows come before it.
  const auto kept = f.tree().find_by_role(AccessRole::Label, "kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(f.tree().node(*kept).key, "form.kept/text:0");

  f.cx.app().update(f.opened.root, [](Form& form, Context<Form>& c) {
    form.rows_before = 2;
    c.notify();
  });
  f.window.draw();
  const auto moved = f.tree().find("form.send");
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, *send) << "two labels now come first";
  EXPECT_EQ(f.tree().node(*moved).name, "Send");
  EXPECT_TRUE(f.tree().find(field_key));
  const auto kept_now = f.tree().find("form.kept/text:0");
  ASSERT_TRUE(kept_now);
  EXPECT_EQ(f.tree().node(*kept_now).name, "kept");
}

struct Shell {
  Entity<Form> form;
  int renders = 0;
  AnyElement render(Window&, Context<Shell>&) {
    ++renders;
    return div().id("shell").access({.role = AccessRole::Dialog}).size_full().child(
        AnyView(form).cached(style_of().size_full()));
  }
};

// A clean view's nodes are carried into a frame that re-renders only its
// parent, under the node that parent draws now.
TEST(AccessTree, ACachedViewKeepsItsNodesUnderItsParent) {
  TestAppContext cx;
  auto field = cx.app().new_entity<testing::TextField>(
      [](Context<testing::TextField>& c) { return testing::TextField(c.app().focus_handle()); });
  auto form = cx.app().new_entity<Form>([&](Context<Form>&) { return Form{field}; });
  auto opened = cx.open_window<Shell>([&](Window&, Context<Shell>&) { return Shell{form}; });
  const std::string first = opened.window.window().access_tree().dump();
  cx.app().update(opened.root, [](Shell&, Context<Shell>& c) { c.notify(); });
  opened.window.draw();
  EXPECT_EQ(cx.app().read(opened.root).renders, 2);
  const AccessTree& tree = opened.window.window().access_tree();
  EXPECT_EQ(tree.dump(), first);
  const auto send = tree.find("shell.form.send");
  ASSERT_TRUE(send);
  EXPECT_EQ(tree.node(tree.node(*send).parent).role, AccessRole::Dialog);
}

// The focused input is marked, holds the field's text as its value, and
// the tree points at it; a tooltip shown hangs under its element.
TEST(AccessTree, FocusTextAndTooltips) {
  FormFixture f;
  f.window.window().focus(f.cx.app().read(f.field).focus_handle());
  f.window.simulate_input("hello");
  f.window.draw();
  const auto focused = f.tree().focused();
  ASSERT_TRUE(focused);
  const AccessNode& input = f.tree().node(*focused);
  EXPECT_EQ(input.role, AccessRole::TextInput);
  EXPECT_TRUE(input.states.focused);
  EXPECT_EQ(input.current_value(), "hello");

  f.window.window().blur();
  f.window.draw();
  EXPECT_FALSE(f.tree().focused());
  EXPECT_FALSE(f.tree().node(*f.tree().find(input.key)).states.focused);

  const auto attach = f.window.element_bounds("attach");
  ASSERT_TRUE(attach);
  f.window.simulate_mouse_move(attach->center());
  f.cx.advance_clock(kTooltipDelay + 10ms);
  f.window.draw();
  const auto tip = f.tree().find_by_role(AccessRole::ToolTip, "Attach a file");
  ASSERT_TRUE(tip) << f.tree().dump();
  EXPECT_EQ(f.tree().node(f.tree().node(*tip).parent).key, "form.attach");
}

struct Titled {
  int renders = 0;
  AnyElement render(Window& window, Context<Titled>&) {
    ++renders;
    window.set_title("Thread: fix the build");
    return div().size_full();
  }
};

// The window's node is named by its title; a view that sets the same
// title every time it renders asks for no frames beyond the one after it
// changed.
TEST(AccessTree, TheWindowIsNamedByItsTitle) {
  TestAppContext cx;
  auto opened = cx.open_window<Titled>([](Window&, Context<Titled>&) { return Titled{}; });
  cx.advance_clock(std::chrono::seconds(1));
  EXPECT_EQ(opened.window.window().access_tree().node(0).name, "Thread: fix the build");
  EXPECT_EQ(cx.app().read(opened.root).renders, 2);
}

}  // namespace
}  // namespace velmoran::ui
