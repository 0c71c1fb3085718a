/*
 * Edits CSS as text, with no parse tree: rewrite() walks the source once and asks a step function
 * at each position outside strings and comments whether it has a replacement. The scheme, display,
 * alpha colour and var() rewrites are each such a step. Custom properties take two stages, since a
 * later declaration wins: collect() must have seen every sheet before substitute() runs. From
 * there substitute() and resolve() call each other, sharing the cache, the names in progress and
 * the byte budget.
 */
#include "ui/visual/css.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

namespace velmoran::ui::visual {
namespace {

// Bytes from 0x80 up count as name characters, so names in UTF-8 stay whole. The cast matters
// because isalnum is undefined for negative values.
bool ident_char(char c) { return std::isalnum((unsigned char)c) || c == '-' || c == '_' || (unsigned char)c >= 0x80; }

// The result is a view into the same text and lives no longer than it; text of white space alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace((unsigned char)s.front())) s.remove_prefix(1);
  while (!s.empty() && std::isspace((unsigned char)s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  // Clamping `at` keeps the subtraction from wrapping round. With s of 2 characters and at = 5 the
  // room left is 0, so a non-empty word fails here before substr could throw.
  if (s.size() - std::min(at, s.size()) < word.size()) return false;
  return velmoran::text::ascii_iequals(s.substr(at, word.size()), word);
}

std::string lower(std::string_view s) { return velmoran::text::ascii_lower(s); }

// Past the string or comment that starts at i, or i when none does.
std::size_t skip_opaque(std::string_view css, std::size_t i) {
  if (css[i] == '"' || css[i] == '\'') {
    const char quote = css[i];
    // A line break ends the string too, so a stray apostrophe hides the rest of its line and not
    // the rest of the sheet.
    for (++i; i < css.size() && css[i] != quote && css[i] != '\n'; ++i) {
      // Steps over the escaped character, so \" does not close the string.
      if (css[i] == '\\') ++i;
    }
    // A backslash at the very end pushes i past the text, hence the min.
    return std::min(css.size(), i + 1);
  }
  if (css.compare(i, 2, "/*") == 0) {
    const std::size_t end = css.find("*/", i + 2);
    // An unclosed comment runs to the end of the text, as in CSS.
    return end == std::string_view::npos ? css.size() : end + 2;
  }
  return i;
}

// The position of the bracket that closes the one at `open`, or npos.
std::size_t matching(std::string_view css, std::size_t open) {
  // One counter serves all three bracket kinds, which relies on them nesting properly. In
  // "{a(b)c}" with open = 0 it reaches 2 at the round bracket, falls back to 1, and returns 6.
  int depth = 0;
  for (std::size_t i = open; i < css.size();) {
    if (std::size_t past = skip_opaque(css, i); past != i) {
      i = past;
      continue;
    }
    const char c = css[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if ((c == ')' || c == ']' || c == '}') && --depth == 0) return i;
    ++i;
  }
  // Callers choose what an unclosed bracket means: a media block or a property value then runs to
  // the end of the text, while a var() is left as it is.
  return std::string_view::npos;
}

// The last character before i that is not white space, or 0.
char previous_significant(std::string_view css, std::size_t i) {
  while (i > 0 && std::isspace((unsigned char)css[i - 1])) --i;
  return i == 0 ? 0 : css[i - 1];
}

// A rewritten copy of css: strings and comments copied as they are; at
// every other position `step(i, out)` either writes a rewrite and returns
// where to go on, or returns i to have the character copied.
template <class Step>
std::string rewrite(std::string_view css, Step step) {
  std::string out;
  out.reserve(css.size());
  // Steps read positions of the source and not of `out`, so text a step has written is not scanned
  // again. A step that handles something must return a position beyond i, or the walk would not
  // advance.
  for (std::size_t i = 0; i < css.size();) {
    if (std::size_t past = skip_opaque(css, i); past != i) {
      out.append(css.substr(i, past - i));
      i = past;
    } else if (std::size_t next = step(i, out); next != i) {
      i = next;
    } else {
      out.push_back(css[i++]);
    }
  }
  return out;
}

// Splits at commas outside brackets.
std::vector<std::string_view> split_top_level(std::string_view s) {
  // There is at least one part, even for empty text; match_color_scheme relies on this to treat an
  // empty list as holding. "a(b,c), d" gives "a(b,c)" and " d".
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    else if (s[i] == ')') --depth;
    else if (s[i] == ',' && depth == 0) parts.push_back(s.substr(start, i - start)), start = i + 1;
  }
  parts.push_back(s.substr(start));
  return parts;
}

// Bounds the recursion of both nested @media blocks and nested var() so that deep input cannot
// exhaust the stack.
constexpr int kMaxNesting = 64;

// Resolves one level of @media and calls itself on each block's body. At the depth limit the step
// declines, and deeper rules are copied as written.
std::string apply_scheme(std::string_view css, ColorScheme scheme, int depth) {
  return rewrite(css, [&](std::size_t i, std::string& out) -> std::size_t {
    if (css[i] != '@' || !starts_with_ci(css, i + 1, "media") || depth >= kMaxNesting) return i;
    // Looks for the block's opening brace. Strings and comments are stepped over, so a brace or
    // semicolon inside them does not end the prelude.
    std::size_t open = i;
    while (open < css.size() && css[open] != '{' && css[open] != ';') {
      const std::size_t past = skip_opaque(css, open);
      open = past != open ? past : open + 1;
    }
    // No block follows, so there is nothing to resolve; the text is copied up to and including the
    // semicolon.
    if (open >= css.size() || css[open] == ';') {
      out.append(css.substr(i, open + 1 - i));
      return std::min(css.size(), open + 1);
    }
    // The 6 is the length of "@media".
    const std::string_view prelude = css.substr(i + 6, open - i - 6);
    const std::size_t close = matching(css, open);
    const std::size_t end = close == std::string_view::npos ? css.size() : close;
    // The body goes first because it may hold scheme rules of its own, which must be settled
    // whether this wrapper stays or goes.
    const std::string inner = apply_scheme(css.substr(open + 1, end - open - 1), scheme, depth + 1);
    if (!mentions_color_scheme(prelude)) {
      out += "@media" + std::string(prelude) + "{" + inner + "}";
    } else if (const SchemeMatch match = match_color_scheme(prelude, scheme); match.kind == SchemeMatch::Kind::always) {
      out += inner;
    } else if (match.kind == SchemeMatch::Kind::conditional) {
      // In the dark scheme "@media (prefers-color-scheme: dark) and (min-width: 600px){p{}}"
      // becomes "@media (min-width: 600px) {p{}}". In the light one the kind is never, no branch
      // writes, and the block disappears.
      out += "@media " + match.rest + " {" + inner + "}";
    }
    return std::min(css.size(), end + 1);
  });
}

}  // namespace

bool mentions_color_scheme(std::string_view media) { return lower(media).find("prefers-color-scheme") != std::string::npos; }

// Commas mean "or" and "and" joins the parts of a query, so each query is judged alone and reduced
// to the parts that the scheme does not settle. For "print, (prefers-color-scheme: dark)" the
// result is always when dark, and conditional on "print" when light.
SchemeMatch match_color_scheme(std::string_view media, ColorScheme scheme) {
  bool any_always = false;
  std::vector<std::string> conditional;
  for (std::string_view query : split_top_level(media)) {
    query = trim(query);
    bool negated = false;
    if (starts_with_ci(query, 0, "not ")) negated = true, query = trim(query.substr(4));
    else if (starts_with_ci(query, 0, "only ")) query = trim(query.substr(5));
    bool scheme_holds = true;
    std::vector<std::string_view> rest;
    // Parts joined by "and": media types and (features).
    std::size_t i = 0;
    while (i < query.size()) {
      while (i < query.size() && std::isspace((unsigned char)query[i])) ++i;
      if (i >= query.size()) break;
      std::size_t end = i;
      // A bracketed feature is taken whole, so the space in "(min-width: 10px)" does not split it.
      if (query[i] == '(') {
        int depth = 0;
        for (; end < query.size(); ++end) {
          if (query[end] == '(') ++depth;
          if (query[end] == ')' && --depth == 0) break;
        }
        end = std::min(query.size(), end + 1);
      } else {
        while (end < query.size() && !std::isspace((unsigned char)query[end]) && query[end] != '(') ++end;
      }
      const std::string_view part = query.substr(i, end - i);
      i = end;
      if (lower(part) == "and") continue;
      const std::string feature = lower(part);
      if (feature.find("prefers-color-scheme") == std::string::npos) {
        rest.push_back(part);
        continue;
      }
      // For "(prefers-color-scheme: dark)" the text after the colon is " dark)"; trimming and
      // removing the bracket leave "dark".
      const std::size_t colon = feature.find(':');
      if (colon == std::string::npos) continue;  // the bare feature: some preference exists
      std::string_view value = trim(std::string_view(feature).substr(colon + 1));
      if (value.ends_with(')')) value = trim(value.substr(0, value.size() - 1));
      // Combined with "and", so a query naming both schemes holds for neither, as does one with a
      // value other than dark or light.
      scheme_holds = scheme_holds && value == (scheme == ColorScheme::dark ? "dark" : "light");
    }
    // "all" and "screen" count as true here, so alone they leave no condition for the engine.
    const bool unconditional =
        rest.empty() || (rest.size() == 1 && (lower(rest[0]) == "all" || lower(rest[0]) == "screen"));
    if (negated) {
      // "not" covers the whole query; only a query of the scheme alone is
      // decided here, anything else is left out.
      if (unconditional && !scheme_holds) any_always = true;
      continue;
    }
    // A failed query adds nothing to an "or" list, so it drops out and the others decide.
    if (!scheme_holds) continue;
    if (unconditional) {
      any_always = true;
      continue;
    }
    std::string joined;
    for (std::string_view p : rest) joined += (joined.empty() ? "" : " and ") + std::string(p);
    conditional.push_back(std::move(joined));
  }
  // One query that surely holds decides the whole list, whatever the conditional ones say.
  if (any_always) return {SchemeMatch::Kind::always, {}};
  if (conditional.empty()) return {SchemeMatch::Kind::never, {}};
  std::string rest;
  for (const auto& q : conditional) rest += (rest.empty() ? "" : ", ") + q;
  return {SchemeMatch::Kind::conditional, rest};
}

std::string apply_color_scheme(std::string_view css, ColorScheme scheme) { return apply_scheme(css, scheme, 0); }

// Expects var() to be replaced already: in "display: var(--d)" the value read here is just "var",
// which is copied unchanged.
std::string blockify_display(std::string_view css) {
  return rewrite(css, [&](std::size_t i, std::string& out) -> std::size_t {
    // A property name can follow only the start of the text, a brace or a semicolon. This keeps
    // selectors and longer names such as "--display" out, and admits style attributes, which have
    // no brace.
    const char before = previous_significant(css, i);
    if (!starts_with_ci(css, i, "display") || (i > 0 && ident_char(css[i - 1])) ||
        (before != 0 && before != '{' && before != ';')) {
      return i;
    }
    std::size_t j = i + 7;
    while (j < css.size() && std::isspace((unsigned char)css[j])) ++j;
    if (j >= css.size() || css[j] != ':') return i;
    ++j;
    while (j < css.size() && std::isspace((unsigned char)css[j])) ++j;
    std::size_t k = j;
    while (k < css.size() && ident_char(css[k])) ++k;
    const std::string value = lower(css.substr(j, k - j));
    // Copies the name, colon and spacing as written; only the keyword changes. Whatever follows
    // it, such as "!important", is copied by later steps.
    out.append(css.substr(i, j - i));
    if (value == "flex" || value == "grid") out += "block";
    else if (value == "inline-flex" || value == "inline-grid") out += "inline-block";
    else out.append(css.substr(j, k - j));
    return k;
  });
}

std::string expand_alpha_hex(std::string_view css) {
  return rewrite(css, [&](std::size_t i, std::string& out) -> std::size_t {
    std::size_t end = i + 1;
    while (end < css.size() && std::isxdigit((unsigned char)css[end])) ++end;
    const std::size_t digits = end - i - 1;
    std::size_t next = end;
    while (next < css.size() && std::isspace((unsigned char)css[next])) ++next;
    const char after = next < css.size() ? css[next] : ';';
    // The next visible character tells a colour from an id selector: in "#deadbeef {" it is a
    // brace, which a value cannot be followed by.
    const bool in_value = std::string_view(";}!),").find(after) != std::string_view::npos ||
                          std::isalnum((unsigned char)after) || after == '#' || after == '-';
    // A bracket right before the hash also rules it out, so a fragment as in url(#beef) stays
    // intact.
    if (css[i] != '#' || (digits != 8 && digits != 4) || (end < css.size() && ident_char(css[end])) || !in_value ||
        previous_significant(css, i) == '(') {
      return i;
    }
    // Channels 0 to 3 are red, green, blue and alpha. A single digit stands for itself doubled,
    // which is times 17: "c" is 12 and gives 204, the same as "cc".
    auto channel = [&](int k) {
      const std::string_view hex = digits == 8 ? css.substr(i + 1 + 2 * std::size_t(k), 2) : css.substr(i + 1 + std::size_t(k), 1);
      const int v = std::stoi(std::string(hex), nullptr, 16);
      return digits == 8 ? v : v * 17;
    };
    // "#ff000080" has alpha 128, and 128 / 255 prints as 0.502, giving "rgba(255, 0, 0, 0.502)".
    // "#f00f" has alpha 255 and becomes "#ff0000".
    const int alpha = channel(3);
    char buf[48];
    if (alpha == 255) std::snprintf(buf, sizeof buf, "#%02x%02x%02x", channel(0), channel(1), channel(2));
    else std::snprintf(buf, sizeof buf, "rgba(%d, %d, %d, %.3f)", channel(0), channel(1), channel(2), alpha / 255.0);
    out += buf;
    return end;
  });
}

void CustomProperties::collect(std::string_view css) {
  for (std::size_t i = 0; i < css.size();) {
    if (std::size_t past = skip_opaque(css, i); past != i) {
      i = past;
      continue;
    }
    const char before = previous_significant(css, i);
    // Must stand where a declaration can start, so the name inside var(--a), which follows a
    // bracket, is not taken for one.
    if (css.compare(i, 2, "--") != 0 || (before != 0 && before != '{' && before != ';')) {
      ++i;
      continue;
    }
    std::size_t j = i + 2;
    while (j < css.size() && ident_char(css[j])) ++j;
    const std::string name(css.substr(i, j - i));
    while (j < css.size() && std::isspace((unsigned char)css[j])) ++j;
    if (j >= css.size() || css[j] != ':') {
      i = j;
      continue;
    }
    std::size_t end = ++j;
    while (end < css.size() && css[end] != ';' && css[end] != '}') {
      if (std::size_t past = skip_opaque(css, end); past != end) {
        // Brackets are crossed whole, because a semicolon inside them, as in
        // url(data:image/png;base64,...), does not end the value.
        end = past;
      } else if (css[end] == '(' || css[end] == '[') {
        const std::size_t close = matching(css, end);
        end = close == std::string_view::npos ? css.size() : close + 1;
      } else {
        ++end;
      }
    }
    std::string_view value = trim(css.substr(j, end - j));
    // The mark is cut off since the value gets pasted into the middle of other declarations. It
    // has no say in which declaration wins; 10 is its length.
    if (const std::string v = lower(value); v.ends_with("!important")) {
      value = trim(value.substr(0, value.size() - 10));
    }
    raw_[name] = std::string(value);
    // Any cached value may have been built from this name, so the whole cache goes.
    resolved_.clear();
    i = end;
  }
}

// Starts at depth 0 and ignores the unresolved flag, since a var() left as written is no error
// here. budget_ is not refilled between calls, so its 4 MiB cover all the calls on one object.
Result<std::string> CustomProperties::substitute(std::string_view css) {
  bool unresolved = false;
  return substitute(css, 0, unresolved);
}

Result<std::string> CustomProperties::substitute(std::string_view css, int depth, bool& unresolved) {
  std::optional<Error> failed;
  std::string out = rewrite(css, [&](std::size_t i, std::string& out) -> std::size_t {
    if (failed || !starts_with_ci(css, i, "var(") || (i > 0 && ident_char(css[i - 1]))) return i;
    const std::size_t close = matching(css, i + 3);
    if (close == std::string_view::npos) return i;
    const std::string_view args = css.substr(i + 4, close - i - 4);
    // The first comma outside brackets ends the name and later ones belong to the fallback:
    // var(--f, a, b) falls back to "a, b".
    std::size_t comma = std::string_view::npos;
    for (std::size_t k = 0, d = 0; k < args.size(); ++k) {
      if (args[k] == '(') ++d;
      else if (args[k] == ')') --d;
      else if (args[k] == ',' && d == 0) {
        comma = k;
        break;
      }
    }
    const std::string name(trim(args.substr(0, comma)));
    // Three outcomes: an error stops everything, a value is used, and an empty optional means the
    // name is undeclared or invalid and the fallback gets its turn.
    auto value = resolve(name, depth + 1);
    std::string replacement;
    if (!value) {
      failed = value.error();
    } else if (*value) {
      replacement = **value;
    } else if (comma != std::string_view::npos && depth < kMaxNesting) {
      auto fallback = substitute(trim(args.substr(comma + 1)), depth + 1, unresolved);
      if (fallback) replacement = std::move(*fallback);
      else failed = fallback.error();
    } else {
      replacement = std::string(css.substr(i, close + 1 - i));
      // Tells resolve() that the property being expanded is invalid.
      unresolved = true;
    }
    // Checked before the text is appended. Properties that each use the previous one twice double
    // at every step, so forty of them would turn one byte into a terabyte.
    if (!failed && replacement.size() > budget_) failed = Error("the visual's custom properties expand too far");
    // Returning the end of the text stops the walk at once.
    if (failed) return css.size();
    budget_ -= replacement.size();
    out += replacement;
    return close + 1;
  });
  if (failed) return std::unexpected(*failed);
  return out;
}

Result<std::optional<std::string>> CustomProperties::resolve(const std::string& name, int depth) {
  // Invalid names are cached as well, as an empty optional, so they are not expanded again.
  if (auto it = resolved_.find(name); it != resolved_.end()) return it->second;
  auto raw = raw_.find(name);
  // A name that refers back to itself, or nests too deep, is invalid.
  if (raw == raw_.end() || resolving_.contains(name) || depth >= kMaxNesting) return std::optional<std::string>{};
  // Marks the name as in progress while its value is expanded. With --a: var(--b) and --b:
  // var(--a), the inner request for --a finds the mark, both become invalid, and var(--a, red)
  // gives red.
  resolving_.insert(name);
  bool unresolved = false;
  auto value = substitute(raw->second, depth, unresolved);
  // Comes before the error check so that a failure does not leave the name marked.
  resolving_.erase(name);
  if (!value) return std::unexpected(value.error());
  // A property that uses a name it cannot resolve is itself invalid.
  return resolved_[name] = unresolved ? std::nullopt : std::optional<std::string>(std::move(*value));
}

}  // namespace velmoran::ui::visual
