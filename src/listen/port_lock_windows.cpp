#include "listen/port_lock.h"

namespace zolt {

// Windows shares no listening port between sockets the way Linux does: every port is bound
// exclusively, one acceptor serves it, and no lock file is needed.

std::string PortLock::folder() {
    return {};
}

PortLock::Take PortLock::take(int) {
    return Take::unavailable;
}

void PortLock::release() {
    fd_ = -1;
}

}  // namespace zolt
