#pragma once

// The toast history: every short message the desktop raised, newest last,
// a text raised again moved to the end with its count, at most 100 kept.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/widgets/toasts.hpp"

namespace velmoran::desktop::shell {

using widgets::Toast;

inline constexpr std::size_t kToastHistoryLimit = 100;
inline constexpr std::int64_t kToastShownMs = 8000;
inline constexpr std::size_t kToastsShown = 3;

class ToastList {
 public:
  // The new length.
  std::size_t push(std::string text, std::optional<std::pair<std::string, std::string>> thread, std::int64_t at);
  [[nodiscard]] const std::deque<Toast>& entries() const { return entries_; }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  // The toasts on screen at `now`: the newest that are not dismissed and
  // younger than 8 s, at most 3, oldest first.
  [[nodiscard]] std::vector<const Toast*> shown(std::int64_t now) const;
  // Closes the card of the first toast of that text; it stays in the history.
  void dismiss(std::string_view text);
  // Takes every toast of that text out of the history.
  void remove(std::string_view text);
  void clear() { entries_.clear(); }

 private:
  std::deque<Toast> entries_;
};

}  // namespace velmoran::desktop::shell
