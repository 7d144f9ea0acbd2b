#include "entry/logpipe.h"

namespace zolt {

std::size_t logPipe::Write(std::string_view bytes) {
    std::unique_lock lock(mu);
    if (sink) {
        Sink s = sink;  // set once and never reset, so the copy stays valid
        lock.unlock();
        s(bytes);
    } else {
        buf.append(bytes);
    }
    return bytes.size();
}

void logPipe::attach(Sink newSink) {
    std::string pending;
    {
        std::lock_guard lock(mu);
        if (sink || !newSink) return;
        pending.swap(buf);
        std::string().swap(buf);  // drop the storage
        sink = newSink;
    }
    if (!pending.empty()) newSink(pending);
}

}  // namespace zolt
