// Thread services: naming the calling thread and counting processors.
#pragma once

#include <string_view>

namespace corvanta::platform {

// Names the calling thread for debuggers and process listings; the system
// keeps at most 15 bytes of it.
void set_current_thread_name(std::string_view name);

// The number of processors this process may run on; 0 when unknown.
unsigned processor_count();

}  // namespace corvanta::platform
