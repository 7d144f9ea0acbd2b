#include <windows.h>

#include <cstdio>

#include "entry/console.h"

namespace zolt {

void attachParentConsole() {
    if (AttachConsole(ATTACH_PARENT_PROCESS) == 0) return;  // no parent console, or attached
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr) {
        if (out == INVALID_HANDLE_VALUE)
            std::fclose(stdout);
        else
            (void)std::freopen("CONOUT$", "w", stdout);
    }
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr) return;
    if (err == INVALID_HANDLE_VALUE)
        std::fclose(stderr);
    else
        (void)std::freopen("CONOUT$", "w", stderr);
}

}  // namespace zolt
