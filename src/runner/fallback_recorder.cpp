/*
 * Holds one on/off flag per thread, off at first; each open call overwrites only the calling
 * thread's flag.
 */
#include "src/runner/fallback_recorder.h"

namespace corvanta {

namespace {

thread_local bool recorder_enabled = false;

}  // namespace

void open_fallback_recorder(const std::optional<std::filesystem::path>& audit) { recorder_enabled = audit.has_value(); }

bool fallback_recorder_enabled() { return recorder_enabled; }

}  // namespace corvanta
