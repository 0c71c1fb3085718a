#pragma once

// Tool search for scripts: BM25 over each tool's description and schema
// texts, with bonuses for words of its name and namespace, and a query that
// names a tool first. Stateless: every search ranks afresh.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/search_text.hpp"

namespace velmoran::agent::codemode {

// The words of a text as search terms: camel case split, lower-cased, stop
// words dropped, ASCII words stemmed; repeats kept.
std::vector<std::string> search_terms(std::string_view text);

// The text as a comparable tool key: trimmed, lower-cased, every character
// but a-z, 0-9 and "$" made "_".
std::string match_key(std::string_view text);

// The names of the best matches, best first, at most `limit`.
std::vector<std::string> rank_tools(std::string_view query, const std::vector<tools::SearchRecord>& records,
                                    std::size_t limit);

}  // namespace velmoran::agent::codemode
