// Password sealing on Windows: DPAPI in user scope, so only the same user on the same machine
// opens the value. Stored as the prefix and the protected blob in base64.
#include <windows.h>
// wincrypt.h and dpapi.h need windows.h first.
#include <dpapi.h>
#include <wincrypt.h>

#include <string>
#include <string_view>
#include <vector>

#include "settings/seal.h"

namespace zolt {

namespace {

// Far beyond any password; keeps the sizes inside a DWORD.
constexpr std::size_t maxSealBytes = 1 << 20;

// Extra entropy: other programs of the same user cannot open the blob with a bare call.
constexpr char entropyText[] = "quenmora-zolt password seal v1";

DATA_BLOB entropy() {
    return DATA_BLOB{static_cast<DWORD>(sizeof entropyText - 1),
                     reinterpret_cast<BYTE*>(const_cast<char*>(entropyText))};
}

// The system's blob, wiped and freed when it goes.
struct SystemBlob {
    DATA_BLOB b{0, nullptr};
    SystemBlob() = default;
    SystemBlob(const SystemBlob&) = delete;
    SystemBlob& operator=(const SystemBlob&) = delete;
    ~SystemBlob() {
        if (b.pbData) {
            SecureZeroMemory(b.pbData, b.cbData);
            LocalFree(b.pbData);
        }
    }
};

std::string errorText(DWORD code) {
    return "error " + std::to_string(code);
}

std::string toBase64(const BYTE* data, DWORD size) {
    DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD n = 0;
    if (!CryptBinaryToStringA(data, size, flags, nullptr, &n) || n == 0)
        return {};
    std::string out(n, '\0');
    if (!CryptBinaryToStringA(data, size, flags, out.data(), &n))
        return {};
    out.resize(n);
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}

// Strict base64 only (standard alphabet, padded): the system decoder would also take white
// space and headers.
bool fromBase64(std::string_view text, std::vector<BYTE>& out) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 2 * maxSealBytes)
        return false;
    std::size_t pad = 0;
    if (text.back() == '=')
        pad = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/';
        if (!ok)
            return false;
    }
    DWORD n = 0;
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              nullptr, &n, nullptr, nullptr))
        return false;
    out.assign(n, 0);
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              out.data(), &n, nullptr, nullptr))
        return false;
    out.resize(n);
    return true;
}

bool unprotect(std::vector<BYTE>& blob, bool withEntropy, std::string& clear) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB extra = entropy();
    SystemBlob out;
    if (!CryptUnprotectData(&in, nullptr, withEntropy ? &extra : nullptr, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out.b))
        return false;
    clear.assign(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData);
    return true;
}

}  // namespace

Result<std::string> sealPassword(std::string_view clear, const sealPlace&) {
    if (clear.size() > maxSealBytes)
        return fail("seal: password too long");
    DATA_BLOB in{static_cast<DWORD>(clear.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(clear.data()))};
    DATA_BLOB extra = entropy();
    SystemBlob out;
    if (!CryptProtectData(&in, L"Quenmora-ZOLT", &extra, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out.b))
        return fail("seal: " + errorText(GetLastError()));
    std::string text = toBase64(out.b.pbData, out.b.cbData);
    if (text.empty())
        return fail("seal: base64 encoding failed");
    return std::string(sealedPrefix) + text;
}

Result<std::string> unsealPassword(std::string_view stored, const sealPlace&) {
    // A value without the prefix may still be a bare DPAPI blob in base64 (no entropy), the
    // plain form of this format.
    bool prefixed = stored.starts_with(sealedPrefix);
    std::vector<BYTE> blob;
    if (!fromBase64(prefixed ? stored.substr(sealedPrefix.size()) : stored, blob))
        return fail("not a sealed value");
    std::string clear;
    if (unprotect(blob, true, clear) || (!prefixed && unprotect(blob, false, clear)))
        return clear;
    return fail("sealed value does not open for this user on this machine");
}

}  // namespace zolt
