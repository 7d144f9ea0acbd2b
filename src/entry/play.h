#pragma once

#include "entry/options.h"

namespace zolt {

// Play mode: opens the macro source, dispatches the one command, logs the reply or the error
// and removes a temporary panel folder. Returns the exit status: 0 on success, 1 otherwise.
// SIGINT, SIGTERM or SIGHUP stop the play (releasing held keys); the folder is still removed
// and the status is 1.
int runPlay(const Options& options);

}  // namespace zolt
