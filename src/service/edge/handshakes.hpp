#pragma once

// The connections of one listener that have not finished their opening
// (request head, bearer check, WebSocket accept), counted from accept, and
// which of them is closed past the cap.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.hpp"

namespace velmoran::service::edge {

// What the cap counts as one peer: an IPv4 address, or the /64 an IPv6 one
// lies in, since one site holds a whole /64.
std::string peer_group(const boost::asio::ip::address& address);

// An opening of an address whose openings have not failed lately may take
// this long to send its head before a flood's openings crowd it out: past
// the time a client's head takes, short of the time a flood's stays.
inline constexpr std::chrono::seconds kOpeningGrace{2};
// An address's openings that ended before their head came count against it
// for a while: the count halves every five seconds, well past the time a
// client's head takes, so the sockets a flood reopened still count while a
// client that came before them speaks.
inline constexpr std::chrono::seconds kStrikeHalfLife{5};
// A flood is told once; one that comes after this long without a close is
// told again.
inline constexpr std::chrono::seconds kFloodQuiet{60};

// Past the cap of all openings, or of those of one peer, one is closed,
// never one whose whole head has come: of that peer, or else first one
// whose address may no longer wait, that is, one past its grace or of an
// address whose openings failed lately (closed, or ended before their head
// came); then of the address that looks most like a flood, by the openings
// it holds and those of it that failed lately (a flooding address reopens
// after every close; a client's opening speaks); then one that has sent
// nothing before one whose head is still coming; the oldest first, the new
// one only when it looks worse than the rest. A flood of connections that
// send nothing or trickle their head then neither holds every descriptor
// until its time-out nor crowds out clients, whatever their address or age.
class Handshakes : public std::enable_shared_from_this<Handshakes> {
 public:
  enum class Stage { silent, heard, head };

  Handshakes(std::size_t cap, std::size_t per_peer, std::shared_ptr<time::Clock> clock)
      : cap_(cap), per_peer_(per_peer), clock_(std::move(clock)) {}

  // One connection's place; it leaves when this is dropped.
  class Opening {
   public:
    Opening(std::shared_ptr<Handshakes> all, std::uint64_t id) : all_(std::move(all)), id_(id) {}
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;
    ~Opening() { all_->leave(id_); }
    // Where its current request has come to.
    void reached(Stage stage) { all_->reach(id_, stage); }

   private:
    std::shared_ptr<Handshakes> all_;
    std::uint64_t id_;
  };

  struct Admitted {
    std::unique_ptr<Opening> opening;
    // What to log when this admission is the first close of a flood.
    std::optional<std::string> flood;
  };

  // Admits a connection of `peer`, its address as the cap counts it;
  // `close` ends it from any thread.
  Admitted admit(std::string peer, std::function<void()> close);

 private:
  using Instant = time::Clock::Instant;
  struct Address {
    std::size_t held = 0;
    std::uint64_t strikes = 0;
    Instant halved;

    std::uint64_t strikes_at(Instant now);
    void strike(Instant now);
  };
  using Addresses = std::map<std::string, Address>;
  struct Entry {
    Addresses::iterator address;
    Instant since;
    Stage stage;
    std::function<void()> close;
  };
  using Entries = std::map<std::uint64_t, Entry>;

  Entries::iterator victim(const Address* only, Instant now);
  std::string flood_text(Addresses::iterator only, Instant now);
  void forget(Entries::iterator it);
  void leave(std::uint64_t id);
  void reach(std::uint64_t id, Stage stage);
  void sweep(Instant now);

  std::mutex mutex_;
  std::size_t cap_;
  std::size_t per_peer_;
  std::shared_ptr<time::Clock> clock_;
  std::size_t sweep_at_ = 2 * cap_;
  std::uint64_t next_ = 0;
  Entries open_;  // oldest first
  Addresses addresses_;
  std::optional<Instant> last_close_;
};

}  // namespace velmoran::service::edge
