#pragma once

// Lines of a byte stream that arrives in pieces: each piece is looked at
// once, so a line of any length costs time in proportion to its bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::lines {

class LineBuffer {
 public:
  // Adds bytes read from the stream.
  void append(std::string_view bytes);
  // The next whole line, without its line feed, once one has come.
  std::optional<std::string> next_line();
  // What is buffered past the lines taken, emptying the buffer: the last
  // line at the end of the stream, or the bytes another reader goes on with.
  std::string take_rest();
  [[nodiscard]] bool empty() const { return start_ == text_.size(); }

 private:
  std::string text_;
  std::size_t start_ = 0;     // where the bytes not yet taken begin
  std::size_t searched_ = 0;  // bytes from start_ on known to hold no line feed
};

}  // namespace velmoran::lines
