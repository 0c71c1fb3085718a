#include <cmath>

#include "base/json_record.hpp"

namespace velmoran::json {

void ValueWriter::f64(double v) {
  // The text writer puts 0.0 in place of a non-finite value; so does this.
  put(std::isfinite(v) ? v : 0.0);
}

boost::json::value* ValueWriter::put(boost::json::value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  boost::json::value* top = stack_.back();
  if (top->is_array()) {
    auto& a = top->get_array();
    a.push_back(std::move(v));
    return &a.back();
  }
  auto& o = top->get_object();
  auto [it, inserted] = o.insert_or_assign(key_, std::move(v));
  (void)inserted;
  return &it->value();
}

}  // namespace velmoran::json
