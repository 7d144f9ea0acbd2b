#pragma once
// The few POSIX calls the portable tests use, for the Windows build of those tests.

#ifdef _WIN32
#include <stdlib.h>

#include <cstring>

// TMPDIR is what the POSIX builds read; Windows reads TMP and TEMP.
inline int setenv(const char* name, const char* value, int) {
    if (std::strcmp(name, "TMPDIR") == 0) {
        _putenv_s("TMP", value);
        _putenv_s("TEMP", value);
    }
    return _putenv_s(name, value);
}

inline int unsetenv(const char* name) {
    return _putenv_s(name, "");
}
#endif
