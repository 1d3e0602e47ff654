// The game process role: command line, set-up, frame loop and end of run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/common/error.h"

namespace corvanta {

[[nodiscard]] Result<void> run_game_process(std::vector<std::string> args);

// Tests: a function the frame loop calls with the frame number after each
// frame's outputs (null: none). Lets a test look at the process between
// frames, e.g. its page faults after a warm-up.
using FrameEndObserver = void (*)(std::uint64_t frame);
void set_frame_end_observer_for_tests(FrameEndObserver observer);

}  // namespace corvanta
