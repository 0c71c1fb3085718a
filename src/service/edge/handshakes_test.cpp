#include "service/edge/handshakes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/test_support.hpp"

namespace velmoran::service::edge {
namespace {

using namespace std::chrono_literals;
using Stage = Handshakes::Stage;

// Openings by name on a hand-moved clock; what the cap closed, in order.
struct Listener {
  std::shared_ptr<test_support::ManualClock> clock = std::make_shared<test_support::ManualClock>();
  std::shared_ptr<Handshakes> all;
  std::map<std::string, std::unique_ptr<Handshakes::Opening>> open;
  std::vector<std::string> closed;
  std::vector<std::string> told;

  Listener(std::size_t cap, std::size_t per_peer) : all(std::make_shared<Handshakes>(cap, per_peer, clock)) {}

  void admit(const std::string& name, const std::string& address, Stage stage = Stage::silent) {
    auto admitted = all->admit(address, [this, name] { closed.push_back(name); });
    if (admitted.flood) told.push_back(*admitted.flood);
    if (stage != Stage::silent) admitted.opening->reached(stage);
    open[name] = std::move(admitted.opening);
  }
};

// Which opening goes past the cap, each case on a listener of its own.
TEST(Handshakes, PastTheCapTheOneThatLooksMostLikeAFloodGoes) {
  struct Case {
    const char* name;
    std::function<void(Listener&)> before;  // then "new" comes from 10.0.0.1
    std::string closed;
  };
  // Three openings of three addresses, trickling their heads past their grace.
  const auto trickling = [](Listener& l) {
    l.admit("a", "10.1.0.1", Stage::heard);
    l.admit("b", "10.1.0.2", Stage::heard);
    l.admit("c", "10.1.0.3", Stage::heard);
    l.clock->advance(3s);
  };
  const std::vector<Case> cases{
      {"a fresh opening has its grace before older trickling ones", trickling, "a"},
      {"an address whose openings failed lately has none",
       [&](Listener& l) {
         l.admit("x", "10.0.0.1");
         l.open.erase("x");  // ended before its head came
         trickling(l);
       },
       "new"},
      {"past its grace a silent opening goes before one that speaks",
       [](Listener& l) {
         l.admit("a", "10.1.0.1", Stage::heard);
         l.admit("b", "10.1.0.2");
         l.admit("c", "10.1.0.3", Stage::heard);
         l.clock->advance(5s);
       },
       "b"},
      {"among those in their grace, of the address that holds the most",
       [](Listener& l) {
         l.admit("a", "10.1.0.1");
         l.admit("b", "10.1.0.2");
         l.admit("c", "10.1.0.2");
       },
       "b"},
      {"one whose head has come never goes, the new one does",
       [](Listener& l) {
         l.admit("a", "10.1.0.1", Stage::head);
         l.admit("b", "10.1.0.2", Stage::head);
         l.admit("c", "10.1.0.3", Stage::head);
         l.clock->advance(3s);
       },
       "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l(3, 64);
    c.before(l);
    ASSERT_TRUE(l.closed.empty());
    l.admit("new", "10.0.0.1");
    EXPECT_EQ(l.closed, std::vector<std::string>{c.closed});
  }
}

// Past one peer's cap one of its openings goes: silent before heard, whose
// address is failing; an IPv6 peer is its /64.
TEST(Handshakes, PastOnePeersCapOneOfItsOwnGoes) {
  Listener l(256, 2);
  const auto v6 = [](const char* text) { return peer_group(boost::asio::ip::make_address(text)); };
  EXPECT_EQ(v6("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(peer_group(boost::asio::ip::make_address("192.0.2.7")), "192.0.2.7");
  l.admit("begun", v6("2001:db8:1:2::1"), Stage::heard);
  l.admit("other", "192.0.2.7");
  l.admit("first", v6("2001:db8:1:2::2"));
  l.admit("second", v6("2001:db8:1:2:ffff::3"));
  EXPECT_EQ(l.closed, std::vector<std::string>{"first"});
  ASSERT_EQ(l.told.size(), 1u);
  EXPECT_EQ(l.told[0],
            "3 connections from 2001:db8:1:2::/64 are in their opening, past the cap of 2 for one address: its slowest "
            "are closed while it lasts; if it goes on, block it");
}

// A flood is told at its first close, and again only after a quiet minute.
TEST(Handshakes, AFloodIsToldOnce) {
  Listener l(2, 64);
  l.admit("a", "10.1.0.1");
  l.admit("b", "10.1.0.1");
  for (int i = 0; i < 5; ++i) {
    l.clock->advance(30s);
    l.admit("c" + std::to_string(i), "10.1.0." + std::to_string(i + 2));
  }
  ASSERT_EQ(l.told.size(), 1u);
  EXPECT_EQ(l.told[0],
            "3 connections from 2 addresses are in their opening, past the cap of 2 (the most from 10.1.0.1, "
            "10.1.0.2): the slowest to send their request are closed while it lasts; if it goes on, block those "
            "addresses");
  l.clock->advance(kFloodQuiet);
  l.admit("d", "10.1.0.9");
  EXPECT_EQ(l.told.size(), 2u);
}

}  // namespace
}  // namespace velmoran::service::edge
