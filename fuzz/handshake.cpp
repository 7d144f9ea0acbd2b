// libFuzzer target: the WebSocket opening handshake and the frames after it, from arbitrary
// bytes handed out in chunks.

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "listen/conn_impl.h"
#include "listen/memory_stream.h"

namespace asio = boost::asio;
using zolt::conn::BufferedConn;
using zolt::conn::MemoryStream;

namespace {

zolt::LocalSnapshot snapshot() {
    zolt::LocalSnapshot s;
    s.subnets.push_back(
        {*zolt::IPAddr::parse("192.168.1.20"), *zolt::IPAddr::parse("255.255.255.0")});
    s.hostName = "mypc";
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::size_t chunk = data[0] % 32 + 1;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    asio::io_context ioc;
    MemoryStream s(ioc.get_executor(), input, chunk);
    zolt::LocalNetwork local(snapshot, std::chrono::hours(1));
    bool expired = false;
    int notices = 0;
    auto run = [&]() -> asio::awaitable<void> {
        BufferedConn<MemoryStream> io(s, expired);
        zolt::ClientNotice notice = [&] { ++notices; };
        auto cmd = co_await zolt::conn::readWebSocketCommand(io, notice, local);
        if (cmd && cmd->size() > zolt::ws::maxClientPayload)
            __builtin_trap();
    };
    asio::co_spawn(ioc, run(), asio::detached);
    ioc.run();
    // The answer is one of the three, or nothing, and the handshake is answered at most once.
    const std::string& out = s.written();
    if (notices > 1)
        __builtin_trap();
    if (!out.empty() && out.rfind("HTTP/1.1 101 ", 0) != 0 && out != zolt::answer400 &&
        out != zolt::answer403)
        __builtin_trap();
    if (notices == 1 && out.rfind("HTTP/1.1 101 ", 0) != 0)
        __builtin_trap();
    return 0;
}
