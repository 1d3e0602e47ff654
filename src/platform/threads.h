// Thread services: naming the calling thread, counting processors and
// running two pieces of work side by side on a scoped thread.
#pragma once

#include <functional>
#include <string_view>

namespace corvanta::platform {

// Names the calling thread for debuggers and process listings; the system
// keeps at most 15 bytes of it.
void set_current_thread_name(std::string_view name);

// The number of processors this process may run on; 0 when unknown.
unsigned processor_count();

// Runs `beside` on a new thread while the calling thread runs `here`, and
// joins the thread before returning. When no thread can be started, the
// calling thread runs `beside` after `here`. Both must not throw. Returns
// whether a second thread ran.
bool run_scoped_pair(const std::function<void()>& beside, const std::function<void()>& here);

// Tests: makes every later run_scoped_pair behave as if no thread could be
// started (true) or start threads again (false).
void simulate_thread_start_failure(bool fail);

}  // namespace corvanta::platform
