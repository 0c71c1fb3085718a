#pragma once

// Generated titles the desktop waits for: a thread it created, until its
// host names it, and a title asked for again, until its reply comes.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "desktop/shell/shared_state.hpp"
#include "protocol/event.hpp"

namespace velmoran::desktop::thread {

class ThreadTitles {
 public:
  // Whether the desktop waits for the thread's title, and whether a regeneration of it is in flight.
  [[nodiscard]] bool titling(const std::string& host, const std::string& thread_id) const;
  [[nodiscard]] bool retitle_pending(const std::string& host, const std::string& thread_id) const;
  // The desktop waits for a title since `since` (a thread it created).
  void start_titling(const std::string& host, const std::string& thread_id, std::int64_t since);
  // Asks the host to name the thread again with the title settings; a
  // request that cannot leave sets no mark, as nothing would clear it.
  void regenerate_title(const std::string& host, const std::string& thread_id, shell::SharedState& shared);
  void end_titling(const std::string& host, const std::string& thread_id);
  // A thread's warning or titled event ends its wait, unless a retitle in
  // flight ends it. True for a titled event that ended it: the root redraws.
  bool on_title_event(const std::string& host, const std::string& thread_id, const protocol::Event& event);
  // Whether the reply answered a retitle of that host (its titling ends).
  bool retitle_reply(const std::string& host, std::uint64_t reply_to);
  // A host gone: its retitles in flight will not be answered.
  void drop_retitles_of(const std::string& host);
  // Waits a minute old or more end; so do the retitles of threads no longer waited for.
  void expire(std::int64_t now_ms);

 private:
  // Threads waiting for a generated title, since when; and the retitles asked, by request id.
  std::map<std::pair<std::string, std::string>, std::int64_t> titling_;
  std::map<std::uint64_t, std::pair<std::string, std::string>> retitles_;
};

}  // namespace velmoran::desktop::thread
