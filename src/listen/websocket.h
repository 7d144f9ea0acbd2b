#pragma once
// The WebSocket pieces that need no network: the accept value and server frame headers.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zolt {

namespace ws {
inline constexpr int opContinuation = 0;
inline constexpr int opText = 1;
inline constexpr int opBinary = 2;
inline constexpr int opClose = 8;
inline constexpr int opPing = 9;
inline constexpr int opPong = 10;

// A client frame may carry this much payload; one more byte is refused unread.
inline constexpr std::size_t maxClientPayload = 1048576;
// Server frames use the 7-bit or 16-bit length only.
inline constexpr std::size_t maxServerPayload = 65535;
}  // namespace ws

// Base64 of SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"), the Sec-WebSocket-Accept value.
std::string websocketAccept(std::string_view key);

// The 2-byte (payload below 126) or 4-byte (126 to 65,535) header of an unmasked final frame;
// "websocket payload too large" beyond that.
Result<std::string> serverFrameHeader(int opcode, std::size_t payloadSize);

// The fixed handshake answers.
inline constexpr std::string_view answer400 =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view answer403 = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
std::string answer101(std::string_view key);

}  // namespace zolt
