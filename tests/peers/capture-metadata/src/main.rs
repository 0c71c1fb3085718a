// Reads hex-encoded texts of `perception parse`'s capture metadata file, one
// a line, and prints "ok" or the error text of reading each into the derived
// record: the reference for the metadata reader's texts and positions.
#![allow(dead_code)]
use serde::Deserialize;
use std::io::BufRead;

#[derive(Deserialize)]
#[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
enum LocalCaptureSource {
    Window { pid: u32, window_id: u64 },
    PrimaryDesktop { display_id: String },
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct LocalCaptureMetadata {
    source: LocalCaptureSource,
    snapshot_id: Option<String>,
    captured_at: Option<String>,
}

fn main() {
    for line in std::io::stdin().lock().lines() {
        let line = line.expect("stdin");
        let bytes: Vec<u8> = (0..line.len())
            .step_by(2)
            .map(|i| u8::from_str_radix(&line[i..i + 2], 16).expect("hex"))
            .collect();
        match serde_json::from_slice::<LocalCaptureMetadata>(&bytes) {
            Ok(_) => println!("ok"),
            Err(e) => println!("{e}"),
        }
    }
}
