/*
 * Runs the websocket handshake and frame reader over an in-memory stream, without a socket.
 * readCommand hands out the input in chunks of a chosen size, runs the coroutine to its end on the
 * calling thread and returns the command together with what was written, consumed and notified.
 * The tests build their input with the helpers of test_client.h and vary the chunk size, the cut
 * point or the headers.
 */
#include "listen/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/format.h"
#include "listen/conn_impl.h"
#include "listen/memory_stream.h"
#include "test_client.h"

namespace zolt {
namespace {

namespace asio = boost::asio;
using conn::MemoryStream;

TEST(WebSocketTest, AcceptValueOfTheRfcExample) {
    EXPECT_EQ(websocketAccept(testing::sampleKey), testing::sampleAccept);
    EXPECT_EQ(answer101(testing::sampleKey), testing::expected101());
}

TEST(WebSocketTest, ServerFrameHeaders) {
    // The explicit length is needed where a header holds a zero byte, which would otherwise end
    // the literal. The sizes sit on the edges of the length forms: 125 is the last to fit one
    // byte, 126 the first to need two more, 65535 the last that fits those.
    EXPECT_EQ(*serverFrameHeader(1, 0), std::string("\x81\x00", 2));
    EXPECT_EQ(*serverFrameHeader(1, 125), "\x81\x7D");
    EXPECT_EQ(*serverFrameHeader(10, 126), std::string("\x8A\x7E\x00\x7E", 4));
    EXPECT_EQ(*serverFrameHeader(1, 65535), std::string("\x81\x7E\xFF\xFF", 4));
    auto big = serverFrameHeader(1, 65536);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "websocket payload too large");
}

struct Outcome {
    // Starts as a failure, so a coroutine that ends before assigning a result cannot pass for a
    // success.
    Result<std::string> command = fail("not run");
    std::string written;
    std::size_t consumed = 0;
    int notices = 0;
};

// Runs the handshake and frame reader over `input` handed out `chunk` bytes at a time.
Outcome readCommand(const std::string& input, std::size_t chunk) {
    asio::io_context ioc;
    MemoryStream s(ioc.get_executor(), input, chunk);
    LocalNetwork local([] { return LocalSnapshot{}; });
    Outcome out;
    bool expired = false;
    // The coroutine reaches its variables by reference through this lambda, so the lambda and the
    // locals above must live until ioc.run() returns.
    auto run = [&]() -> asio::awaitable<void> {
        conn::BufferedConn<MemoryStream> io(s, expired);
        ClientNotice notice = [&] { ++out.notices; };
        out.command = co_await conn::readWebSocketCommand(io, notice, local);
    };
    asio::co_spawn(ioc, run(), asio::detached);
    ioc.run();
    out.written = s.written();
    out.consumed = s.consumed();
    return out;
}

TEST(WebSocketTest, EverySplitOfTheInputGivesTheSameResult) {
    // The ping comes before the command, so its pong must be written while the reader goes on to
    // the text frame. 300 bytes also call for the two-byte length form.
    std::string input = testing::upgradeRequest() + testing::clientFrame(9, "hi") +
                        testing::clientFrame(1, std::string(300, 'c'));
    std::string want = testing::expected101() + "\x8A\x02hi";
    // Size 1 splits inside each multi-byte field; from 4096 on, a chunk is larger than the whole
    // input.
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 4096u, 100000u}) {
        SCOPED_TRACE(chunk);
        Outcome o = readCommand(input, chunk);
        ASSERT_TRUE(o.command) << o.command.error().message;
        EXPECT_EQ(*o.command, std::string(300, 'c'));
        EXPECT_EQ(o.written, want);
        EXPECT_EQ(o.notices, 1);
    }
}

TEST(WebSocketTest, TruncatedInputEndsWithEndOfStream) {
    std::string input = testing::upgradeRequest() + testing::clientFrame(1, "macro:1");
    // The cuts fall in the request, the frame header, the mask key and the payload; the last one
    // lacks a single byte and must still yield no command.
    for (std::size_t cut = 0; cut < input.size(); ++cut) {
        Outcome o = readCommand(input.substr(0, cut), 5);
        ASSERT_FALSE(o.command) << cut;
        EXPECT_EQ(o.command.error().message, "end of stream") << cut;
    }
}

TEST(WebSocketTest, ManyHeadersAndRepeatedOnes) {
    // Thousands of distinct header names, as many as fit the handshake's 64 KiB.
    std::string many;
    for (int i = 0; many.size() < 60000; ++i)
        many += fmt::format("X-H{}: v\r\n", i);
    const std::string frame = testing::clientFrame(1, "macro:1");
    const std::string otherKey = "x3JJHMbDL1EzLkh9GBhXDw==";
    struct Case {
        std::string name, extra, key, want;
    } cases[] = {
        {"many", many, std::string(testing::sampleKey), testing::expected101()},
        // A later header replaces an earlier one of the same name, in any case.
        {"later key", "sec-websocket-key: " + otherKey + "\r\n", std::string(testing::sampleKey),
         testing::expected101(websocketAccept(otherKey))},
        {"later upgrade", "UPGRADE: h2c\r\n", std::string(testing::sampleKey),
         std::string(answer400)},
        {"later origin", "Origin: http://evil.example\r\n" + many + "Origin: http://127.0.0.1\r\n",
         std::string(testing::sampleKey), testing::expected101()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string input = testing::upgradeRequest(k.extra, k.key) + frame;
        // The limit concerns the handshake, so the frame behind it is not counted.
        ASSERT_LE(input.size() - frame.size(), conn::maxHandshake);
        for (std::size_t chunk : {7u, 4096u}) {
            Outcome o = readCommand(input, chunk);
            EXPECT_EQ(o.written, k.want);
            if (k.want == std::string(answer400)) {
                ASSERT_FALSE(o.command);
                EXPECT_EQ(o.command.error().message, "not a websocket upgrade");
            } else {
                ASSERT_TRUE(o.command) << o.command.error().message;
                EXPECT_EQ(*o.command, "macro:1");
            }
        }
    }
}

TEST(WebSocketTest, OversizedFrameIsRefusedBeforeItsPayload) {
    // A masked binary frame header announcing 0x100001 = 1048577 bytes, though just 64 follow.
    std::string head("\x82\xFF\x00\x00\x00\x00\x00\x10\x00\x01", 10);
    std::string input = testing::upgradeRequest() + head + std::string(64, 'x');
    Outcome o = readCommand(input, 1);
    ASSERT_FALSE(o.command);
    EXPECT_EQ(o.command.error().message, "websocket frame too large");
    // With one byte per read the count is exact: the reader stopped after the ten header bytes,
    // before the mask key and payload.
    EXPECT_EQ(o.consumed, testing::upgradeRequest().size() + head.size());
}

}  // namespace
}  // namespace zolt
