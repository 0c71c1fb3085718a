#pragma once

// A JSON Schema (draft 2020-12) validator for the keywords the contract's
// schemas use: type, enum, const, required, properties,
// additionalProperties, items, prefixItems, minItems, maxItems, minimum,
// maximum, exclusiveMinimum, exclusiveMaximum, minLength, maxLength
// (counted in code points), pattern (ECMAScript, unanchored), allOf, anyOf,
// oneOf, not, boolean schemas, and $ref to "#" or a JSON pointer within the
// same document ($defs among them).
//
// Annotations (title, description, default, format, $schema, $comment,
// examples) assert nothing, as in draft 2020-12; any other keyword is
// ignored. A $ref outside the document, $id, $anchor and $dynamicRef are
// refused when compiling, so a schema never silently loses a rule.
//
// Numbers are compared by value: 1 and 1.0 are equal, and 1.0 is an
// integer. The first error found is reported with its instance location.

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace quv::contract {

struct SchemaError {
  std::string instance_path;  // JSON pointer to the failing value ("" for the root)
  std::string message;        // e.g. `"pid" is a required property`
};

class SchemaValidator {
 public:
  // Compiles a schema; a malformed or unsupported one is an error naming
  // where it lies.
  static velmoran::Result<SchemaValidator> compile(const boost::json::value& schema);

  SchemaValidator(SchemaValidator&&) noexcept;
  SchemaValidator& operator=(SchemaValidator&&) noexcept;
  ~SchemaValidator();

  [[nodiscard]] bool is_valid(const boost::json::value& instance) const;
  // Nothing when the instance satisfies the schema, else the first error.
  [[nodiscard]] std::optional<SchemaError> validate(const boost::json::value& instance) const;

  struct Compiled;

 private:
  explicit SchemaValidator(std::unique_ptr<Compiled> c);
  std::unique_ptr<Compiled> c_;
};

}  // namespace quv::contract
