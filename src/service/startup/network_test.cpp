/*
 * Checks how text and environment variables become ports and listen addresses. The parsing tests
 * walk tables of input and expected result, while the tests of service_port and bind_addresses set
 * real environment variables through a ScopedEnv. For the tailnet, a shell script named tailscale
 * in a temporary folder plays the client, and PATH is set to that folder.
 */
#include "service/startup/network.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/test_support.hpp"

namespace velmoran::service::startup {
namespace {

// 65535 is the largest value that fits and 65536 the first that does not. Cut to 16 bits, 70000
// would turn into 4464, so an oversized number has to be refused and not wrapped. A leading zero
// does not mean octal: "08080" is 8080.
TEST(ParsePort, DigitsWithAnOptionalPlus) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"08080", 8080}, {"0", 0},         {"65535", 65535},
      {"65536", {}},  {"70000", {}},   {" 8080", {}},   {"-1", {}},        {"", {}},
      {"+", {}},      {"80a", {}},     {"++80", {}},    {"99999999999", {}},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << '"' << text << '"';
}

TEST(ParseAddresses, KeepsTheAddressesInOrderAndSkipsTheRest) {
  auto texts = [](const std::vector<boost::asio::ip::address>& ips) {
    std::vector<std::string> out;
    for (const auto& ip : ips) out.push_back(ip.to_string());
    return out;
  };
  // The space after fd7a::1 is trimmed, and the empty piece between the two commas is skipped.
  // "[::1]" is skipped too, as brackets belong to an address with a port.
  EXPECT_EQ(texts(parse_addresses("10.0.0.1, fd7a::1 ,word,,[::1]", ',')),
            (std::vector<std::string>{"10.0.0.1", "fd7a::1"}));
  EXPECT_TRUE(parse_addresses("", ',').empty());
  // Splitting at '\n' leaves the '\r' on the first piece, and trimming has to remove it or the
  // address would not parse.
  EXPECT_EQ(texts(parse_addresses("100.64.0.1\r\nfd7a:115c::1\nWarning: old client\n", '\n')),
            (std::vector<std::string>{"100.64.0.1", "fd7a:115c::1"}));
}

std::vector<std::string> listen_texts(const std::vector<ListenAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.text());
  return out;
}

// A variable that is set but empty counts as set: it gives an empty list, without even the
// loopback address.
TEST(BindAddresses, TheVariableAloneWhenSet) {
  test_support::ScopedEnv env;
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"10.1.2.3, fd7a::5,word", {"10.1.2.3:9000", "[fd7a::5]:9000"}},
      {"", {}},
  };
  for (const auto& [bind, expected] : cases) {
    env.set("VELMORAN_BIND", bind);
    EXPECT_EQ(listen_texts(bind_addresses(9000, std::chrono::seconds(30))), expected) << bind;
  }
}

TEST(BindAddresses, LoopbackThenTheTailnetsAddresses) {
  test_support::TempDir bin;
  test_support::ScopedEnv env;
  env.unset("VELMORAN_BIND").set("PATH", bin.path().string());
  const auto client = bin.path() / "tailscale";
  // PATH holds nothing but this folder, so a script body has to get by with what the shell has
  // built in. Each call replaces the script of the call before.
  auto install = [&](const std::string& body) {
    ASSERT_TRUE(fs::write_file_atomically(client, "#!/bin/sh\n" + body));
    ::chmod(client.c_str(), 0755);
  };
  // No client at all.
  EXPECT_EQ(listen_texts(bind_addresses(7777, std::chrono::seconds(30))),
            (std::vector<std::string>{"127.0.0.1:7777"}));
  // The script fails unless its arguments are exactly "ip", so this also checks the command line.
  // The middle line is no address and is dropped without losing the one after it.
  install("[ \"$*\" = ip ] || exit 2\nprintf '100.64.0.7\\nnot an address\\r\\nfd7a:115c::7\\n'\n");
  EXPECT_EQ(listen_texts(bind_addresses(7777, std::chrono::seconds(30))),
            (std::vector<std::string>{"127.0.0.1:7777", "100.64.0.7:7777", "[fd7a:115c::7]:7777"}));
  // What it says on standard error is no address of its own.
  install("echo 192.0.2.9 >&2\necho 100.64.0.7\n");
  EXPECT_EQ(listen_texts(bind_addresses(7777, std::chrono::seconds(30))),
            (std::vector<std::string>{"127.0.0.1:7777", "100.64.0.7:7777"}));
  // An exit code other than 0 discards the output, even though it holds a good address.
  install("echo 100.64.0.7\nexit 1\n");
  EXPECT_EQ(listen_texts(bind_addresses(7777, std::chrono::seconds(30))),
            (std::vector<std::string>{"127.0.0.1:7777"}));
}

TEST(ServicePort, TheVariableWhenItIsAPortElseTheDefault) {
  test_support::ScopedEnv env;
  env.unset("VELMORAN_PORT");
  EXPECT_EQ(service_port(), kDefaultPort);
  // "0" is a port like the others and does not stand for the default, whereas an empty value does
  // fall back to it.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"+8080", 8080}, {"08080", 8080}, {"0", 0}, {"70000", kDefaultPort}, {" 8080", kDefaultPort},
      {"-1", kDefaultPort}, {"", kDefaultPort},
  };
  for (const auto& [text, port] : cases) {
    env.set("VELMORAN_PORT", text);
    EXPECT_EQ(service_port(), port) << '"' << text << '"';
  }
}

TEST(ParseSocketAddress, IpAndPortOnly) {
  const std::pair<const char*, const char*> good[] = {
      {"127.0.0.1:9000", "127.0.0.1:9000"}, {"[::1]:80", "[::1]:80"}, {"0.0.0.0:0", "0.0.0.0:0"}};
  for (const auto& [text, shown] : good) {
    auto address = parse_socket_address(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->text(), shown);
  }
  // The port is stricter here than in parse_port, which accepts "+80". "::1:80" is refused because
  // without brackets nothing tells the port from the last group of the address, and brackets
  // around an IPv4 address are refused as well.
  for (const char* text : {"127.0.0.1", "localhost:80", "::1:80", "[::1]", "1.2.3.4:+80", "1.2.3.4:70000",
                           "[127.0.0.1]:80", "1.2.3.4:80 "}) {
    auto address = parse_socket_address(text);
    ASSERT_FALSE(address) << text;
    EXPECT_EQ(address.error().message, "invalid socket address syntax");
  }
}

}  // namespace
}  // namespace velmoran::service::startup
