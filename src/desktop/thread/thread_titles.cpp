// Titles waited for: each wait ends with its thread's titled or warning
// event, or with the reply to the retitle that asked for it.

#include "desktop/thread/thread_titles.hpp"

#include <algorithm>

namespace velmoran::desktop::thread {

using shell::HostEntry;
using shell::SharedState;

void ThreadTitles::regenerate_title(const std::string& host, const std::string& thread_id, SharedState& shared) {
  // One retitle per thread at a time: with two in flight, the first reply would end the wait while
  // the second was still due.
  if (retitle_pending(host, thread_id)) return;
  const HostEntry* h = shared.find_host(host);
  if (!h || !h->connected()) return;
  const std::uint64_t id = shared.next_request_id();
  shared.send_to_host(host, protocol::request::RetitleThread{id, thread_id, shared.settings.title.model,
                                                             shared.settings.title.reasoning});
  // Overwrites an earlier start, so a thread already waiting gets a full minute from now.
  titling_[std::pair(host, thread_id)] = shared.now_ms();
  retitles_[id] = std::pair(host, thread_id);
}

bool ThreadTitles::retitle_pending(const std::string& host, const std::string& thread_id) const {
  const auto key = std::pair(host, thread_id);
  // The map is keyed by request id, so finding a thread means scanning its values.
  return std::ranges::any_of(retitles_, [&](const auto& r) { return r.second == key; });
}

void ThreadTitles::drop_retitles_of(const std::string& host) {
  std::erase_if(retitles_, [&](const auto& r) {
    if (r.second.first != host) return false;
    // Erases from titling_, not from the map being walked. Waits begun by start_titling with no
    // retitle behind them stay until an event or expire ends them.
    end_titling(r.second.first, r.second.second);
    return true;
  });
}

void ThreadTitles::expire(std::int64_t now_ms) {
  constexpr std::int64_t kLongestWaitSeconds = 60;
  // The division drops the remainder: a wait of 59,999 ms counts as 59 seconds and stays, one of
  // 60,000 ms ends.
  std::erase_if(titling_, [&](const auto& t) { return (now_ms - t.second) / 1000 >= kLongestWaitSeconds; });
  // Runs second because it goes by what is left in titling_.
  std::erase_if(retitles_, [&](const auto& r) { return !titling_.contains(r.second); });
}

bool ThreadTitles::titling(const std::string& host, const std::string& thread_id) const {
  return titling_.contains(std::pair(host, thread_id));
}

void ThreadTitles::start_titling(const std::string& host, const std::string& thread_id, std::int64_t since) {
  titling_[std::pair(host, thread_id)] = since;
}

void ThreadTitles::end_titling(const std::string& host, const std::string& thread_id) {
  titling_.erase(std::pair(host, thread_id));
}

bool ThreadTitles::on_title_event(const std::string& host, const std::string& thread_id, const protocol::Event& event) {
  if (std::holds_alternative<protocol::Event::Warning>(event)) {
    // Only the wait ends here. A retitle in flight stays in retitles_ until its reply, expire or
    // the loss of its host, and blocks another until then.
    end_titling(host, thread_id);
  } else if (std::holds_alternative<protocol::Event::Titled>(event)) {
    // A retitle in flight ends with its own reply.
    const auto pair = std::pair(host, thread_id);
    if (std::ranges::any_of(retitles_, [&](const auto& r) { return r.second == pair; })) return false;
    end_titling(host, thread_id);
    return true;
  }
  return false;
}

bool ThreadTitles::retitle_reply(const std::string& host, std::uint64_t reply_to) {
  const auto found = retitles_.find(reply_to);
  // A reply from a different host leaves the entry in place.
  if (found == retitles_.end() || found->second.first != host) return false;
  // Taken out before the erase, which destroys the entry that holds it.
  const std::string thread_id = std::move(found->second.second);
  retitles_.erase(found);
  end_titling(host, thread_id);
  return true;
}

}  // namespace velmoran::desktop::thread
