#pragma once

// Shared by the library's tests: the agents' own readers as oracles, and
// files in a temporary home.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/test_support.hpp"

namespace quv::agent_setup::testing {

// Each (format, text) read by jsonc-parser, smol-toml or yaml: the value,
// or null with `ok` false.
struct OracleRead {
  bool ok = false;
  boost::json::value value;
  std::string error;
};
inline std::vector<OracleRead> oracle_read(const std::vector<std::pair<std::string, std::string>>& texts) {
  std::string input;
  for (const auto& [format, text] : texts) {
    input += boost::json::serialize(boost::json::object{{"format", format}, {"text", text}}) + "\n";
  }
  int status = 0;
  const std::string out = velmoran::test_support::run_with_input(
      "node " + ::velmoran::test_support::source_dir() + "/tests/peers/agent_config_read.mjs", input, status);
  std::vector<OracleRead> reads;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto v = boost::json::parse(line).as_object();
    OracleRead r;
    r.ok = v.at("ok").as_bool();
    if (r.ok) r.value = v.at("value");
    if (!r.ok) r.error = std::string(v.at("error").as_string());
    reads.push_back(std::move(r));
  }
  return reads;
}

// A second reader of another make: python's tomllib and yaml.
inline OracleRead python_read(const std::string& format, const std::string& text) {
  const std::string script = format == "toml"
                                 ? "import sys,json,tomllib; print(json.dumps(tomllib.loads(sys.stdin.read())))"
                                 : "import sys,json,yaml; print(json.dumps(yaml.safe_load(sys.stdin.read())))";
  int status = 0;
  const std::string out = velmoran::test_support::run_with_input("python3 -c '" + script + "' 2>/dev/null", text, status);
  OracleRead r;
  r.ok = status == 0;
  if (r.ok) r.value = boost::json::parse(out);
  return r;
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quv::agent_setup::testing
