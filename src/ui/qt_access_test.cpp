/*
 * Drives one real window on Qt's offscreen platform and checks what assistive technology would get
 * from it through `QAccessible`. The fixture opens the window, draws a frame and takes the root
 * interface; the test then reads and edits through that root's children and compares the results
 * with the window's element bounds and the field's own text. Frames are drawn by explicit `draw()`
 * calls, so a change to a view shows up in the interfaces after the next draw.
 */
#include "ui/qt_access.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QGuiApplication>
#include <QWindow>

#include "ui/div.hpp"
#include "ui/qt_platform.hpp"
#include "ui/testing/text_field.hpp"
#include "ui/text/test_fonts.hpp"

namespace velmoran::ui {
namespace {

struct Panel {
  Entity<testing::TextField> field;
  bool extra = true;
  AnyElement render(Window&, Context<Panel>&) {
    Div root;
    root.size_full()
                    .p(px(10))
                    .flex_col()
                    .child(div().id("send").access({.role = AccessRole::Button}).w(px(80)).h(px(20)).child("Send"))
                    .child(div().w(px(200)).h(px(20)).child(AnyView(field)));
    // Clearing `extra` and redrawing takes the label out of the tree while its siblings stay.
    if (extra) root.child(div().id("extra").access({.role = AccessRole::Label}).child("Extra"));
    return root;
  }
};

// A window of the Qt platform (offscreen) with a button, a field and a label.
class QtAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    text::test::pin_fontconfig();
    // Qt picks its platform plugin when the application object is constructed, so this has to come
    // before `QtPlatform`.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // `QGuiApplication` keeps references to `argc` and `argv`, which must outlive it; locals of
    // `SetUp` would be gone by the time the test body runs.
    static int argc = 1;
    static char name[] = "velmoran-qt-access-test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<App>(std::make_unique<QtPlatform>(argc, argv));
    // Made before the window, whose build callback dereferences `field_`.
    field_ = app_->new_entity<testing::TextField>(
        [](Context<testing::TextField>& c) { return testing::TextField(c.app().focus_handle()); });
    auto handle = app_->open_window(WindowOptions{.title = "access test", .bounds = Bounds{{0, 0}, {300, 120}}},
                                    [this](Window&, App& a) {
                                      panel_ = a.new_entity<Panel>([this](Context<Panel>&) { return Panel{*field_}; });
                                      return AnyView(*panel_);
                                    });
    ASSERT_TRUE(handle);
    window_ = app_->window(*handle);
    window_->draw();
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      if (w->title() == "access test") qwindow_ = w;
    }
    ASSERT_NE(qwindow_, nullptr);
    root_ = QAccessible::queryAccessibleInterface(qwindow_);
    ASSERT_NE(root_, nullptr);
  }

  // The first direct child with the role, or null when there is none.
  [[nodiscard]] QAccessibleInterface* child(QAccessible::Role role) const {
    for (int i = 0; i < root_->childCount(); ++i) {
      if (root_->child(i)->role() == role) return root_->child(i);
    }
    return nullptr;
  }
  // Element bounds are relative to the window while accessibility rectangles are in screen
  // coordinates, hence the mapping. The id must have been drawn in the last frame, as the optional
  // is dereferenced unchecked.
  [[nodiscard]] QRect on_screen(std::string_view id) const {
    const Bounds b = *window_->element_bounds(id);
    return QRect(qwindow_->mapToGlobal(QPoint(int(b.origin.x), int(b.origin.y))),
                 QSize(int(b.size.width), int(b.size.height)));
  }

  // Declared first so that it is destroyed last, after the entity handles below; the raw pointers
  // are borrowed.
  std::unique_ptr<App> app_;
  std::optional<Entity<testing::TextField>> field_;
  std::optional<Entity<Panel>> panel_;
  Window* window_ = nullptr;
  QWindow* qwindow_ = nullptr;
  QAccessibleInterface* root_ = nullptr;
};

TEST_F(QtAccessTest, TheWindowsTreeThroughQtsInterfaces) {
  EXPECT_EQ(root_->role(), QAccessible::Window);
  EXPECT_EQ(root_->text(QAccessible::Name), "access test");
  // Button, field and label: the plain divs around them add no nodes.
  ASSERT_EQ(root_->childCount(), 3);

  QAccessibleInterface* send = child(QAccessible::Button);
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->text(QAccessible::Name), "Send");
  EXPECT_EQ(send->rect(), on_screen("send"));
  EXPECT_EQ(send->parent(), root_);
  EXPECT_EQ(root_->indexOfChild(send), 0);
  EXPECT_EQ(root_->childAt(send->rect().center().x(), send->rect().center().y()), send);
  EXPECT_EQ(send->textInterface(), nullptr);

  // The field: its text read and edited in UTF-16 offsets.
  QAccessibleInterface* input = child(QAccessible::EditableText);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->text(QAccessible::Name), "field");
  EXPECT_TRUE(input->state().editable);
  EXPECT_TRUE(input->state().focusable);
  ASSERT_NE(input->editableTextInterface(), nullptr);
  // Eight UTF-16 units: six for "héllo " and a surrogate pair for the emoji.
  input->editableTextInterface()->insertText(0, QString::fromUtf8("h\u00e9llo \U0001F600"));
  // Removes the "h", which leaves the emoji at units 5 to 7, exactly the range replaced next.
  input->editableTextInterface()->deleteText(0, 1);
  input->editableTextInterface()->replaceText(5, 7, "you");
  EXPECT_EQ(app_->read(*field_).text(), "\u00e9llo you");
  window_->draw();
  QAccessibleTextInterface* text = input->textInterface();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(0, -1), QString::fromUtf8("\u00e9llo you"));
  // Unit 1 follows the "é"; counted in UTF-8 bytes it would fall inside that letter.
  EXPECT_EQ(text->text(1, 4), "llo");
  EXPECT_EQ(text->characterCount(), 8);
  EXPECT_EQ(text->cursorPosition(), 8);
  EXPECT_EQ(input->text(QAccessible::Value), QString::fromUtf8("\u00e9llo you"));
  const QRect first = text->characterRect(0);
  EXPECT_TRUE(on_screen("field").contains(first.center())) << first.x() << "," << first.y();
  EXPECT_EQ(text->offsetAtPoint(first.topLeft() + QPoint(1, 1)), 0);

  // A label reads its text and cannot be edited.
  QAccessibleInterface* extra = child(QAccessible::StaticText);
  ASSERT_NE(extra, nullptr);
  ASSERT_NE(extra->textInterface(), nullptr);
  EXPECT_EQ(extra->textInterface()->text(0, -1), "Extra");
  EXPECT_EQ(extra->editableTextInterface(), nullptr);

  // Ids stay with their elements; an element no longer drawn loses its interface.
  const QAccessible::Id send_id = QAccessible::uniqueId(send), extra_id = QAccessible::uniqueId(extra);
  app_->update(*panel_, [](Panel& p, Context<Panel>& c) {
    p.extra = false;
    c.notify();
  });
  // `extra` must not be dereferenced after this draw, so the label is looked up by its saved id.
  window_->draw();
  EXPECT_EQ(QAccessible::accessibleInterface(send_id), send);
  EXPECT_EQ(QAccessible::accessibleInterface(extra_id), nullptr);
  EXPECT_EQ(root_->childCount(), 2);
}

}  // namespace
}  // namespace velmoran::ui
