// A test seam for the keeper of a child started with end_with_parent
// (defined in process.cpp).
#pragma once

namespace corvanta::platform {

// Runs in each keeper this process starts from now on, after the keeper
// has checked that its parent lives and before it starts the program: the
// moment a parent's death is hardest to see. Async-signal-safe calls only;
// null removes it.
void set_keeper_before_start(void (*hook)());

}  // namespace corvanta::platform
