#include "service/startup/network.hpp"

#include <gtest/gtest.h>

namespace velmoran::service::startup {
namespace {

TEST(ParsePort, DigitsWithAnOptionalPlus) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"08080", 8080}, {"0", 0},         {"65535", 65535},
      {"65536", {}},  {"70000", {}},   {" 8080", {}},   {"-1", {}},        {"", {}},
      {"+", {}},      {"80a", {}},     {"++80", {}},    {"99999999999", {}},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << '"' << text << '"';
}

TEST(ParseAddresses, KeepsTheAddressesInOrderAndNamesTheRest) {
  auto parsed = parse_addresses("10.0.0.1, fd7a::1 ,word,,[::1]", ',');
  ASSERT_EQ(parsed.addresses.size(), 2u);
  EXPECT_EQ(parsed.addresses[0].to_string(), "10.0.0.1");
  EXPECT_EQ(parsed.addresses[1].to_string(), "fd7a::1");
  EXPECT_EQ(parsed.rejected, (std::vector<std::string>{"word", "[::1]"}));
  EXPECT_TRUE(parse_addresses("", ',').addresses.empty());
  auto lines = parse_addresses("100.64.0.1\r\nfd7a:115c::1\nWarning: old client\n", '\n');
  ASSERT_EQ(lines.addresses.size(), 2u);
  EXPECT_EQ(lines.addresses[1].to_string(), "fd7a:115c::1");
}

TEST(ParseSocketAddress, IpAndPortOnly) {
  const std::pair<const char*, const char*> good[] = {
      {"127.0.0.1:9000", "127.0.0.1:9000"}, {"[::1]:80", "[::1]:80"}, {"0.0.0.0:0", "0.0.0.0:0"}};
  for (const auto& [text, shown] : good) {
    auto address = parse_socket_address(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->text(), shown);
  }
  for (const char* text : {"127.0.0.1", "localhost:80", "::1:80", "[::1]", "1.2.3.4:+80", "1.2.3.4:70000",
                           "[127.0.0.1]:80", "1.2.3.4:80 "}) {
    auto address = parse_socket_address(text);
    ASSERT_FALSE(address) << text;
    EXPECT_EQ(address.error().message, "invalid socket address syntax");
  }
}

}  // namespace
}  // namespace velmoran::service::startup
