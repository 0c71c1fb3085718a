/*
 * Action types live in a vector in registration order and are found by a linear search on the
 * qualified name. insert refuses a malformed or taken name before storing a builder; build later
 * runs that builder on the JSON data and hands back its result, failure included.
 */
#include "ui/action.hpp"

#include <algorithm>
#include <cctype>

namespace velmoran::ui {

namespace {

bool identifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

}  // namespace

Result<void> ActionRegistry::insert(std::string_view name, std::type_index type, Builder build) {
  // The split is at the first "::", so "a::b::C" is refused: its remainder "b::C" holds colons,
  // which identifier does not accept.
  const std::size_t colons = name.find("::");
  if (colons == std::string_view::npos || !identifier(name.substr(0, colons)) || !identifier(name.substr(colons + 2))) {
    return fail("action name \"" + std::string(name) + "\" is not of the form namespace::Name");
  }
  auto same = std::ranges::find(entries_, name, &Entry::name);
  if (same != entries_.end()) {
    if (same->type == type) return {};
    return fail("another action is already registered as \"" + std::string(name) + "\"");
  }
  entries_.push_back({std::string(name), type, std::move(build)});
  return {};
}

Result<Action> ActionRegistry::build(std::string_view name, const boost::json::value& data) const {
  auto entry = std::ranges::find(entries_, name, &Entry::name);
  if (entry == entries_.end()) return fail("no action is named \"" + std::string(name) + "\"");
  return entry->build(data);
}

// The views point into the entries' own strings, so use them before the next insert, which may
// move the entries.
std::vector<std::string_view> ActionRegistry::names() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

}  // namespace velmoran::ui
