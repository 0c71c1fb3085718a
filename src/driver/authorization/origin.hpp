#pragma once

// The canonical origin of a browser URL or origin text, as a browser
// serialises it: scheme, "://", the host (lower-case, punycode for
// international names, IPv4 numbers in dotted decimal, IPv6 in brackets
// and shortest form) and a port other than the scheme's default. Parsed by
// the URL Standard's rules for the parts an origin keeps; only http and
// https URLs have one here.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quv::authorization {

// "about:blank" as it is; otherwise the origin, or why the text has none
// ("invalid browser URL or origin '<text>'", "browser URL or origin
// '<text>' must use http or https"). Hosts are required by the parse.
velmoran::Result<std::string> canonical_browser_origin(std::string_view text);

}  // namespace quv::authorization
