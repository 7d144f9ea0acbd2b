#pragma once
// Byte helpers: base64, SHA-256 (OpenSSL), and on libsodium, random texts, constant-time
// comparison.

#include <optional>
#include <string>
#include <string_view>

namespace zolt::service {

// Initialises libsodium once; false when it cannot run (no random source).
bool sodiumReady();

// Standard base64 (RFC 4648, "+" "/", padded).
std::string base64Encode(std::string_view bytes);
// Strict decoding of standard padded base64 (unused bits zero); nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text);
// The same, appended to `out`; false (and `out` as it was) for anything else.
bool base64DecodeInto(std::string_view text, std::string& out);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);

// `n` characters drawn uniformly from `alphabet` (at most 256 characters).
std::string randomText(std::size_t n, std::string_view alphabet);

// Equal length and equal bytes, in time that depends only on the length.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace zolt::service
