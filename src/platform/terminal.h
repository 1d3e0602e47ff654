// Terminal detection, for output that redraws a line in place only where a
// terminal shows it.
#pragma once

namespace corvanta::platform {

// Whether standard output is a terminal.
bool stdout_is_terminal();

// The terminal's width in columns, or 0 when unknown.
unsigned stdout_terminal_columns();

}  // namespace corvanta::platform
