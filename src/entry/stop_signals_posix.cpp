/*
 * Holds the stop signals back with the thread's mask and takes them one at a time with sigwait.
 * blockStopSignals must come first, since sigwait expects its signals to be blocked already.
 */
#include <pthread.h>
#include <signal.h>

#include <string>

#include "entry/stop_signals.h"

namespace zolt {

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void blockStopSignals() {
    sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A stop signal already pending may be delivered as soon as the mask is lifted.
void unblockStopSignals() {
    sigset_t set = stopSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::string waitStopSignal() {
    sigset_t set = stopSet();
    int sig = 0;
    // sigwait returns an error number on failure, so the wait is simply repeated.
    while (sigwait(&set, &sig) != 0) {
    }
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(sig);
    }
}

}  // namespace zolt
