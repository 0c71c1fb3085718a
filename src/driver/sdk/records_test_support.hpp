#pragma once

// The reference reader of the SDK's records: a small program over serde_json
// built offline from Debian's crates (tests/peers/sdk-records).

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/test_support.hpp"

namespace quv::sdk::test {

// The program, or empty when cargo or the crates are missing.
inline std::string records_reference() {
  return velmoran::test_support::cargo_peer("sdk-records", "serde_derive-1.0.152");
}

// "ok" or the reference's error text for each (record, text).
inline std::vector<std::string> reference_answers(const std::string& program,
                                                  const std::vector<std::pair<std::string, std::string>>& cases) {
  std::string input;
  for (const auto& [record, text] : cases) input += record + " " + velmoran::digest::hex(text) + "\n";
  int status = 0;
  std::istringstream out(velmoran::test_support::run_with_input(program, input, status));
  std::vector<std::string> answers;
  for (std::string line; std::getline(out, line);) answers.push_back(line);
  return answers;
}

// The reference's text without the position it gives every failure: our
// reader places only failures of the text itself, not of a record's fields.
inline std::string without_position(const std::string& ours, std::string reference) {
  const auto at = reference.rfind(" at line ");
  if (at != std::string::npos && ours.find(" at line ") == std::string::npos) reference.erase(at);
  return reference;
}

}  // namespace quv::sdk::test
