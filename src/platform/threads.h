// Thread services: naming the calling thread, counting processors and
// running two pieces of work side by side on two threads.
#pragma once

#include <string_view>

#include "src/common/function_ref.h"

namespace corvanta::platform {

// Names the calling thread for debuggers and process listings; the system
// keeps at most 15 bytes of it.
void set_current_thread_name(std::string_view name);

// The number of processors this process may run on; 0 when unknown.
unsigned processor_count();

// Runs `beside` on another thread while the calling thread runs `here`, and
// returns when both are done. The other thread is the process's helper
// thread, started on the first call and kept for later ones (a pair run
// every frame then starts no thread); while another caller has it, a new
// thread is started and joined. When no thread can be started, the calling
// thread runs `beside` after `here`. Both must not throw. Returns whether a
// second thread ran.
bool run_scoped_pair(FunctionRef<void()> beside, FunctionRef<void()> here);

// Tests: makes every later run_scoped_pair behave as if no thread could be
// started (true) or start threads again (false).
void simulate_thread_start_failure(bool fail);

}  // namespace corvanta::platform
