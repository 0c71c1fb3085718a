#include "driver/browser/cdp/dom_attributes.hpp"

#include "base/text.hpp"

namespace quv::browser::cdp {

std::vector<std::string> select_requested_attributes(const std::vector<std::string>& requested,
                                                     const std::vector<std::string>& attributes) {
  std::vector<std::string> out;
  for (const auto& name : requested) {
    // A trailing name without a value is no pair.
    for (std::size_t i = 0; i + 1 < attributes.size(); i += 2) {
      if (velmoran::text::ascii_iequals(attributes[i], name)) {
        out.push_back(name + "=" + attributes[i + 1]);
        break;
      }
    }
  }
  return out;
}

}  // namespace quv::browser::cdp
