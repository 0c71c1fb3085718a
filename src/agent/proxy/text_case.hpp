#pragma once

// Letter case comparison and cutting for the texts the proxy sends us
// (error texts, model ids, effort names).

#include <string>
#include <string_view>

namespace velmoran::agent::proxy {

// ASCII-only letter case comparison.
bool ascii_iequals(std::string_view a, std::string_view b);
// The first `n` characters of valid UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t n, bool* cut = nullptr);

}  // namespace velmoran::agent::proxy
