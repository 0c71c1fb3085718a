#include "driver/policy/internal_members.hpp"

namespace quv::policy {

void strip_internal_members(boost::json::value& arguments) {
  auto* o = arguments.if_object();
  if (!o) return;
  for (auto it = o->begin(); it != o->end();) {
    if (it->key().starts_with('_')) {
      it = o->erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quv::policy
