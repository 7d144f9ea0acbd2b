// libFuzzer target: client WebSocket frames from arbitrary bytes, handed out in chunks.

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "listen/conn_impl.h"
#include "listen/memory_stream.h"

namespace asio = boost::asio;
using zolt::conn::BufferedConn;
using zolt::conn::MemoryStream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the chunk size, so frames split at every place get tried.
    std::size_t chunk = data[0] % 16 + 1;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    asio::io_context ioc;
    MemoryStream s(ioc.get_executor(), input, chunk);
    bool expired = false;
    auto run = [&]() -> asio::awaitable<void> {
        BufferedConn<MemoryStream> io(s, expired);
        for (int i = 0; i < 64; ++i) {
            auto f = co_await zolt::conn::readClientFrame(io);
            if (!f)
                break;
            if (f->payload.size() > zolt::ws::maxClientPayload)
                __builtin_trap();
            if (f->opcode < 0 || f->opcode > 15)
                __builtin_trap();
            (void)co_await zolt::conn::writeFrame(io, zolt::ws::opPong, f->payload);
        }
    };
    asio::co_spawn(ioc, run(), asio::detached);
    ioc.run();
    if (s.consumed() > input.size())
        __builtin_trap();
    return 0;
}
