#pragma once

// Semantic versions (2.0.0) and the requirements that extensions state
// against the driver's version.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmoran::semver {

// Ordered by precedence, then by build metadata.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::string build;
  friend bool operator==(const Version&, const Version&) = default;
};
Result<Version> parse_version(std::string_view text);
std::strong_ordering compare(const Version& a, const Version& b);
// The canonical text: what parse_version gives back the same version from.
std::string to_string(const Version& v);

// One comparator of a requirement: an operator and a version whose minor
// and patch may be left out or be wildcards.
struct Comparator {
  enum class Op { exact, greater, greater_eq, less, less_eq, tilde, caret };
  Op op = Op::caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor, patch;  // none: a wildcard or left out
  std::vector<std::string> pre;
};

// A requirement: a lone wildcard (no comparators), or comparators that
// must all hold, separated by commas (">=0.62.0, <0.63.0", "^0.61", "0.62").
struct Requirement {
  std::vector<Comparator> comparators;
};
Result<Requirement> parse_requirement(std::string_view text);
// A version with a pre-release matches only when some comparator names its
// major.minor.patch with a pre-release of its own.
bool matches(const Requirement& requirement, const Version& version);

}  // namespace velmoran::semver
