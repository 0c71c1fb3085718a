// Edits of a host's threads and projects through its outbox: each shown at
// once, stored with the host's outbox, and sent one at a time in order; a
// reply settles the change in flight and sends the next.

#include "base/log.hpp"
#include "desktop/shell/shared_state.hpp"

namespace velmoran::desktop::shell {
namespace {

constexpr std::string_view kTarget = "velmoran_desktop::app";

}  // namespace

void SharedState::submit_change(const std::string& host, services::Change change) {
  HostEntry* h = find_host(host);
  if (!h) return;
  services::apply_change(change, h->projects, h->threads.edit());
  h->outbox.push(std::move(change));
  persist_outbox(*h);
  send_next_change(host);
}

void SharedState::send_next_change(const std::string& host) {
  const std::uint64_t id = next_request_id();
  HostEntry* h = find_host(host);
  if (!h) return;
  if (auto message = h->outbox.take_next(id)) send_to_host(host, std::move(*message));
}

void SharedState::persist_outbox(const HostEntry& host) {
  auto written = cache->with([&](services::DesktopCache& c) { return c.write_outbox(host.name, host.outbox.changes()); });
  if (!written) log::warn(kTarget, "outbox: " + written.error().full());
}

bool SharedState::settle_outbox_reply(const std::string& host, std::uint64_t reply_to) {
  HostEntry* h = find_host(host);
  if (!h || !h->outbox.take_answered_change(reply_to)) return false;
  persist_outbox(*h);
  send_next_change(host);
  return true;
}

SharedState::OutboxRefusal SharedState::refuse_outbox_change(const std::string& host, std::uint64_t reply_to,
                                                             std::string_view message) {
  // A host that cannot store the change now may later: it is kept, in its
  // place, and sent again at a pace rather than dropped.
  if (HostEntry* h = find_host(host); h && services::refusal_may_pass(message)) {
    const bool first = !h->outbox.refused_last();
    if (h->outbox.hold_answered_change(reply_to, now_ms())) return {.ours = true, .held = true, .first = first};
  }
  return {.ours = settle_outbox_reply(host, reply_to)};
}

void SharedState::send_held_changes() {
  for (HostEntry& h : hosts) {
    if (h.outbox.end_hold(now_ms())) send_next_change(h.name);
  }
}

}  // namespace velmoran::desktop::shell
