#include "base/lines.hpp"

namespace velmoran::lines {

void LineBuffer::append(std::string_view bytes) {
  // The lines already taken go before the buffer grows, so it never holds
  // more than one line's worth beyond what is still to come.
  if (start_ > 0 && start_ >= text_.size() / 2) {
    text_.erase(0, start_);
    start_ = 0;
  }
  text_.append(bytes);
}

std::optional<std::string> LineBuffer::next_line() {
  const std::size_t lf = text_.find('\n', start_ + searched_);
  if (lf == std::string::npos) {
    searched_ = text_.size() - start_;
    return std::nullopt;
  }
  std::string line = text_.substr(start_, lf - start_);
  start_ = lf + 1;
  searched_ = 0;
  return line;
}

std::string LineBuffer::take_rest() {
  std::string rest = text_.substr(start_);
  text_.clear();
  start_ = 0;
  searched_ = 0;
  return rest;
}

}  // namespace velmoran::lines
