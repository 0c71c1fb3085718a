#pragma once

// The last resort of synthetic input: if the process dies in the middle of
// a delivery (a fatal signal, or exit from another thread), the keys and
// buttons it holds down are released and the keycodes it mapped for
// characters off the layout are emptied again, through a display
// connection kept idle for this alone. The live delivery keeps the script
// of what to undo current; the fatal path only writes it out.

#include <cstdint>
#include <span>
#include <string>

namespace quv::desktop::x11 {

// Opens the idle connection and installs the handlers, once per process.
void install_emergency_release(const std::string& display);
// What to undo should the process die now (empty lists: nothing).
void set_emergency_release(std::uint8_t xtest_opcode, std::span<const std::uint8_t> keys,
                           std::span<const std::uint8_t> buttons, std::span<const std::uint8_t> mapped_codes,
                           std::uint8_t keysyms_per_code);
// Sends the current script now; what the fatal path calls.
void run_emergency_release();

}  // namespace quv::desktop::x11
