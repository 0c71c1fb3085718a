#pragma once

// Questions an agent puts to the user of its thread.

#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace velmoran::protocol {

struct Question {
  std::string text;
  std::vector<std::string> options;  // none: a free-text answer
  bool allow_custom = false;         // a typed answer beside the options
  bool multi = false;                // several options may be picked

  static constexpr std::string_view json_name = "Question";
  // The descriptions are what an agent is shown of the record.
  static constexpr auto json_fields = std::tuple{
      json::required("text", &Question::text).describe("The question."),
      json::defaulted("options", &Question::options).describe("Choices to pick from. Omit for a free-text answer."),
      json::defaulted("allow_custom", &Question::allow_custom)
          .describe("Also allow a typed answer next to the options. Default false."),
      json::defaulted("multi", &Question::multi).describe("Several options may be picked. Default false.")};
  friend bool operator==(const Question&, const Question&) = default;
};

// Stored as its JSON text while it waits for an answer.
struct Ask {
  std::string id;  // within its thread
  std::vector<Question> questions;

  static constexpr std::string_view json_name = "Ask";
  static constexpr auto json_fields =
      std::tuple{json::required("id", &Ask::id), json::required("questions", &Ask::questions)};
  friend bool operator==(const Ask&, const Ask&) = default;
};

}  // namespace velmoran::protocol
