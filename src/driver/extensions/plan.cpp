/*
 * Turns an already inspected extension archive into a plan record, then renders that record as
 * text lines. The first function copies identity from the known perception extension, contents
 * from the manifest, sizes and digests from the inspection, and publisher data from the install
 * decision. The second reads nothing but the plan, so a value has to be stored there before it can
 * be shown. Optional publisher fields link the two: they are filled for a verified catalog alone,
 * and their lines are left out when they are unset.
 */
#include "driver/extensions/plan.hpp"

#include "driver/extensions/store.hpp"

namespace quv::extensions {

// Manifest, decision and inspection are not compared with each other here, so the caller must pass
// three that describe the same archive. There is no failure result either: whatever has to be
// refused must be refused before this call.
ExtensionPlan build_install_plan(const std::filesystem::path& root, const ExtensionManifest& manifest,
                                 const InstallDecision& decision, const ArchiveInspection& inspection,
                                 PlanSource source, bool confirmed) {
  const KnownExtension& known = kPerception;
  ExtensionPlan plan;
  plan.extension = std::string(known.capability);
  plan.id = std::string(known.id);
  plan.name = std::string(known.display_name);
  plan.backend = std::string(known.backend);
  plan.acceleration = std::string(known.acceleration);
  // The identifier and version joined by one space: id "x" with version "1.2.0" gives "x 1.2.0".
  plan.artifact = std::string(known.id) + " " + manifest.version;
  plan.version = manifest.version;
  plan.target = manifest.target;
  // The MCP source alone depends on `confirmed`, which sets both its third and fourth values: true
  // gives {true, true, true, false}, and false gives {true, false, false, false}. The last flag is
  // false for all four sources. The cases have no default, so a new source needs its own case or
  // its plan keeps an untouched authorization.
  switch (source) {
    case PlanSource::cli_inspect: plan.authorization = {"cli-inspect", false, false, false, false}; break;
    case PlanSource::cli_install: plan.authorization = {"cli-install", false, true, true, false}; break;
    case PlanSource::cli_update: plan.authorization = {"cli-update", false, true, true, false}; break;
    case PlanSource::mcp_install: plan.authorization = {"mcp-install", true, confirmed, confirmed, false}; break;
  }
  // A verified catalog decides the trust label, the key status and the signature flag together.
  // The other branch sets the same three and leaves the publisher, key and catalog fields as the
  // plan was created, which is what the text writer tests for.
  if (decision.verified) {
    const auto& catalog = decision.verified->catalog;
    plan.trust = TrustLabel::publisher_verified;
    plan.signing_key_status = "verified";
    plan.publisher_signature_verified = true;
    plan.publisher = catalog.payload.publisher_name;
    plan.publisher_id = catalog.payload.publisher_id;
    plan.publisher_name = catalog.payload.publisher_name;
    plan.publisher_key_id = catalog.payload.key_id;
    plan.signing_key_algorithm = catalog.signature_algorithm;
    plan.catalog_version = catalog.payload.catalog_version;
    plan.catalog_expires_unix = catalog.payload.expires_unix;
  } else {
    plan.trust = TrustLabel::developer_unsigned_local;
    plan.signing_key_status = "unsigned-local";
    plan.publisher_signature_verified = false;
  }
  // Derived from the label, so it has to follow the branch that sets it.
  plan.evidence_class = std::string(evidence_class(plan.trust));
  // Composed as root, identifier, versions folder and version; no folder is created for it here.
  plan.destination = (root / known.id / kVersionsFolder / manifest.version).string();
  plan.artifact_source = decision.archive.string();
  plan.download_size = inspection.archive_size;
  plan.installed_size = inspection.expanded_size;
  plan.archive_sha256 = inspection.archive_sha256;
  // Hashed over the manifest bytes held by the inspection, not over the parsed manifest written
  // out again, which could differ in spacing or key order and so in digest.
  plan.manifest_sha256 = sha256_hex(inspection.manifest_bytes);
  plan.license = manifest.license;
  for (const auto& component : manifest.components) {
    plan.license_notices.push_back({component.name, component.license, component.notice_file});
  }
  for (const auto& model : manifest.models) plan.model_licenses.push_back({model.path, model.license_file});
  plan.source = manifest.source;
  // The URI and revision are stored twice, inside this record and in fields of their own just
  // below; a change to one copy must be made to the other.
  plan.corresponding_source = {manifest.corresponding_source_file, manifest.corresponding_source_uri,
                               manifest.corresponding_source_revision};
  plan.corresponding_source_uri = manifest.corresponding_source_uri;
  plan.corresponding_source_revision = manifest.corresponding_source_revision;
  plan.provenance = manifest.provenance;
  plan.files = manifest.files;
  plan.models = manifest.models;
  plan.components = manifest.components;
  return plan;
}

std::string write_plan_text(const ExtensionPlan& plan) {
  const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  // Path and digest on one line: path "NOTICE" with digest "ab12" gives "NOTICE | SHA-256 ab12".
  const auto bound = [](const ArtifactBinding& b) { return b.path + " | SHA-256 " + b.sha256; };
  std::string out;
  const auto line = [&](const std::string& text) { out += text + "\n"; };
  line("Extension: " + plan.id + " " + plan.version);
  line("Name: " + plan.name);
  line(std::string("Trust: ") +
       (plan.trust == TrustLabel::publisher_verified ? "publisher-verified" : "developer-unsigned-local"));
  line("Evidence class: " + plan.evidence_class);
  // The line dereferences all four optionals, so all four must be set; a plan with one missing
  // loses the whole line, while the separate publisher lines below still depend on their own
  // field. The expiry is printed as the stored number, not as a calendar date.
  if (plan.publisher_name && plan.publisher_key_id && plan.catalog_version && plan.catalog_expires_unix) {
    line("Publisher signature: verified " + *plan.publisher_name + " with key " + *plan.publisher_key_id + " (catalog " +
         std::to_string(*plan.catalog_version) + ", expires " + std::to_string(*plan.catalog_expires_unix) + ")");
  }
  line("Signing key status: " + plan.signing_key_status);
  if (plan.publisher_id) line("Publisher ID: " + *plan.publisher_id);
  if (plan.signing_key_algorithm) line("Signing key algorithm: " + *plan.signing_key_algorithm);
  line("Artifact source: " + plan.artifact_source);
  line("Destination: " + plan.destination);
  line("Download size: " + std::to_string(plan.download_size) + " bytes");
  line("Installed size: " + std::to_string(plan.installed_size) + " bytes");
  line("License: " + plan.license);
  line("Source: " + plan.source);
  line("Corresponding source: " + plan.corresponding_source.uri + " @ " + plan.corresponding_source.revision);
  if (plan.corresponding_source.file) line("Corresponding source file: " + bound(*plan.corresponding_source.file));
  line("Provenance: " + plan.provenance);
  for (const auto& c : plan.components) {
    line("Component: " + c.name + " " + c.version + " | " + c.license + " | " + c.source_uri + " @ " + c.source_revision +
         " | notice: " + c.notice);
    if (c.notice_file) line("Component notice file: " + bound(*c.notice_file));
  }
  for (const auto& m : plan.models) {
    // The model's own digest is the one its file is listed under.
    std::string digest;
    // The loop does not stop at a match, so if a path were listed twice the later digest would be
    // printed. A model with no file of the same path keeps an empty digest, and its line is still
    // written.
    for (const auto& f : plan.files) {
      if (f.path == m.path) digest = f.sha256;
    }
    line("Model: " + m.path + " @ " + digest + " | original " + m.original_sha256 + " | conversion " +
         m.conversion_sha256);
    if (m.license_file) line("Model license file: " + bound(*m.license_file));
  }
  line("Target: " + plan.target);
  line("Archive SHA-256: " + plan.archive_sha256);
  line("Manifest SHA-256: " + plan.manifest_sha256);
  line("Authorization: request=" + plan.authorization.request +
       ", confirmation_required=" + flag(plan.authorization.confirmation_required) +
       ", confirmation_received=" + flag(plan.authorization.confirmation_received) +
       ", mutation_authorized=" + flag(plan.authorization.mutation_authorized));
  line("Preview complete; no extension state was changed.");
  return out;
}

}  // namespace quv::extensions
