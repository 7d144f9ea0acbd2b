/*
 * Converts bytes to and from base64, hashes them, draws random text and compares strings. Nothing
 * is kept between calls except the result of starting libsodium. Both base64 directions rest on
 * one alphabet: the encoder indexes it, and the decoding table is built from it at compile time.
 * Decoding is strict, so the one text accepted for given bytes is the one base64Encode produces.
 */
#include "service/codec.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <mutex>

namespace zolt::service {

bool sodiumReady() {
    // sodium_init returns 0 on success, 1 when already initialised and -1 on failure. The static
    // runs it once even with several threads, and a failure is remembered as well.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

namespace {

constexpr char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each base64 character, 64 for '=' and 255 for anything else.
struct Base64Table {
    unsigned char value[256];
    constexpr Base64Table() : value{} {
        for (unsigned char& v : value)
            v = 255;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<unsigned char>(i);
        value[static_cast<unsigned char>('=')] = 64;
    }
};
constexpr Base64Table base64Table;

}  // namespace

// A table-driven codec: uploads and stored panels pass tens of megabytes through it, and the
// texts are public (no secret goes through base64 here), so constant time is not needed.
std::string base64Encode(std::string_view bytes) {
    // Four characters for each started group of three bytes: 3 bytes give 4, 4 bytes give 8. The
    // writes below fill this exactly.
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* o = out.data();
    std::size_t i = 0, n = bytes.size();
    for (; i + 3 <= n; i += 3) {
        // "Man" splits into 19, 22, 5 and 46, which spell "TWFu".
        unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
        *o++ = base64Alphabet[v >> 18];
        *o++ = base64Alphabet[(v >> 12) & 63];
        *o++ = base64Alphabet[(v >> 6) & 63];
        *o++ = base64Alphabet[v & 63];
    }
    // The missing bits count as zero: "M" alone gives "TQ==", and "Ma" gives "TWE=".
    if (n - i == 1) {
        unsigned v = unsigned{in[i]} << 16;
        *o++ = base64Alphabet[v >> 18];
        *o++ = base64Alphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (n - i == 2) {
        unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8);
        *o++ = base64Alphabet[v >> 18];
        *o++ = base64Alphabet[(v >> 12) & 63];
        *o++ = base64Alphabet[(v >> 6) & 63];
        *o++ = '=';
    }
    return out;
}

bool base64DecodeInto(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0)
        return false;
    const std::size_t groups = text.size() / 4;
    const std::size_t start = out.size();
    // Room for full groups, cut to the true length at the end. Growing may move the buffer, so `o`
    // is taken afterwards and `text` must not point into `out`.
    out.resize(start + groups * 3);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data() + start);
    const unsigned char* t = base64Table.value;
    // Every group but the last has four alphabet characters.
    for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, o += 3) {
        unsigned a = t[in[0]], b = t[in[1]], c = t[in[2]], d = t[in[3]];
        // Alphabet values stay below 64, so the OR reaches 64 exactly when one of the four is "="
        // (64) or foreign (255).
        if ((a | b | c | d) >= 64) {
            out.resize(start);
            return false;
        }
        unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
    }
    if (groups == 0)
        return true;
    // The last group: "xxxx", "xxx=" or "xx==", with the unused bits zero.
    unsigned a = t[in[0]], b = t[in[1]], c = t[in[2]], d = t[in[3]];
    std::size_t keep = 3;
    bool ok = a < 64 && b < 64;
    if (ok && c == 64) {
        // Two characters carry 12 bits for one byte, so the last four must be zero: "TQ==" passes
        // (16 & 15 is 0), "TR==" does not (17 & 15 is 1).
        ok = d == 64 && (b & 15) == 0;
        keep = 1;
        c = d = 0;
    } else if (ok && d == 64) {
        // Three characters carry 18 bits for two bytes: "TWE=" passes (4 & 3 is 0), "TWF=" does
        // not (5 & 3 is 1).
        ok = c < 64 && (c & 3) == 0;
        keep = 2;
        d = 0;
    } else {
        ok = ok && c < 64 && d < 64;
    }
    if (!ok) {
        out.resize(start);
        return false;
    }
    unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
    // Three bytes were written whatever the padding; "xx==" keeps one, so two are cut off.
    out.resize(start + groups * 3 - (3 - keep));
    return true;
}

std::optional<std::string> base64Decode(std::string_view text) {
    std::string out;
    if (!base64DecodeInto(text, out))
        return std::nullopt;
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    // OpenSSL's digest uses the processor's SHA instructions; stored zips run to 64 MiB.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(2 * SHA256_DIGEST_LENGTH, '\0');
    // High half first: the byte 0xA7 becomes "a7".
    for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

std::string randomText(std::size_t n, std::string_view alphabet) {
    sodiumReady();
    std::string out;
    out.reserve(n);
    // randombytes_uniform avoids the bias that a plain remainder would give. The alphabet must not
    // be empty unless n is 0.
    for (std::size_t i = 0; i < n; ++i)
        out += alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
    return out;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // An empty view may hold a null pointer, and there is nothing to compare.
    if (a.empty())
        return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zolt::service
