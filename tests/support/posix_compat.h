#pragma once
// The few POSIX calls the portable tests use, for the Windows build of those tests.

#ifdef _WIN32
#include <stdlib.h>

#include <cstring>
#include <optional>
#include <string>

namespace zolt::testing::detail {
// TMP and TEMP as they were before the first TMPDIR was set.
inline std::optional<std::pair<std::string, std::string>>& savedTemp() {
    static std::optional<std::pair<std::string, std::string>> saved;
    return saved;
}
}  // namespace zolt::testing::detail

// TMPDIR is what the POSIX builds read; Windows reads TMP and TEMP.
inline int setenv(const char* name, const char* value, int) {
    if (std::strcmp(name, "TMPDIR") == 0) {
        auto& saved = zolt::testing::detail::savedTemp();
        if (!saved) {
            const char* tmp = std::getenv("TMP");
            const char* temp = std::getenv("TEMP");
            saved.emplace(tmp ? tmp : "", temp ? temp : "");
        }
        _putenv_s("TMP", value);
        _putenv_s("TEMP", value);
    }
    return _putenv_s(name, value);
}

inline int unsetenv(const char* name) {
    if (std::strcmp(name, "TMPDIR") == 0) {
        if (auto& saved = zolt::testing::detail::savedTemp()) {
            _putenv_s("TMP", saved->first.c_str());
            _putenv_s("TEMP", saved->second.c_str());
        }
    }
    return _putenv_s(name, "");
}
#endif
