/*
 * Keeps raised messages in a deque ordered by their last push, which lets the limit drop from the
 * front and the on-screen choice start from the back.
 */
#include "desktop/app/toasts.hpp"

#include <algorithm>

namespace velmoran::desktop::app {

void ToastHistory::push(std::string text, std::optional<std::pair<std::string, std::string>> thread, std::int64_t at) {
  std::uint32_t count = 1;
  if (auto same = std::ranges::find(entries_, text, &Toast::text); same != entries_.end()) {
    count = same->count + 1;
    entries_.erase(same);
  }
  // A repeated text was erased above and freed its slot, so at 100 entries only a new text drops
  // the oldest.
  if (entries_.size() >= kToastHistoryLimit) entries_.pop_front();
  entries_.push_back(Toast{std::move(text), std::move(thread), at, count, false});
}

std::vector<const Toast*> ToastHistory::shown(std::int64_t now) const {
  std::vector<const Toast*> out;
  for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < kToastsShown; ++it) {
    if (!it->dismissed && now - it->at < kToastShownMs) out.push_back(&*it);
  }
  std::ranges::reverse(out);
  return out;
}

}  // namespace velmoran::desktop::app
