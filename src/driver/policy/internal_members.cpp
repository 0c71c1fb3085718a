#include "driver/policy/internal_members.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace quv::policy {

[[gnu::hot]] void strip_internal_members(boost::json::value& arguments) {
  auto* o = arguments.if_object();
  if (!o) return;
  const auto internal = [](const auto& m) { return m.key().starts_with('_'); };
  // Nearly every call carries none: a plain scan finds the first.
  for (auto it = std::ranges::find_if(*o, internal); it != o->end();) {
    if (internal(*it)) {
      it = o->erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quv::policy
