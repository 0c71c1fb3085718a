/*
 * Keeps the toasts in a queue ordered by when they were last raised, one entry per text, and picks
 * the few still on screen.
 */
#include "desktop/shell/toasts.hpp"

#include <algorithm>

namespace velmoran::desktop::shell {

std::size_t ToastList::push(std::string text, std::optional<std::pair<std::string, std::string>> thread, std::int64_t at) {
  std::uint32_t count = 1;
  if (auto same = std::ranges::find(entries_, text, &Toast::text); same != entries_.end()) {
    count = same->count + 1;
    // Erased before the limit is tested, so repeating a text in a full history drops no other
    // toast. The new entry starts undismissed and shows again.
    entries_.erase(same);
  }
  if (entries_.size() >= kToastHistoryLimit) entries_.pop_front();
  entries_.push_back(Toast{std::move(text), std::move(thread), at, count, false});
  return entries_.size();
}

std::vector<const Toast*> ToastList::shown(std::int64_t now) const {
  std::vector<const Toast*> out;
  for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < kToastsShown; ++it) {
    // Dismissed toasts use up none of the three places. The pointers hold until the list changes.
    if (!it->dismissed && now - it->at < kToastShownMs) out.push_back(&*it);
  }
  std::ranges::reverse(out);
  return out;
}

void ToastList::dismiss(std::string_view text) {
  if (auto same = std::ranges::find(entries_, text, &Toast::text); same != entries_.end()) same->dismissed = true;
}

void ToastList::remove(std::string_view text) {
  std::erase_if(entries_, [&](const Toast& t) { return t.text == text; });
}

}  // namespace velmoran::desktop::shell
