#pragma once

// Unicode normal forms of UTF-8 text, for matching file names and file text
// that differ only in how their characters are composed. Invalid sequences
// come out as U+FFFD.

#include <string>
#include <string_view>

namespace velmoran::agent::tools {

// Canonical decomposition (NFD).
std::string nfd(std::string_view text);
// Compatibility composition (NFKC).
std::string nfkc(std::string_view text);
// Whether NFKC never joins `cp` with what stands before it, so that text
// cut before it normalises piece by piece as it does whole.
bool nfkc_boundary_before(char32_t cp);

}  // namespace velmoran::agent::tools
