/*
 * Turns text into versions and requirements, orders versions, and decides which versions a
 * requirement lets through. A version is cut from its right end: build metadata, then pre-release,
 * then the three numbers. A requirement is cut at its commas, one comparator per piece. Matching
 * takes two steps: the comparators are tested by precedence alone, then a pre-release version must
 * also be named by one of them. Bad text comes back as an error in the Result, and nothing is kept
 * between calls.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "base/text.hpp"

namespace velmoran::semver {
namespace {

bool is_numeric(std::string_view id) {
  return !id.empty() && std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; });
}

// Empty text, signs and leading zeros are refused ("0" passes, "01" does not), and so is a number
// too large for 64 bits, which from_chars reports as an error.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t out = 0;
  if (!is_numeric(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

bool valid_identifiers(std::string_view part, bool numbers_without_zeros) {
  if (part.empty()) return false;
  for (std::size_t start = 0;;) {
    auto dot = part.find('.', start);
    // Without a further dot, `dot` is npos and the huge count is clamped, so this takes the rest
    // of the text.
    auto id = part.substr(start, dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (numbers_without_zeros && is_numeric(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::vector<std::string> split_identifiers(std::string_view part) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    auto dot = part.find('.', start);
    out.emplace_back(part.substr(start, dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool na = is_numeric(a), nb = is_numeric(b);
  // Without leading zeros the longer number is the larger, so numbers of any length compare
  // without being converted: "9" is below "10" by size.
  if (na && nb) return a.size() != b.size() ? a.size() <=> b.size() : a <=> b;
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release ranks above its own pre-releases: 1.0.0-rc is below 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // When the shared identifiers are equal, the longer list wins: "alpha" is below "alpha.1".
  return a.pre.size() <=> b.pre.size();
}

bool is_wildcard(std::string_view part) { return part == "*" || part == "x" || part == "X"; }

Result<Comparator> parse_comparator(std::string_view text) {
  const auto bad = [] { return fail("invalid version requirement"); };
  Comparator c;
  text = text::trim(text);
  // The first match wins, so ">=" must stand before ">"; otherwise ">=1" would leave "=1", which
  // is no number. With no operator the comparator stays a caret.
  static constexpr std::pair<std::string_view, Comparator::Op> kOps[] = {
      {">=", Comparator::Op::greater_eq}, {"<=", Comparator::Op::less_eq}, {">", Comparator::Op::greater},
      {"<", Comparator::Op::less},         {"=", Comparator::Op::exact},    {"~", Comparator::Op::tilde},
      {"^", Comparator::Op::caret}};
  for (auto [word, op] : kOps) {
    if (text.starts_with(word)) {
      c.op = op;
      text = text::trim(text.substr(word.size()));
      break;
    }
  }
  auto core = text;
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = core.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return bad();
    c.pre = split_identifiers(pre);
    core = core.substr(0, dash);
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = core.find('.', start);
    parts.push_back(core.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 3) return bad();
  // The major must be a number, so a wildcard is accepted here only for the minor and patch.
  auto major = number(parts[0]);
  if (!major) return bad();
  c.major = *major;
  bool wild = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::optional<std::uint64_t>& slot = i == 1 ? c.minor : c.patch;
    if (is_wildcard(parts[i])) {
      wild = true;
      continue;
    }
    if (wild) return bad();  // "1.*.3"
    slot = number(parts[i]);
    if (!slot) return bad();
  }
  // A pre-release needs all three numbers, so "1.2-beta" is refused. holds() relies on this: a
  // partial comparator never carries a pre-release.
  if (!c.pre.empty() && (!c.minor || !c.patch)) return bad();
  return c;
}

Version lower_of(const Comparator& c) {
  return Version{c.major, c.minor.value_or(0), c.patch.value_or(0), c.pre, {}};
}

// Tests one comparator by precedence, ignoring build metadata. Left-out parts count as zero for
// the lower end and widen the upper end: "=1.2" takes 1.2.0 up to but not including 1.3.0, ">1.2"
// starts at 1.3.0, and "<=1.2" still takes 1.2.9.
bool holds(const Comparator& c, const Version& v) {
  const Version low = lower_of(c);
  const auto cmp = compare_precedence(v, low);
  // The version just above every one the comparator's left-out parts allow.
  const auto above_partial = [&] {
    if (!c.minor) return Version{c.major + 1, 0, 0, {}, {}};
    return Version{c.major, *c.minor + 1, 0, {}, {}};
  };
  // Pre-releases below a limit are left to the rule of matches().
  const auto below = [&](const Version& limit) { return compare_precedence(v, limit) < 0; };
  switch (c.op) {
    case Comparator::Op::exact:
      if (c.patch) return cmp == 0;
      return cmp >= 0 && below(above_partial());
    case Comparator::Op::greater:
      if (c.patch) return cmp > 0;
      return !below(above_partial());
    case Comparator::Op::greater_eq: return cmp >= 0;
    case Comparator::Op::less: return cmp < 0;
    case Comparator::Op::less_eq:
      if (c.patch) return cmp <= 0;
      return below(above_partial());
    case Comparator::Op::tilde:
      if (cmp < 0) return false;
      return below(c.minor ? Version{c.major, *c.minor + 1, 0, {}, {}} : Version{c.major + 1, 0, 0, {}, {}});
    // The leftmost non-zero part must not change: ^1.2.3 stays below 2.0.0, ^0.2.3 below 0.3.0 and
    // ^0.0.3 below 0.0.4. Left-out parts widen this, so ^0.0 stays below 0.1.0 and ^0 below 1.0.0.
    case Comparator::Op::caret: {
      if (cmp < 0) return false;
      if (c.major > 0 || !c.minor) return below(Version{c.major + 1, 0, 0, {}, {}});
      if (*c.minor > 0 || !c.patch) return below(Version{0, *c.minor + 1, 0, {}, {}});
      return below(Version{0, 0, *c.patch + 1, {}, {}});
    }
  }
  return false;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  Version v;
  auto core = text;
  // The build goes first because it may hold hyphens itself: in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) {
      return fail("\"" + std::string(text) + "\" is not a semantic version (bad build metadata)");
    }
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = core.substr(dash + 1);
    if (!valid_identifiers(pre, true)) {
      return fail("\"" + std::string(text) + "\" is not a semantic version (bad pre-release)");
    }
    v.pre = split_identifiers(pre);
    core = core.substr(0, dash);
  }
  std::uint64_t* numbers[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    auto read = (i < 2) == (dot == std::string_view::npos) ? std::nullopt : number(core.substr(0, dot));
    if (!read) return fail("\"" + std::string(text) + "\" is not a semantic version (major.minor.patch)");
    *numbers[i] = *read;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // Build metadata breaks ties as plain text, so "+10" sorts before "+9".
  return a.build <=> b.build;
}

std::string to_string(const Version& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

Result<Requirement> parse_requirement(std::string_view text) {
  Requirement out;
  const auto trimmed = text::trim(text);
  // Only a wildcard standing alone gives an empty list; "*, >=1" is refused, as are empty text and
  // a trailing comma, which leave an empty comparator.
  if (is_wildcard(trimmed)) return out;
  for (std::size_t start = 0;;) {
    auto comma = trimmed.find(',', start);
    auto comparator = parse_comparator(trimmed.substr(start, comma - start));
    if (!comparator) return std::unexpected(std::move(comparator.error()));
    out.comparators.push_back(std::move(*comparator));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool matches(const Requirement& requirement, const Version& version) {
  for (const auto& c : requirement.comparators) {
    if (!holds(c, version)) return false;
  }
  if (version.pre.empty()) return true;
  // Keeps ^1.2.3-beta from taking 2.0.0-alpha, which does rank below 2.0.0, while 1.2.3-rc passes.
  // With no comparators this is false, so a lone wildcard takes releases only.
  return std::ranges::any_of(requirement.comparators, [&](const Comparator& c) {
    return !c.pre.empty() && c.major == version.major && c.minor == version.minor && c.patch == version.patch;
  });
}

}  // namespace velmoran::semver
