// Reads hex-encoded JSON texts, one a line, as generic values and prints
// "ok" or the reader's error text for each: the reference for our reader's
// failure texts and positions.
use std::io::BufRead;

fn main() {
    for line in std::io::stdin().lock().lines() {
        let line = line.expect("stdin");
        let bytes: Vec<u8> = (0..line.len())
            .step_by(2)
            .map(|i| u8::from_str_radix(&line[i..i + 2], 16).expect("hex"))
            .collect();
        match serde_json::from_slice::<serde_json::Value>(&bytes) {
            Ok(_) => println!("ok"),
            Err(e) => println!("{e}"),
        }
    }
}
