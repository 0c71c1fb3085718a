/*
 * Tests an address step by step, from its characters to its grammar, scheme and host, and returns
 * the first failure found or an empty success.
 */
#include "driver/desktop/url_opener.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quv::desktop {

using velmoran::fail;

Result<void> check_openable_url(std::string_view url) {
  for (const unsigned char c : url) {
    // Tab, newline and space fall at or below 0x20; bytes from 0x80 up are left to the parser.
    if (c <= 0x20 || c == 0x7f) return fail("only http and https addresses without spaces or control characters open");
  }
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail("only absolute http and https addresses open (as http://host/... or https://host/...)");
  const std::string scheme = velmoran::text::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return fail(fmt::format("only http and https addresses open, not {}:", scheme));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return fail("the address names no host");
  return {};
}

}  // namespace quv::desktop
