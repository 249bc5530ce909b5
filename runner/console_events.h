// The console's control events, which stand for the signals on Windows.
#pragma once

namespace kesh_e2e {

// Acts on one console control event (CTRL_C_EVENT and the others) exactly
// as the console's handler does while an InterruptWatch lives, and returns
// what the handler returns to the system. A second event ends the process,
// and a close, log-off or shut-down event returns only when the program is
// about to end. The handler calls it; tests call it to act out an event.
bool take_console_event(unsigned long event) noexcept;

}  // namespace kesh_e2e
