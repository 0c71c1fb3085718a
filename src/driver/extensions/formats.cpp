/*
 * Holds the non-template side of the record formats: the wording for a trust label, the label's
 * narrower reader, and the catalog and plan writers, which rely on the field tables in the header.
 */
#include "driver/extensions/formats.hpp"

#include "base/json_indent.hpp"
#include "base/json_tree.hpp"

namespace quv::extensions {

std::string_view evidence_class(TrustLabel label) {
  // A two-way choice: a label added to the enum would get the developer wording until it has its
  // own case here.
  return label == TrustLabel::publisher_verified ? "production-publisher-verified"
                                                 : "developer-local-not-publisher-evidence";
}

bool read_trust_label(json::View v, TrustLabel& out, std::string& err) {
  if (v.is_string() || v.is_object()) return json::Codec<TrustLabel>::read(v, out, err);
  err = "expected value";
  return false;
}

std::string serialize_catalog_payload(const CatalogPayload& payload) {
  // The compact writer's escapes are exactly the signed form's.
  return json::write(payload);
}

boost::json::value extension_plan_to_value(const ExtensionPlan& plan) {
  auto value = json::to_value_of(plan);
  // Sorting changes only this value, at the cost of table order: "acceleration" comes first here,
  // while the pretty text starts with "extension".
  json::sort_keys(value);
  return value;
}

std::string write_extension_plan_json(const ExtensionPlan& plan) { return write_pretty(plan); }

}  // namespace quv::extensions
