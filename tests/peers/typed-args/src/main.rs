// Reads lines "<record> <hex-encoded JSON>" and prints "ok" or the error
// text of reading the parsed value into that derived record: the reference
// for the driver's typed argument readers.
use serde::Deserialize;
use std::io::BufRead;

#[allow(dead_code)]
#[derive(Deserialize)]
#[serde(tag = "kind", rename_all = "snake_case")]
enum ActionTarget {
    Window { pid: u32, window_id: u64 },
    Desktop { display_id: String },
}

#[derive(Deserialize)]
#[serde(rename_all = "snake_case")]
enum DesktopScope {
    Desktop,
}

#[derive(Deserialize)]
#[serde(rename_all = "snake_case")]
enum ScrollDirection {
    Up,
    Down,
    Left,
    Right,
}

#[derive(Deserialize)]
#[serde(rename_all = "snake_case")]
enum ScrollGranularity {
    Line,
    Page,
}

#[derive(Deserialize)]
#[serde(rename_all = "snake_case")]
enum MouseButton {
    Left,
    Right,
    Middle,
}

#[allow(dead_code)]
#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct MoveCursorInput {
    x: f64,
    y: f64,
    target: Option<ActionTarget>,
    scope: Option<DesktopScope>,
    session: Option<String>,
}

#[allow(dead_code)]
#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct ScrollInput {
    x: f64,
    y: f64,
    direction: ScrollDirection,
    target: Option<ActionTarget>,
    scope: Option<DesktopScope>,
    session: Option<String>,
    by: Option<ScrollGranularity>,
    amount: Option<u64>,
}

#[allow(dead_code)]
#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct HotkeyInput {
    keys: Vec<String>,
    target: Option<ActionTarget>,
    scope: Option<DesktopScope>,
    session: Option<String>,
}

#[allow(dead_code)]
#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct PressKeyInput {
    key: String,
    target: Option<ActionTarget>,
    scope: Option<DesktopScope>,
    session: Option<String>,
    modifiers: Option<Vec<String>>,
}

#[allow(dead_code)]
#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct TypeTextInput {
    text: String,
    target: Option<ActionTarget>,
    scope: Option<DesktopScope>,
    session: Option<String>,
}

#[allow(dead_code)]
#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
struct DragInput {
    from_x: f64,
    from_y: f64,
    to_x: f64,
    to_y: f64,
    target: Option<ActionTarget>,
    scope: Option<DesktopScope>,
    session: Option<String>,
    duration_ms: Option<u64>,
    steps: Option<u64>,
    button: Option<MouseButton>,
    modifier: Option<Vec<String>>,
}

fn read<T: for<'de> Deserialize<'de>>(v: serde_json::Value) -> String {
    match serde_json::from_value::<T>(v) {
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
        let v: serde_json::Value = serde_json::from_slice(&bytes).expect("json");
        let answer = match record {
            "target" => read::<Option<ActionTarget>>(v),
            "move_cursor" => read::<MoveCursorInput>(v),
            "scroll" => read::<ScrollInput>(v),
            "hotkey" => read::<HotkeyInput>(v),
            "press_key" => read::<PressKeyInput>(v),
            "type_text" => read::<TypeTextInput>(v),
            "drag" => read::<DragInput>(v),
            other => panic!("no record {other}"),
        };
        println!("{answer}");
    }
}
