// Reads lines "<record> <hex-encoded JSON text>" and prints "ok" or the
// error text of reading the text into that derived record: the reference
// for the extension store's strict readers.
#![allow(dead_code)]
use serde::Deserialize;
use std::io::BufRead;

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct PublisherKey {
    key_id: String,
    public_key_base64: String,
    valid_from_unix: u64,
    valid_until_unix: u64,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct PublisherTrust {
    schema_version: u32,
    publisher_id: String,
    generation: u64,
    highest_catalog_version: u64,
    current_key: PublisherKey,
    pending_key: Option<PublisherKey>,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct CatalogPayload {
    schema_version: u32,
    catalog_version: u64,
    expires_unix: u64,
    publisher_id: String,
    publisher_name: String,
    key_id: String,
    extension_id: String,
    version: String,
    target: String,
    archive: String,
    archive_size: u64,
    archive_sha256: String,
    manifest_sha256: String,
    license: String,
    source: String,
    corresponding_source_uri: String,
    corresponding_source_revision: String,
    provenance: String,
    next_key: Option<PublisherKey>,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct AcceptedCatalog {
    extension_id: String,
    target: String,
    payload_sha256: String,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct CatalogLedger {
    schema_version: u32,
    catalog_version: u64,
    accepted: Vec<AcceptedCatalog>,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct ArtifactBinding {
    path: String,
    sha256: String,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct ManifestFile {
    path: String,
    sha256: String,
    #[serde(default)]
    executable: bool,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct ManifestModel {
    path: String,
    revision: String,
    original_sha256: String,
    conversion_sha256: String,
    license_file: Option<ArtifactBinding>,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct ComponentLicense {
    name: String,
    version: String,
    license: String,
    notice: String,
    source_uri: String,
    source_revision: String,
    notice_file: Option<ArtifactBinding>,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct ExtensionManifest {
    schema_version: u32,
    id: String,
    version: String,
    driver_version: String,
    protocol_version: u32,
    target: String,
    entrypoint: String,
    files: Vec<ManifestFile>,
    models: Vec<ManifestModel>,
    components: Vec<ComponentLicense>,
    corresponding_source_file: Option<ArtifactBinding>,
    license: String,
    source: String,
    corresponding_source_uri: String,
    corresponding_source_revision: String,
    provenance: String,
    #[serde(default)]
    health_args: Vec<String>,
    #[serde(default)]
    self_test_args: Vec<String>,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct RuntimeBinding {
    name: String,
    role: Option<String>,
    sha256: String,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct PerceptionRuntimeContract {
    #[serde(rename = "$schema")]
    schema: Option<String>,
    #[serde(rename = "schemaVersion")]
    schema_version: u32,
    target: String,
    #[serde(rename = "protocolVersion")]
    protocol_version: u32,
    worker: RuntimeBinding,
    runtime: RuntimeBinding,
    #[serde(rename = "modelManifest")]
    model_manifest: RuntimeBinding,
    models: Vec<RuntimeBinding>,
    dictionary: RuntimeBinding,
    #[serde(rename = "rejectMismatch")]
    reject_mismatch: bool,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct ActivePointer {
    id: String,
    version: String,
}

#[derive(Deserialize)]
enum TrustLabel {
    #[serde(rename = "publisher-verified")]
    PublisherVerified,
    #[serde(rename = "developer-unsigned-local")]
    DeveloperUnsignedLocal,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct InstallRecord {
    schema_version: u32,
    id: String,
    version: String,
    manifest_sha256: String,
    trust: TrustLabel,
    publisher_id: Option<String>,
    key_id: Option<String>,
    archive_sha256: String,
    catalog_version: Option<u64>,
    publisher_trust: Option<PublisherTrust>,
}

fn read<'a, T: Deserialize<'a>>(bytes: &'a [u8]) -> String {
    match serde_json::from_slice::<T>(bytes) {
        Ok(_) => "ok".to_string(),
        Err(e) => e.to_string(),
    }
}

fn main() {
    for line in std::io::stdin().lock().lines() {
        let line = line.expect("stdin");
        let (record, hex) = line.split_once(' ').expect("record and text");
        let bytes: Vec<u8> = (0..hex.len())
            .step_by(2)
            .map(|i| u8::from_str_radix(&hex[i..i + 2], 16).expect("hex"))
            .collect();
        let answer = match record {
            "trust" => read::<PublisherTrust>(&bytes),
            "key" => read::<PublisherKey>(&bytes),
            "payload" => read::<CatalogPayload>(&bytes),
            "ledger" => read::<CatalogLedger>(&bytes),
            "manifest" => read::<ExtensionManifest>(&bytes),
            "contract" => read::<PerceptionRuntimeContract>(&bytes),
            "pointer" => read::<ActivePointer>(&bytes),
            "install" => read::<InstallRecord>(&bytes),
            other => panic!("no record {other}"),
        };
        println!("{answer}");
    }
}
