/*
 * Builds the bytes a WebSocket server sends ahead of its payloads: the 101 handshake answer, whose
 * accept value is hashed from the client's key, and the header of a data or control frame.
 * Everything is returned as a string; no socket is touched here.
 */
#include "listen/websocket.h"

#include <openssl/evp.h>

namespace zolt {

std::string websocketAccept(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    // Fetched once: an implicit fetch on every handshake takes the provider locks each time.
    static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, sha1 ? sha1 : EVP_sha1(), nullptr);
    // 20 digest bytes give 28 Base64 characters plus the terminator EVP_EncodeBlock writes.
    unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

Result<std::string> serverFrameHeader(int opcode, std::size_t payloadSize) {
    if (payloadSize > ws::maxServerPayload)
        return fail("websocket payload too large");
    std::string h;
    // The top bit marks the final fragment, so a text frame starts with 0x81.
    h += static_cast<char>(0x80 | (opcode & 0x0F));
    if (payloadSize < 126) {
        h += static_cast<char>(payloadSize);
    } else {
        // The marker 126 announces a 16-bit length, high byte first: 300 bytes give 126, 1, 44.
        // The mask bit stays clear in both forms.
        h += static_cast<char>(126);
        h += static_cast<char>((payloadSize >> 8) & 0xFF);
        h += static_cast<char>(payloadSize & 0xFF);
    }
    return h;
}

std::string answer101(std::string_view key) {
    std::string a =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: ";
    a += websocketAccept(key);
    a += "\r\n\r\n";
    return a;
}

}  // namespace zolt
