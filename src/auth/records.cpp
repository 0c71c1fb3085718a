/*
 * Reads and searches a token's audience, which may be one text or a list of them.
 */
#include "auth/records.hpp"

namespace velmoran::auth {

bool read_audience(json::View v, Audience& out, std::string& err) {
  // One text is tried first, then a list; if neither fits, only err is written and out keeps its
  // value.
  if (auto one = json::read<std::string>(v)) {
    out = std::move(*one);
    return true;
  }
  if (auto many = json::read<std::vector<std::string>>(v)) {
    out = std::move(*many);
    return true;
  }
  err = "data did not match any variant of untagged enum Audience";
  return false;
}

bool audience_contains(const Audience& audience, std::string_view text) {
  if (const auto* one = std::get_if<std::string>(&audience)) return *one == text;
  for (const auto& each : std::get<std::vector<std::string>>(audience)) {
    if (each == text) return true;
  }
  return false;
}

}  // namespace velmoran::auth
