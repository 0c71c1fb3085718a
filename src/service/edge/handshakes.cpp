/*
 * Holds each connection from admission until its Opening is dropped or it is closed to make room,
 * with a count of openings per address. admit enters the newcomer first and then removes one
 * victim if either cap is exceeded, so both caps hold again when it returns. An entry that goes
 * before its head has come leaves a strike on its address, which makes that address's later
 * openings likelier victims. One mutex guards both maps: admit, leave and reach take it, and the
 * private helpers they call expect it held.
 */
#include "service/edge/handshakes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace velmoran::service::edge {

std::string peer_group(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  // Clears the low 64 bits, so 2001:db8:1:2:aaaa::1 and 2001:db8:1:2:ffff::3 both become
  // 2001:db8:1:2::/64 and share one count.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::uint64_t Handshakes::Address::strikes_at(Instant now) {
  // Only whole half-lives count: 5 strikes read 12 s later are halved twice, to 1, and halved
  // moves on by 10 s. The remaining 2 s still count toward the next halving, however often this is
  // called.
  const auto halvings = (now - halved) / kStrikeHalfLife;
  strikes = halvings >= 64 ? 0 : strikes >> halvings;
  halved += halvings * kStrikeHalfLife;
  return strikes;
}

void Handshakes::Address::strike(Instant now) {
  // The first strike after none starts a half-life of its own; otherwise it could wear off as soon
  // as an older period ran out.
  if (strikes_at(now) == 0) halved = now;
  ++strikes;
}

Handshakes::Admitted Handshakes::admit(std::string peer, std::function<void()> close) {
  std::function<void()> evicted;
  Admitted out;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_->now();
    id = ++next_;
    const auto address = addresses_.try_emplace(std::move(peer)).first;
    ++address->second.held;
    open_.emplace(id, Entry{address, now, Stage::silent, std::move(close)});
    const bool peer_over = address->second.held > per_peer_;
    if (peer_over || open_.size() > cap_) {
      const Addresses::iterator only = peer_over ? address : addresses_.end();
      // Written before the victim goes, so its counts include the new opening. last_close_ moves
      // at every close, told or not, so closes 30 s apart remain one flood.
      if (!last_close_ || now - *last_close_ >= kFloodQuiet) out.flood = flood_text(only, now);
      last_close_ = now;
      // The new opening is always there to go.
      const auto it = victim(peer_over ? &address->second : nullptr, now);
      evicted = std::move(it->second.close);
      // Struck before forget, which would otherwise erase an address left with no openings and
      // lose the record.
      it->second.address->second.strike(now);
      forget(it);
    }
    sweep(now);
  }
  // Runs with the mutex free: closing a connection may drop its Opening, and leave takes the same
  // mutex.
  if (evicted) evicted();
  out.opening = std::make_unique<Opening>(shared_from_this(), id);
  return out;
}

Handshakes::Entries::iterator Handshakes::victim(const Address* only, Instant now) {
  auto chosen = open_.end();
  std::tuple<bool, std::uint64_t, int> worst{};
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    const Entry& entry = it->second;
    Address& address = entry.address->second;
    if (entry.stage == Stage::head || (only && &address != only)) continue;
    const std::uint64_t strikes = address.strikes_at(now);
    const bool may_not_wait = strikes > 0 || now - entry.since >= kOpeningGrace;
    // Silent before heard: the stage counts down.
    const std::tuple<bool, std::uint64_t, int> looks{may_not_wait, address.held + strikes,
                                                     -static_cast<int>(entry.stage)};
    // Tuples compare left to right, so the sum of openings and strikes matters only between equals
    // in waiting. The strict comparison keeps the oldest on a tie, as ids grow with each
    // admission.
    if (chosen == open_.end() || looks > worst) {
      chosen = it;
      worst = looks;
    }
  }
  return chosen;
}

// Who the flood comes from, for an operator to keep out: the address over
// its own cap, or the number of addresses and those that hold the most.
std::string Handshakes::flood_text(Addresses::iterator only, Instant now) {
  if (only != addresses_.end()) {
    return fmt::format(
        "{} connections from {} are in their opening, past the cap of {} for one address: its slowest are closed "
        "while it lasts; if it goes on, block it",
        only->second.held, only->first, per_peer_);
  }
  std::vector<Addresses::iterator> from;
  for (const auto& [id, entry] : open_) {
    if (std::ranges::find(from, entry.address) == from.end()) from.push_back(entry.address);
  }
  const auto most = std::min<std::size_t>(3, from.size());
  // strikes_at writes to the address, but repeating it with the same now changes nothing, so the
  // order holds steady during the sort.
  std::ranges::partial_sort(from, from.begin() + static_cast<std::ptrdiff_t>(most), [now](auto a, auto b) {
    return a->second.held + a->second.strikes_at(now) > b->second.held + b->second.strikes_at(now);
  });
  std::string names;
  for (std::size_t i = 0; i < most; ++i) names += (i ? ", " : "") + from[i]->first;
  return fmt::format(
      "{} connections from {} addresses are in their opening, past the cap of {} (the most from {}): the slowest "
      "to send their request are closed while it lasts; if it goes on, block those addresses",
      open_.size(), from.size(), cap_, names);
}

void Handshakes::forget(Entries::iterator it) {
  const auto address = it->second.address;
  open_.erase(it);
  if (--address->second.held == 0 && address->second.strikes == 0) addresses_.erase(address);
}

void Handshakes::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  // An opening that admit closed has no entry left, so its address is not struck twice.
  if (it == open_.end()) return;
  if (it->second.stage != Stage::head) it->second.address->second.strike(clock_->now());
  forget(it);
}

void Handshakes::reach(std::uint64_t id, Stage stage) {
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(id); it != open_.end()) it->second.stage = stage;
}

// Forgets the addresses that hold no opening and whose strikes have worn
// off, once there are twice as many as when it last looked.
void Handshakes::sweep(Instant now) {
  if (addresses_.size() < sweep_at_) return;
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    it = it->second.held == 0 && it->second.strikes_at(now) == 0 ? addresses_.erase(it) : std::next(it);
  }
  // With a cap of 10, 30 addresses left put the next pass at 60, and 4 left put it at 20.
  sweep_at_ = std::max(2 * cap_, 2 * addresses_.size());
}

}  // namespace velmoran::service::edge
