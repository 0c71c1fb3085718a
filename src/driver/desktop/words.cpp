#include "driver/desktop/words.hpp"

namespace quv::desktop {

const DesktopWords& windows_words() {
  static const DesktopWords words{
      .platform = "win32",
      .window_hex = "HWND 0x",
      .log_window_hex = "hwnd 0x",
      .window_handle = "HWND",
      .ax = "UIA",
      .ax_long = "UI Automation",
      .ax_thread_prefix = "quv-uia-",
      .native_only = "Win32-only",
      .provider = "a UIA provider",
      .cache_build = "BuildUpdatedCache",
      .window_render = "PrintWindow",
      .compositor = "WGC",
      .compositor_long = "Windows.Graphics.Capture",
      .screen_copy = "BitBlt",
      .minimized_reason = "The PrintWindow GDI path and the screen-region BitBlt fallback both return an all-black "
                          "bitmap for iconic windows.",
      .ax_pass = "UIAutomation is reachable; UI tree walking will succeed.",
      .ax_fail = "UIAutomation is not reachable; AX-driven tools will fail.",
      .ax_hint = "If running under Session 0 (Windows service or SSH-launched), re-run from an interactive logon "
                 "(RDP, console, or a scheduled task in the user's session). Session 0 has no attached desktop, so "
                 "the UIA COM server cannot be activated.",
      .ax_panicked = "UIA probe task panicked",
      .capture_pass = "D3D11 device reachable; Windows Graphics Capture will succeed.",
      .capture_fail = "D3D11 device probe failed.",
      .capture_hint = "Confirm a hardware-accelerated graphics adapter is present and current drivers are installed. "
                      "In Session 0 / headless contexts, D3D hardware may be unavailable \xE2\x80\x94 set "
                      "`include_screenshot:false` on `get_window_state` to skip screen capture entirely.",
      .capture_panicked = "D3D11 probe task panicked",
      .not_applicable = "not applicable on Windows",
      .foreground_owner = "Windows",
      .foreground_refused = "Windows refused the foreground change, usually because another window holds the "
                            "foreground lock; no input was sent. Retry, or use background delivery where the target "
                            "accepts it.",
      .input_call = "SendInput",
      .read_confirmer = "Windows",
      .input_refused = "Windows blocked the rest: the target runs at a higher integrity level than the Driver "
                       "(UIPI), or the input desktop is locked or showing a secure prompt. To drive an elevated app, "
                       "run the Driver elevated (the default autostart daemon is).",
      .focus_call = "SetFocus",
      .raise_refused = "SetForegroundWindow returned FALSE",
      .os_name = "Windows",
      .pid_out_of_range = "pid is outside the Windows process-id range.",
      .posted_pointer = "PostMessage",
      .posted_drag = "posted messages and pen injection",
      .coordinate_system = "Windows",
      .frame_call = "SetWindowPos",
      .frame_owner = "DWM",
      .value_interface = "ValuePattern",
      .value_set_call = "ValuePattern.SetValue",
      .text_interface = "TextPattern",
      .range_interface = "RangeValuePattern",
      .tree_target = "uia",
      .enum_target = "platform_windows::uia::windows_enum",
      .capture_target = "quv-driver",
      .ax_invoke = "UIA InvokePattern/TogglePattern",
      .ax_route = "uia",
      .ax_steps = {"UIA Invoke", "UIA Toggle", "UIA SelectionItem.Select", "UIA ExpandCollapse.Expand"},
      .scroll_into_view = "UIA ScrollIntoView",
      .combo_select = "CB_SETCURSEL with CBN_SELENDOK and CBN_SELCHANGE to the app",
      .list_select = "CB_SETCURSEL, then CBN_SELENDOK and CBN_SELCHANGE to the app",
      .combo_edit_notice = " (the app gets CBN_EDITCHANGE)",
      .frame_hit_test = "WM_NCHITTEST",
      .browser_ax_ready = "Chromium/Electron require a UIA-enable + settle",
      .ax_value = "UIA ValuePattern",
      .expand_call = "ExpandCollapsePattern",
      .minimized_point = "the Win32 iconic sentinel",
      .minimized_effect = "be posted off-screen and silently do nothing",
      .posted_input = "PostMessage",
      .page_route = "UIA/IA2 on Windows",
      .page_backend = "the Windows UIA backend",
  };
  return words;
}

const DesktopWords& x11_words() {
  static const DesktopWords words{
      .platform = "linux",
      .window_hex = "window 0x",
      .log_window_hex = "window 0x",
      .window_handle = "window",
      .ax = "AT-SPI",
      .ax_long = "AT-SPI",
      .ax_thread_prefix = "quv-atspi-",
      .native_only = "X11-only",
      .provider = "an application's AT-SPI provider",
      .cache_build = "the AT-SPI read",
      .window_render = "the Composite pixmap",
      .compositor = "",
      .compositor_long = "",
      .screen_copy = "GetImage",
      .minimized_reason = "An iconified X11 window is unmapped: it has no Composite pixmap, and the screen region "
                          "shows whatever lies where it was.",
      .ax_pass = "AT-SPI is reachable; UI tree walking will succeed.",
      .ax_fail = "AT-SPI is not reachable; AX-driven tools will fail.",
      .ax_hint = "Start the accessibility bus in this desktop session (at-spi2-core's at-spi-bus-launcher, which "
                 "publishes its address as the AT_SPI_BUS property of the X root window and through "
                 "org.a11y.Bus on the session bus) and make sure the driver sees the same DISPLAY and "
                 "DBUS_SESSION_BUS_ADDRESS as the applications; GTK applications also need "
                 "GTK_MODULES=gail:atk-bridge.",
      .ax_panicked = "AT-SPI probe task panicked",
      .capture_pass = "Composite is available; window capture will succeed.",
      .capture_fail = "Composite probe failed.",
      .capture_hint = "Run the driver inside an X session whose server offers the Composite extension (Xorg and Xvfb "
                      "do) and set DISPLAY to it; set `include_screenshot:false` on `get_window_state` to skip "
                      "screen capture entirely.",
      .capture_panicked = "Composite probe task panicked",
      .not_applicable = "not applicable on Linux",
      .foreground_owner = "the window manager",
      .foreground_refused = "The window manager did not activate it (it may refuse activation requests, or another "
                            "client holds a grab); no input was sent. Retry, or use background delivery where the "
                            "target accepts it.",
      .input_call = "XTest",
      .read_confirmer = "The target's client",
      .input_refused = "The X server refused the rest (an X error on the XTest request, or the display connection "
                       "closed); nothing more was sent.",
      .focus_call = "GrabFocus",
      .raise_refused = "the foreground request was not honoured",
      .os_name = "Linux",
      .pid_out_of_range = "pid is outside the process-id range (0 to 4294967295).",
      .posted_pointer = "posted input events",
      .posted_drag = "posted input events",
      .coordinate_system = "X11",
      .frame_call = "_NET_MOVERESIZE_WINDOW",
      .frame_owner = "window-manager",
      .value_interface = "EditableText",
      .value_set_call = "EditableText.SetTextContents",
      .text_interface = "Text",
      .range_interface = "Value",
      .tree_target = "atspi",
      .enum_target = "quv_desktop::atspi",
      .capture_target = "quv-driver",
      .ax_invoke = "AT-SPI action",
      .ax_route = "atspi",
      .ax_steps = {"the AT-SPI click action", "the AT-SPI toggle action", "the AT-SPI selection",
                   "the AT-SPI expand action"},
      .scroll_into_view = "AT-SPI Component.ScrollTo",
      .combo_select = "the AT-SPI selection of the option",
      .list_select = "the AT-SPI selection of the option",
      .combo_edit_notice = "",
      .frame_hit_test = "the window manager's frame",
      .browser_ax_ready = "Chromium and Electron build theirs once an accessibility client asks",
      .ax_value = "AT-SPI EditableText",
      .expand_call = "the AT-SPI expand action",
      .minimized_point = "where it lay before its window was iconified",
      .minimized_effect = "land on whatever lies there now, or nowhere",
      .posted_input = "AT-SPI text insert",
      .page_route = "AT-SPI on Linux",
      .page_backend = "the AT-SPI backend",
  };
  return words;
}

}  // namespace quv::desktop
