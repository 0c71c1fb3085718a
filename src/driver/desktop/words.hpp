#pragma once

// The words of a desktop backend: every text of the desktop services that
// names a platform mechanism (the window handle, the accessibility layer,
// the capture methods) takes them from here, so the services hold each
// algorithm and its sentences once while X11 and the Windows-shaped model
// each speak of their own machinery. Transports are the contract's; the
// route word a tool reports for its accessibility path is the backend's
// (ax_route) and is one the execution record's route table knows.

#include <array>
#include <string_view>

namespace quv::desktop {

struct DesktopWords {
  std::string_view platform;  // the health report's platform name

  // A window in messages and in log lines, followed by lower-case hex.
  std::string_view window_hex;      // "HWND 0x"
  std::string_view log_window_hex;  // "hwnd 0x"
  std::string_view window_handle;   // "HWND": a window named without its number

  // The accessibility layer, short and long, and the thread names of its
  // bounded calls ("<prefix><purpose>").
  std::string_view ax;       // "UIA"
  std::string_view ax_long;  // "UI Automation"
  std::string_view ax_thread_prefix;

  // What the window tools fall back to when the accessibility layer is
  // shut, and what hangs it.
  std::string_view native_only;  // "Win32-only"
  std::string_view provider;     // "a UIA provider"
  std::string_view cache_build;  // the call that reads an element's properties

  // Capture: the window's own rendering, the compositor's frame (empty
  // when the backend has none) and the copy from the screen.
  std::string_view window_render;  // "PrintWindow"
  std::string_view compositor;     // "WGC"
  std::string_view compositor_long;
  std::string_view screen_copy;    // "BitBlt"
  // The end of the minimized-window refusal: why there is nothing to read.
  std::string_view minimized_reason;

  // The health checks.
  std::string_view ax_pass;
  std::string_view ax_fail;
  std::string_view ax_hint;
  std::string_view ax_panicked;
  std::string_view capture_pass;
  std::string_view capture_fail;
  std::string_view capture_hint;
  std::string_view capture_panicked;
  std::string_view not_applicable;

  // Synthetic input: who confirms the foreground, what it answers when it
  // will not, the call that inserts input and what a partial insert means.
  std::string_view foreground_owner;     // "Windows"
  std::string_view foreground_refused;   // after "... within 500 ms (actual foreground ...)."
  std::string_view input_call;           // "SendInput"
  std::string_view read_confirmer;       // "Windows" (did not confirm that the target read ...)
  std::string_view input_refused;        // after "... inserted only <n> of <total> events."
  std::string_view focus_call;           // "SetFocus": the accessibility layer's focus request
  // A request to give the foreground back that was left undone.
  std::string_view raise_refused;        // "SetForegroundWindow returned FALSE"
  // Background pointer input, which cannot carry live modifier state: the
  // system a refusal names, and what a click's and a drag's input is posted
  // as ("PostMessage", "posted messages and pen injection").
  std::string_view os_name;  // "Windows"
  // The refusal of a pid that no process of this system can have.
  std::string_view pid_out_of_range;
  std::string_view posted_pointer;
  std::string_view posted_drag;

  // Window frames: the system whose coordinate range bounds them, the call
  // that moves a window, and who reports its visible frame.
  std::string_view coordinate_system;  // "Windows"
  std::string_view frame_call;         // "SetWindowPos"
  std::string_view frame_owner;        // "DWM"
  // The value interfaces of set_value: text, and a number in a range.
  std::string_view value_interface;  // "ValuePattern"
  std::string_view value_set_call;   // "ValuePattern.SetValue": what writes an element's whole text
  std::string_view text_interface;   // "TextPattern": what reads and moves a document's caret
  std::string_view range_interface;  // "RangeValuePattern"

  // Log targets.
  std::string_view tree_target;     // the walk and its fallback
  std::string_view enum_target;     // the accessibility thread set-up and its runner
  std::string_view capture_target;  // capture fallbacks

  // The key and text tools' success words: an accessibility action, an
  // element's value written, and text sent without the front.
  std::string_view ax_invoke;     // "UIA InvokePattern/TogglePattern"
  // The route an element scroll reports ("uia").
  std::string_view ax_route;
  // The element click's accessibility steps, in the order tried: invoke,
  // toggle, select, expand ("UIA Invoke", ...).
  std::array<std::string_view, 4> ax_steps;
  // What brings an element into view before it is refused as off-screen.
  std::string_view scroll_into_view;  // "UIA ScrollIntoView"
  // How a combo box's option is chosen after typing into its edit field,
  // how a drop-down list's is, and what the app hears of a typed edit field
  // (empty when nothing more is said).
  std::string_view combo_select;
  std::string_view list_select;
  std::string_view combo_edit_notice;
  // What the window's frame hit test is called, and what a browser needs
  // before its accessibility tree fills in.
  std::string_view frame_hit_test;   // "WM_NCHITTEST"
  std::string_view browser_ax_ready;  // "a UIA-enable + settle"
  std::string_view ax_value;      // "UIA ValuePattern"
  // The accessibility call that expands an element ("ExpandCollapsePattern").
  std::string_view expand_call;
  // An element of a minimized window: where it is said to lie, and what
  // input sent there would do.
  std::string_view minimized_point;   // "the Win32 iconic sentinel"
  std::string_view minimized_effect;  // "be posted off-screen and silently do nothing"
  std::string_view posted_input;  // "PostMessage"
  // The page reads: the route a selector cannot take ("UIA/IA2 on
  // Windows") and the backend that refuses one ("the Windows UIA backend").
  std::string_view page_route;
  std::string_view page_backend;
};

// The simulated Windows desktop's words.
const DesktopWords& windows_words();
// The X11 and AT-SPI backend's words.
const DesktopWords& x11_words();

}  // namespace quv::desktop
