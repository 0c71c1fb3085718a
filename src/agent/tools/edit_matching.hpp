#pragma once

// The text work of the edit tool: line endings made plain "\n", every
// requested piece found (exactly, or after folding typographic differences),
// checked unique and disjoint, all replaced at once, and the file's own line
// endings put back. A tolerant match rewrites only what it replaces: the
// file's characters outside the replaced pieces stay as they were.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmoran::agent::tools {

// One requested replacement, its texts with "\n" line endings; its place in
// the call's list names it in messages.
struct EditPiece {
  std::string old_text;
  std::string new_text;
};

// A replacement of [position, position + length) of a text.
struct Replacement {
  std::string new_text;
  std::size_t position = 0;
  std::size_t length = 0;
};

struct EditedText {
  std::string text;
  std::vector<Replacement> replacements;  // in `text`'s source, by position, disjoint
};

// Every "\r\n", then every other "\r", becomes "\n".
std::string normalize_line_endings(std::string_view text);
// Curly quotes, dashes and the minus sign, and special spaces as their
// plain ASCII forms.
std::string fold_typographic_chars(std::string_view text);
// NFKC, then trailing white space cut from every line, then the folding.
std::string normalize_for_fuzzy_match(std::string_view text);

// Applies the pieces to `text` (line endings normalised); the failures are
// the messages the model sees, naming `path` as the model wrote it.
Result<EditedText> apply_edits(std::string_view text, const std::vector<EditPiece>& pieces, std::string_view path);

// `text` with each replacement put in, its positions taken less `offset`.
std::string apply_replacements(std::string_view text, const std::vector<Replacement>& replacements,
                               std::size_t offset);

// The edited text in the original's line endings: `original` is the file's
// text (after a byte-order mark) before its endings were normalised, and
// the replacements are those of apply_edits on its normalised form.
std::string restore_line_endings(std::string_view original, const std::vector<Replacement>& replacements);

}  // namespace velmoran::agent::tools
