#pragma once
// The signals that ask a console agent to stop: SIGINT (Ctrl+C), SIGTERM and SIGHUP (the
// terminal went away). They are blocked and then taken with waitStopSignal on a thread of
// the caller's choice, so that the agent can release held keys and remove its panel folder
// before it exits, instead of dying wherever the signal happens to land.

#include <string>

namespace zolt {

// Blocks the stop signals in the calling thread and every thread it starts later; call it
// before any other thread exists.
void blockStopSignals();

// Undoes blockStopSignals for the calling thread: when no thread can wait for them, the
// signals must at least end the process as they normally do.
void unblockStopSignals();

// Waits until a stop signal arrives and returns its name ("SIGTERM").
std::string waitStopSignal();

}  // namespace zolt
