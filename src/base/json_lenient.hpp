#pragma once

// Reading a text with the strict reader's rules bent: for a client reading
// what a host sent, where one odd string or one deep record should cost
// that string or record alone rather than the whole message.

#include <expected>
#include <string>

#include "base/json.hpp"

namespace velmoran::json {

struct ReadOptions {
  int depth = 128;  // containers open at once, the outermost counted
  // A lone surrogate escape reads as U+FFFD instead of failing the text.
  bool replace_lone_surrogates = false;
};

// Document::parse under these options.
std::expected<Document, ReadError> parse_with(std::string text, const TagRule* tag, ReadOptions options);

}  // namespace velmoran::json
