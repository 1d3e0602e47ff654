// Interrupt requests (Ctrl+C, SIGINT, SIGTERM, and SIGHUP when the terminal
// goes away) for long commands that clean up before they end: the signal
// sets a flag the command polls.
#pragma once

namespace corvanta::platform {

// From now on SIGINT, SIGTERM and SIGHUP set the flag instead of ending the process.
// Children started later get the default handling again.
void catch_interrupts();

// The signal number of the first interrupt since catch_interrupts, or 0.
int interrupt_signal();

}  // namespace corvanta::platform
