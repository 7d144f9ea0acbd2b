#pragma once
// The writer behind the process-wide logger in window mode: it buffers everything written
// until the window attaches its sink, then hands the buffer over in one piece.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zolt {

class logPipe {
public:
    using Sink = std::function<void(std::string_view)>;

    // Always takes the whole input; never blocks on the sink's owner.
    std::size_t Write(std::string_view bytes);

    // Sets the sink once and hands it what was buffered; later calls are ignored.
    void attach(Sink sink);

private:
    std::mutex mu;
    std::string buf;
    Sink sink;
};

}  // namespace zolt
