#pragma once

// The active theme is one slot for the whole process: a test that sets it
// puts back the one it found, so tests after it in the same process draw in
// the theme they expect.

#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::widgets::test {

class ThemeForTest {
 public:
  explicit ThemeForTest(const Theme& theme) : before_(current_theme()) { set_current_theme(theme); }
  ~ThemeForTest() { set_current_theme(before_); }
  ThemeForTest(const ThemeForTest&) = delete;
  ThemeForTest& operator=(const ThemeForTest&) = delete;

 private:
  Theme before_;
};

}  // namespace velmoran::desktop::widgets::test
