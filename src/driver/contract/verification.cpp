/*
 * Builds the schema fragments and published documents of the verify_state records, and reads and
 * checks their predicate list. The fragments start from a generic schema and add a default or item
 * bounds; the records name them in their field lists, so they reach the documents made by
 * input_schema_for. Reading and checking are separate steps: read_state_predicates settles shape
 * and types, then validate_state_predicates applies the rules on content.
 */
#include "driver/contract/verification.hpp"

namespace quv::contract {

boost::json::object timeout_schema() {
  boost::json::object s = bounded_integer_schema(0, 10000);
  s["default"] = 5000;
  return s;
}

boost::json::object stable_samples_schema() {
  boost::json::object s = bounded_integer_schema(1, 5);
  s["default"] = 2;
  return s;
}

boost::json::object tolerance_schema() {
  return {{"type", "number"}, {"minimum", 0}, {"maximum", 100}};
}

boost::json::object state_predicates_schema() {
  boost::json::object s = json::schema_of<std::vector<StatePredicate>>();
  // These counts go into the schema and nowhere else: read_state_predicates applies neither, so an
  // empty list or one of nine still reads.
  insert_validation_bound(s, "array", "minItems", 1);
  insert_validation_bound(s, "array", "maxItems", 8);
  return s;
}

Result<std::vector<StatePredicate>> read_state_predicates(const boost::json::value& expect) {
  return read_tree<std::vector<StatePredicate>>(expect);
}

std::optional<std::string> validate_state_predicates(const std::vector<StatePredicate>& predicates) {
  for (std::size_t k = 0; k < predicates.size(); ++k) {
    const auto& element = predicates[k].element;
    if (!element) continue;
    std::string at = "verify_state predicate " + std::to_string(k);
    // An absent exists does not compare equal to false, so it passes just as true does.
    if (element->exists == false) {
      return at + " element.exists=false is unsupported because element snapshots are not "
                  "exhaustive";
    }
    const auto& selector = element->selector;
    if (selector.role && is_blank(*selector.role)) return at + " selector role must not be empty";
    if (selector.label_contains && is_blank(*selector.label_contains)) {
      return at + " selector label_contains must not be empty";
    }
  }
  return std::nullopt;
}

boost::json::value verify_state_input_schema() { return input_schema_for<VerifyStateInput>(true); }

std::optional<std::string> check_verify_state_output(const boost::json::value& output) {
  return reader_check<VerifyStateOutput>(output);
}

boost::json::value verify_state_output_schema() {
  return output_schema_for<VerifyStateOutput>(true, true);
}

}  // namespace quv::contract
