// Reads any JSON value as the structured output and as the arguments of
// `parse_visual_regions`. The output check answers what its reader and the
// rules answer; what reads is written as a tree that reads back equal and
// gets the same answer again.
#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "driver/contract/visual_checks.hpp"

using namespace quv::contract;

namespace {

std::optional<std::string> text(const Violation& v) {
  if (!v) return std::nullopt;
  return std::string(message(*v));
}

void check_output(const boost::json::value& v) {
  auto answer = validate_parse_visual_regions_output(v);
  auto out = read_tree<ParseVisualRegionsOutput>(v);
  if (!out) {
    if (answer != out.error().message) std::abort();
    return;
  }
  if (answer != text(check_parse_output_invariants(*out))) std::abort();
  auto tree = json::to_value_of(*out);
  auto back = read_tree<ParseVisualRegionsOutput>(tree);
  if (!back || !(*back == *out)) std::abort();
  if (validate_parse_visual_regions_output(tree) != answer) std::abort();
}

void check_input(const boost::json::value& v) {
  auto in = read_tree<ParseVisualRegionsInput>(v);
  if (!in) return;
  auto answer = check_parse_input_invariants(*in);
  auto back = read_tree<ParseVisualRegionsInput>(json::to_value_of(*in));
  if (!back || !(*back == *in) || check_parse_input_invariants(*back) != answer) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  auto v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  check_output(v);
  check_input(v);
  return 0;
}
