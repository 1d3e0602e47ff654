/*
 * Asks the system about standard output; a failed size query, as on a pipe, gives 0 columns.
 */
#include "src/platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace corvanta::platform {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

unsigned stdout_terminal_columns() {
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace corvanta::platform
