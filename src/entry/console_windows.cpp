#include <windows.h>
// The C runtime's own descriptor calls (_open_osfhandle, _dup2), which bind a system handle
// to a descriptor and its stream.
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>

#include "entry/console.h"

namespace zolt {

namespace {

// Makes descriptor `fd` and `stream` write to `h`, the handle GetStdHandle gave: the console
// after AttachConsole, or the file or pipe the console redirected the stream to
// ("agent -play ... 2> out.txt"). Reopening CONOUT$ instead would lose the redirection.
void bindStream(HANDLE h, int fd, std::FILE* stream) {
    if (h == nullptr)
        return;  // no handle behind this stream
    if (h == INVALID_HANDLE_VALUE) {
        std::fclose(stream);
        return;
    }
    // The runtime's descriptor owns the handle it wraps: wrap a duplicate, so closing it
    // never closes the process's standard handle.
    HANDLE self = GetCurrentProcess();
    HANDLE dup = nullptr;
    if (!DuplicateHandle(self, h, self, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return;
    int wrapped = _open_osfhandle(reinterpret_cast<std::intptr_t>(dup), _O_WRONLY | _O_BINARY);
    if (wrapped < 0) {
        CloseHandle(dup);
        return;
    }
    std::fflush(stream);
    // A windowed program may start with no descriptor behind the stream: give it one first.
    if (_fileno(stream) < 0) {
        std::FILE* reopened = nullptr;
        if (freopen_s(&reopened, "NUL", "wb", stream) != 0) {
            _close(wrapped);
            return;
        }
    }
    int target = _fileno(stream);
    if (target >= 0)
        _dup2(wrapped, target);
    // The logger writes on the descriptor itself.
    if (target != fd)
        _dup2(wrapped, fd);
    _close(wrapped);
}

}  // namespace

void attachParentConsole() {
    if (AttachConsole(ATTACH_PARENT_PROCESS) == 0)
        return;  // no parent console, or attached
    bindStream(GetStdHandle(STD_OUTPUT_HANDLE), 1, stdout);
    bindStream(GetStdHandle(STD_ERROR_HANDLE), 2, stderr);
}

}  // namespace zolt
