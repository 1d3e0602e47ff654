/*
 * Keeps the first signal in a flag that a polling command reads; later signals leave it unchanged.
 */
#include "src/platform/signals.h"

#include <csignal>

namespace corvanta::platform {

namespace {

volatile std::sig_atomic_t received = 0;

extern "C" void on_interrupt(int signal) {
  if (received == 0) received = signal;
}

}  // namespace

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // SA_RESTART makes many interrupted system calls resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

int interrupt_signal() { return received; }

}  // namespace corvanta::platform
