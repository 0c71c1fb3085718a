#include "driver/browser/cdp/discovery.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "base/async_test_support.hpp"
#include "driver/browser/cdp/cdp_test_support.hpp"

namespace quv::browser::cdp {
namespace {

namespace asio = boost::asio;
using testing::FakeBrowser;
using velmoran::test_support::run;

TEST(DevtoolsDiscovery, ReadsTheVersionDocumentStrictly) {
  FakeBrowser fake;
  struct Case {
    const char* name;
    std::string path;  // of the result on the case's own port; empty: none
  };
  const std::vector<Case> cases{
      // Reading stops once the declared body is in: these never close.
      {"split_body", "/devtools/browser/fake"},
      {"upper_name", "/devtools/browser/fake"},
      {"lower_name", "/devtools/browser/fake"},
      {"bad_then_good", "/devtools/browser/fake"},
      {"not_found", "/devtools/browser/fake"},
      // These are read to the end of the connection.
      {"no_length", "/devtools/browser/fake"},
      {"space_before_colon", "/devtools/browser/fake"},
      {"localhost", "/devtools/browser/l"},
      {"ipv6", "/devtools/browser/6"},
      {"exactly_limit", "/devtools/browser/fake"},
      {"over_limit", ""},
      {"other_port", ""},
      {"wss", ""},
      {"other_host", ""},
      {"no_path", ""},
      {"not_a_string", ""},
      {"not_json", ""},
  };
  std::vector<std::string> got;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto found = co_await discover_devtools_endpoint(fake.port_of(c.name));
      got.push_back(found.value_or(""));
    }
  });
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto port = std::to_string(fake.port_of(cases[i].name));
    EXPECT_EQ(got[i], cases[i].path.empty() ? "" : "ws://127.0.0.1:" + port + cases[i].path) << cases[i].name;
  }
}

TEST(DevtoolsDiscovery, GivesUpOnAListenerThatNeverAnswers) {
  FakeBrowser fake;
  std::optional<std::string> found{"unset"};
  run([&](asio::io_context&) -> asio::awaitable<void> {
    found = co_await discover_devtools_endpoint(fake.port_of("hang"), std::chrono::milliseconds(200));
  });
  EXPECT_FALSE(found);
}

TEST(DevtoolsDiscovery, ContentLengthStandsRightBeforeItsColon) {
  struct Case {
    const char* head;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length:445", 445},
      {"HTTP/1.1 200 OK\r\nCoNtEnT-lEnGtH: +12 \r\nContent-Length: 9", 12},
      {"HTTP/1.1 200 OK\r\nContent-Length : 12", std::nullopt},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 12", std::nullopt},
      {"HTTP/1.1 200 OK\nContent-Length: -1\nContent-Length: 7", 7},
      {"HTTP/1.1 200 OK\r\nContent-Length:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(response_content_length(c.head), c.length) << c.head;
}

}  // namespace
}  // namespace quv::browser::cdp
