#pragma once

// The parse results of the deterministic fixture backend, as committed in
// tests/fixtures/driver_contract, and edits that break them one member at a
// time.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/contract/schema_peers_test_support.hpp"

namespace quv::contract::test {

// A result for a capture of the registry (a window, an affine mapping,
// warnings and a request id), and one for a local PNG (the primary display,
// screenshot pixels, a capture time, nothing optional of the result).
inline constexpr std::string_view kRegistryResult = "parse_visual_regions_result_registry.json";
inline constexpr std::string_view kLocalPngResult = "parse_visual_regions_result_local_png.json";

inline std::string fixture_text(std::string_view name) {
  return slurp(contract_fixture_dir() / std::string(name));
}

inline boost::json::value fixture_value(std::string_view name) {
  return boost::json::parse(fixture_text(name));
}

// Puts the JSON `value` at `pointer`, adding the last key when it is missing.
struct Edit {
  std::string pointer;
  std::string value;
};

inline void apply(boost::json::value& v, const Edit& e) {
  auto slash = e.pointer.rfind('/');
  auto& parent = slash == 0 ? v : v.at_pointer(e.pointer.substr(0, slash));
  std::string last = e.pointer.substr(slash + 1);
  if (parent.is_array()) {
    parent.as_array().at(std::stoul(last)) = boost::json::parse(e.value);
  } else {
    parent.as_object()[last] = boost::json::parse(e.value);
  }
}

inline boost::json::value edited(std::string_view name, const std::vector<Edit>& edits) {
  boost::json::value v = fixture_value(name);
  for (const auto& e : edits) apply(v, e);
  return v;
}

}  // namespace quv::contract::test
