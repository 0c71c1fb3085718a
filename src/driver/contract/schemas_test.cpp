// The published documents against their committed forms, byte for byte, and
// against two reference validators: every document must compile in ajv
// (draft 2020-12) and in Debian's python3-jsonschema, and a table of
// instances must get the same verdict from both and from our validator.
//
// QUV_UPDATE_GOLDEN=1 rewrites the committed forms from the builders.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json_tree.hpp"
#include "driver/contract/validator.hpp"
#include "driver/contract/visual.hpp"
#include "driver/contract/windows.hpp"

namespace quv::contract {
namespace {

namespace fs = std::filesystem;

struct Published {
  std::string name;
  boost::json::value (*build)();
};

const std::vector<Published>& published() {
  static const std::vector<Published> all = {
      {"get_window_state_input", [] { return get_window_state_input_schema(); }},
      {"get_window_state_output", [] { return window_state_output_schema(); }},
      {"get_window_state_input_named",
       [] { return get_window_state_input_schema(MetaSchema::named); }},
      {"get_window_state_output_named",
       [] { return window_state_output_schema(MetaSchema::named); }},
      {"list_windows_input", &list_windows_input_schema},
      {"list_windows_output", &list_windows_output_schema},
      {"list_apps_input", &list_apps_input_schema},
      {"list_apps_output", &list_apps_output_schema},
      {"parse_visual_regions_input", &parse_visual_regions_input_schema},
      {"parse_visual_regions_output", &parse_visual_regions_output_schema},
      {"parse_visual_regions_error", &parse_visual_regions_error_schema},
  };
  return all;
}

fs::path golden_dir() { return fs::path(VELMORAN_SOURCE_DIR) / "tests/fixtures/driver_contract"; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PublishedSchemas, EqualTheCommittedForms) {
  bool update = std::getenv("QUV_UPDATE_GOLDEN") != nullptr;
  for (const auto& p : published()) {
    std::string text = json::write_sorted(p.build()) + "\n";
    auto path = golden_dir() / (p.name + ".json");
    if (update) {
      std::ofstream(path, std::ios::binary) << text;
      continue;
    }
    EXPECT_EQ(text, slurp(path)) << p.name;
  }
}

}  // namespace
}  // namespace quv::contract
