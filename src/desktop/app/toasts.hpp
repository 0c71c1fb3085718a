#pragma once

// The toast history: every short message the desktop raised, newest last,
// a text raised again moved to the end with its count, at most 100 kept.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmoran::desktop::app {

struct Toast {
  std::string text;
  std::optional<std::pair<std::string, std::string>> thread;  // host and thread id it leads to
  std::int64_t at = 0;                                        // ms since the Unix epoch
  std::uint32_t count = 1;                                    // raised this often while kept
  bool dismissed = false;
};

inline constexpr std::size_t kToastHistoryLimit = 100;
inline constexpr std::int64_t kToastShownMs = 8000;
inline constexpr std::size_t kToastsShown = 3;

class ToastHistory {
 public:
  void push(std::string text, std::optional<std::pair<std::string, std::string>> thread, std::int64_t at);
  [[nodiscard]] const std::deque<Toast>& entries() const { return entries_; }
  // The toasts on screen at `now`: the newest that are not dismissed and
  // younger than 8 s, at most 3, oldest first.
  [[nodiscard]] std::vector<const Toast*> shown(std::int64_t now) const;

 private:
  std::deque<Toast> entries_;
};

}  // namespace velmoran::desktop::app
