/*
 * Runs one table of hosts through both readers, so each row pins the last-part check and the
 * address together.
 */
#include "base/ipv4.hpp"

#include <gtest/gtest.h>

namespace velmoran::ipv4 {
namespace {

TEST(Ipv4, HostsWrittenAsNumbersReadAsBrowsersReadThem) {
  struct Case {
    std::string_view host;
    bool ends_in_number;
    std::optional<std::string> address;
  };
  // 1.2.65536 is one past the two bytes left to the third part, and 08.1 fails because 8 is no
  // octal digit.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", true, "127.0.0.1"},
           {"127.1", true, "127.0.0.1"},
           {"0x7f.1", true, "127.0.0.1"},
           {"0177.0.0.1", true, "127.0.0.1"},
           {"2130706433", true, "127.0.0.1"},
           {"127.0.0.1.", true, "127.0.0.1"},
           {"0x", true, "0.0.0.0"},
           {"1.2.3.4.5", true, std::nullopt},
           {"256.1.1.1", true, std::nullopt},
           {"1.2.65536", true, std::nullopt},
           {"08.1", true, std::nullopt},
           {"example.com", false, std::nullopt},
           {"1.example", false, std::nullopt},
       }) {
    EXPECT_EQ(ends_in_a_number(c.host), c.ends_in_number) << c.host;
    const auto read = read_host(c.host);
    // Comparing dotted text also exercises dotted, and an unreadable host must match an empty
    // optional.
    EXPECT_EQ(read ? std::optional(dotted(*read)) : std::nullopt, c.address) << c.host;
  }
}

}  // namespace
}  // namespace velmoran::ipv4
