// Reads lines "<question> <hex> [<hex>]" and answers each on one line: the
// reference for the driver's policy reader and its regular expressions.
//   policy <yaml>           "ok <lists as JSON>" or the reader's error text
//   regex <pattern> <text>  "invalid", "match" or "no match" (unanchored)
//
// The lists: {"allow_tools": [...], "rules": [{"tool": ..., "constraints":
// {...}}], "deny_tools": [...]}, each in document order.
use serde::{Deserialize, Serialize};
use std::collections::BTreeMap;
use std::io::BufRead;

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct RawYamlPolicy {
    allow: Option<RawAllow>,
    deny: Option<RawDeny>,
}

#[derive(Deserialize)]
#[serde(untagged)]
enum RawAllow {
    Detailed(RawAllowDetailed),
    List(Vec<RawAllowEntry>),
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct RawAllowDetailed {
    #[serde(default)]
    tools: Vec<String>,
    #[serde(default)]
    rules: Vec<RawYamlRule>,
}

#[derive(Deserialize)]
#[serde(untagged)]
enum RawAllowEntry {
    Tool(String),
    Rule(RawYamlRule),
}

#[derive(Deserialize)]
#[serde(untagged)]
enum RawDeny {
    Detailed(RawDenyDetailed),
    List(Vec<String>),
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct RawDenyDetailed {
    #[serde(default)]
    tools: Vec<String>,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct RawYamlRule {
    tool: String,
    #[serde(default)]
    constraints: BTreeMap<String, RawConstraint>,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct RawConstraint {
    #[serde(default)]
    optional: bool,
    min: Option<f64>,
    max: Option<f64>,
    max_length: Option<u64>,
    pattern: Option<String>,
    allowed: Option<Vec<serde_json::Value>>,
    items: Option<Box<RawConstraint>>,
}

#[derive(Serialize)]
struct Lists {
    allow_tools: Vec<String>,
    rules: Vec<RawYamlRule>,
    deny_tools: Vec<String>,
}

fn lists(p: RawYamlPolicy) -> Lists {
    let mut out = Lists { allow_tools: vec![], rules: vec![], deny_tools: vec![] };
    match p.allow {
        Some(RawAllow::Detailed(d)) => {
            out.allow_tools = d.tools;
            out.rules = d.rules;
        }
        Some(RawAllow::List(entries)) => {
            for e in entries {
                match e {
                    RawAllowEntry::Tool(t) => out.allow_tools.push(t),
                    RawAllowEntry::Rule(r) => out.rules.push(r),
                }
            }
        }
        None => {}
    }
    match p.deny {
        Some(RawDeny::Detailed(d)) => out.deny_tools = d.tools,
        Some(RawDeny::List(t)) => out.deny_tools = t,
        None => {}
    }
    out
}

fn unhex(hex: &str) -> Vec<u8> {
    (0..hex.len())
        .step_by(2)
        .map(|i| u8::from_str_radix(&hex[i..i + 2], 16).expect("hex"))
        .collect()
}

fn main() {
    for line in std::io::stdin().lock().lines() {
        let line = line.expect("stdin");
        let mut words = line.split(' ');
        let question = words.next().expect("question");
        let first = unhex(words.next().unwrap_or(""));
        let answer = match question {
            "policy" => match serde_yaml::from_slice::<RawYamlPolicy>(&first) {
                Ok(p) => format!("ok {}", serde_json::to_string(&lists(p)).expect("json")),
                Err(e) => e.to_string().replace('\n', "\\n"),
            },
            "regex" => {
                let pattern = String::from_utf8(first).expect("utf-8 pattern");
                let text = String::from_utf8(unhex(words.next().unwrap_or(""))).expect("utf-8 text");
                match regex::Regex::new(&pattern) {
                    Err(_) => "invalid".to_string(),
                    Ok(re) if re.is_match(&text) => "match".to_string(),
                    Ok(_) => "no match".to_string(),
                }
            }
            other => panic!("no question {other}"),
        };
        println!("{answer}");
    }
}
