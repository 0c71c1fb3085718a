// Reads lines "<record> <hex-encoded JSON text>" and prints "ok" or the
// error text of reading the text into that derived record: the reference
// for the driver SDK's option and envelope readers.
use serde::Deserialize;
use std::io::BufRead;

#[derive(Deserialize)]
#[serde(rename_all = "lowercase")]
enum PermissionMode {
    Standard,
    #[serde(alias = "autonomous")]
    Bounded,
    Unrestricted,
}

#[allow(dead_code)]
#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct AbiRuntimeAuthorizationOptions {
    allowed_modes: Vec<PermissionMode>,
    compatibility_mode: PermissionMode,
    compatibility_capability_manifest_path: Option<String>,
    compatibility_bounded_manifest_path: Option<String>,
    unrestricted_acknowledged: bool,
    max_session_ttl_seconds: u64,
    max_idle_ttl_seconds: u64,
}

#[allow(dead_code)]
#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct AbiDriverOptions {
    #[serde(default)]
    claude_code_compatibility: bool,
    #[serde(default)]
    authorization: Option<AbiRuntimeAuthorizationOptions>,
}

#[allow(dead_code)]
#[derive(Deserialize)]
struct DriverRequestEnvelope {
    envelope_version: u32,
    request_id: String,
    operation: String,
    name: Option<String>,
    arguments: Option<serde_json::Value>,
    deadline_unix_ms: u128,
}

#[allow(dead_code)]
#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct Cancel {
    request_id: String,
}

fn read<T: for<'de> Deserialize<'de>>(text: &[u8]) -> String {
    match serde_json::from_slice::<T>(text) {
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
            "driver_options" => read::<AbiDriverOptions>(&bytes),
            "authorization" => read::<AbiRuntimeAuthorizationOptions>(&bytes),
            "envelope" => read::<DriverRequestEnvelope>(&bytes),
            "cancel" => read::<Cancel>(&bytes),
            other => panic!("no record {other}"),
        };
        println!("{answer}");
    }
}
