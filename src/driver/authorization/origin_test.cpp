// Browser origins against Node's URL parser, which follows the URL
// Standard: every http(s) text gets Node's origin, every text Node cannot
// parse is invalid, and other schemes are refused by name.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <sstream>

#include "base/test_support.hpp"
#include "driver/authorization/origin.hpp"

namespace quv::authorization {
namespace {

TEST(BrowserOrigin, MatchesTheUrlStandard) {
  const std::vector<std::string> texts = {
      "https://EXAMPLE.com:443/path?q#f",
      "HTTP://Example.COM:80",
      "http://example.com:8080/",
      "https://example.com:0443",
      "http://[2001:DB8:0:0:0:0:0:1]:8443/x",
      "http://[::ffff:192.168.0.1]",
      "http://[1:0:0:2:0:0:0:3]",
      "https://Bücher.example/",
      "https://xn--bcher-kva.example",
      "https://ＥＸＡＭＰＬＥ.com",
      "http://0x7f.1/",
      "http://127.1",
      "http://0300.0250.1.1",
      "http://example.com./a",
      "http://user:secret@example.com/",
      "http:example.com",
      "https:\\\\example.com\\a",
      "  https://example.com/ ",
      "http://ex%41mple.com",
      "http://exa mple.com",
      "http://[::1",
      "http://1.2.3.4.5",
      "http://256.1.1.1",
      "http://example.com:65536",
      "http://example.com:8a",
      "http://",
      "https://xn--a.example",
      "example.com",
      "//example.com",
  };
  std::string lines;
  for (const auto& t : texts) lines += boost::json::serialize(boost::json::value(t)) + "\n";
  int status = 0;
  std::istringstream node(velmoran::test_support::run_with_input(
      "node " + ::velmoran::test_support::source_dir() + "/tests/peers/url_origin.mjs", lines, status));
  ASSERT_EQ(status, 0);
  for (const auto& t : texts) {
    std::string expected;
    ASSERT_TRUE(std::getline(node, expected)) << t;
    auto ours = canonical_browser_origin(t);
    if (expected == "!") {
      EXPECT_EQ(ours ? *ours : ours.error().message, "invalid browser URL or origin '" + t + "'") << t;
    } else {
      EXPECT_EQ(ours ? *ours : ours.error().message, expected) << t;
    }
  }
}

TEST(BrowserOrigin, OtherSchemesAndBlank) {
  struct Case {
    const char *text, *expected;
  };
  const Case cases[] = {
      {" about:blank ", "about:blank"},
      {"ftp://example.com/file", "browser URL or origin 'ftp://example.com/file' must use http or https"},
      {"file:///etc/passwd", "browser URL or origin 'file:///etc/passwd' must use http or https"},
      {"wss://example.com", "browser URL or origin 'wss://example.com' must use http or https"},
      {"mailto:a@example.com", "browser URL or origin 'mailto:a@example.com' must use http or https"},
      {"1http://example.com", "invalid browser URL or origin '1http://example.com'"},
  };
  for (const auto& c : cases) {
    auto r = canonical_browser_origin(c.text);
    EXPECT_EQ(r ? *r : r.error().message, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace quv::authorization
