#pragma once
// Sealing of the stored password, so that only the same user on the same machine can read it
// back: DPAPI in user scope on Windows (seal_windows.cpp); AES-256-GCM elsewhere
// (seal_posix.cpp), under a key derived from an owner-only random key file and the machine's id.

#include <string>
#include <string_view>

#include "core/error.h"

namespace zolt {

// Where sealing finds what binds it to this user and machine.
struct sealPlace {
    std::string folder;         // the settings folder, which holds the key file (POSIX)
    std::string machineIdPath;  // empty: /etc/machine-id, else /var/lib/dbus/machine-id (POSIX)
};

// Sealed values begin with this, so that they can be told from a clear password.
inline constexpr std::string_view sealedPrefix = "zs1:";

// Name of the key file inside `sealPlace::folder` (POSIX).
inline constexpr std::string_view sealKeyFileName = "seal.key";

// The sealed text for `clear`: the prefix, then base64. Creates the key file when missing.
Result<std::string> sealPassword(std::string_view clear, const sealPlace& place);

// The clear password from a sealed text; an error when `stored` is not a sealed value, was
// sealed elsewhere (another user or machine, another key file) or was altered.
Result<std::string> unsealPassword(std::string_view stored, const sealPlace& place);

}  // namespace zolt
