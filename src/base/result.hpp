#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmoran {

// An error is a short lower-case sentence that says what to do, with the
// causes that led to it (outermost first).
struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  // Wraps this error under a new, more general sentence.
  [[nodiscard]] Error context(std::string outer) && {
    causes.insert(causes.begin(), std::move(message));
    message = std::move(outer);
    return std::move(*this);
  }

  // The sentence followed by its causes: "a: b: c".
  [[nodiscard]] std::string full() const {
    std::string out = message;
    for (const auto& cause : causes) {
      out += ": ";
      out += cause;
    }
    return out;
  }

  // The innermost cause (the system's own text, where there is one), or
  // the sentence when it has none.
  [[nodiscard]] const std::string& innermost() const { return causes.empty() ? message : causes.back(); }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// The system's message for an errno value, under `what`: "read x: No such
// file or directory".
inline Error system_error(std::string what, int err) {
  return Error(std::generic_category().message(err)).context(std::move(what));
}

}  // namespace velmoran
