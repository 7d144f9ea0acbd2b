// The Windows input backend: one INPUT record per step through SendInput of user32.dll.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "core/error.h"
#include "input/player.h"
#include "input/wininput.h"

namespace zolt {

namespace {

using wininput::kbInput;
using wininput::msInput;

// Our portable records are sent as they are, so they must match the system's layout.
static_assert(sizeof(INPUT) == 40, "the agent sends 64-bit INPUT records");
// send() copies sizeof(INPUT) bytes out of either record, so a smaller record would be read past
// its end.
static_assert(sizeof(kbInput) == sizeof(INPUT) && sizeof(msInput) == sizeof(INPUT));
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, wVk) == offsetof(kbInput, Vk));
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, wScan) == offsetof(kbInput, Scan));
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, dwFlags) == offsetof(kbInput, Flags));
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, time) == offsetof(kbInput, Time));
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, dwExtraInfo) == offsetof(kbInput, Extra));
static_assert(offsetof(INPUT, mi) + offsetof(MOUSEINPUT, dx) == offsetof(msInput, Dx));
static_assert(offsetof(INPUT, mi) + offsetof(MOUSEINPUT, dy) == offsetof(msInput, Dy));
static_assert(offsetof(INPUT, mi) + offsetof(MOUSEINPUT, mouseData) == offsetof(msInput, Data));
static_assert(offsetof(INPUT, mi) + offsetof(MOUSEINPUT, dwFlags) == offsetof(msInput, Flags));
static_assert(offsetof(INPUT, mi) + offsetof(MOUSEINPUT, time) == offsetof(msInput, Time));
static_assert(offsetof(INPUT, mi) + offsetof(MOUSEINPUT, dwExtraInfo) == offsetof(msInput, Extra));
static_assert(INPUT_KEYBOARD == wininput::inputKeyboard && INPUT_MOUSE == wininput::inputMouse);
// These values go into the records as they are, with no translation before the call, so a mismatch
// must stop the build.
static_assert(KEYEVENTF_EXTENDEDKEY == wininput::keyeventfExtendedKey &&
              KEYEVENTF_KEYUP == wininput::keyeventfKeyUp);
static_assert(MOUSEEVENTF_WHEEL == wininput::mouseeventfWheel &&
              WHEEL_DELTA == wininput::wheelDelta);

using sendInputFn = UINT(WINAPI*)(UINT, LPINPUT, int);

// The system's text for an error code, in UTF-8, without the trailing line break.
std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the function allocates the text itself and stores its address through
    // the fourth-from-last style of argument, which is why a pointer to the pointer is cast here.
    // The memory must go back through LocalFree.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) {
        // The first call only measures and the second converts. Passing n as the length leaves the
        // terminating null out of the count, so the string gets no stray null at its end.
        const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0,
                                             nullptr, nullptr);
        if (size > 0) {
            text.resize(static_cast<std::size_t>(size));
            WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), size, nullptr,
                                nullptr);
        }
    }
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    // Also reached when the lookup or the UTF-8 conversion failed, so the caller never gets an
    // empty message.
    if (text.empty())
        text = "system error " + std::to_string(code);
    return text;
}

Error sendInputError(DWORD code) {
    return wrap(makeError(systemMessage(code)), "SendInput: ");
}

// SendInput, looked up by name on first use; the error of the lookup is kept.
struct sendInputEntry {
    sendInputFn fn = nullptr;
    // Meaningful only while fn is null.
    DWORD error = 0;
};

const sendInputEntry& resolveSendInput() {
    // A function-local static is initialised once even when several threads arrive together. A
    // failed lookup is kept too, so later sends return the same error without trying again.
    static const sendInputEntry entry = [] {
        sendInputEntry e;
        // The search is limited to the System32 directory, so a user32.dll beside the program or
        // in the current directory is not picked up. The handle is not released, because fn points
        // into the module.
        HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!user32) {
            e.error = GetLastError();
            return e;
        }
        FARPROC proc = GetProcAddress(user32, "SendInput");
        if (!proc) {
            e.error = GetLastError();
            return e;
        }
        // Through the generic function pointer type, which converts to any other.
        e.fn = reinterpret_cast<sendInputFn>(reinterpret_cast<void (*)()>(proc));
        return e;
    }();
    return entry;
}

// Common last step for keyboard and mouse records: resolve the function, copy the record into an
// INPUT, send that single event and turn the outcome into a Status.
template <class Record>
Status send(const Record& record) {
    const sendInputEntry& entry = resolveSendInput();
    if (!entry.fn)
        return std::unexpected(sendInputError(entry.error));
    INPUT input;
    // Copying the bytes avoids reading the record through a pointer to an unrelated type, which
    // the aliasing rules forbid.
    std::memcpy(&input, &record, sizeof input);
    // The last-error value is kept per thread and may be left over from an earlier call. Cleared
    // first, a non-zero code below cannot be such a leftover.
    SetLastError(0);
    const UINT inserted = entry.fn(1, &input, static_cast<int>(sizeof input));
    if (inserted == 1)
        return {};
    // Read before any other system call can overwrite it. If it is still 0, the system gave no
    // reason and the error below reports the inserted count instead.
    const DWORD code = GetLastError();
    if (code != 0)
        return std::unexpected(sendInputError(code));
    return fail("SendInput inserted " + std::to_string(inserted) + " events");
}

class sendInputBackend : public InputBackend {
  public:
    Status sendKey(std::uint16_t vk, bool release) override {
        return send(wininput::keyRecord(vk, release));
    }
    Status sendButton(const std::string& button, bool press) override {
        auto record = wininput::buttonRecord(button, press);
        if (!record)
            return std::unexpected(record.error());
        return send(*record);
    }
    Status sendWheel(int delta) override {
        // No turn means no event: this succeeds without resolving SendInput, even where the lookup
        // would fail.
        if (delta == 0)
            return {};
        auto record = wininput::wheelRecord(delta);
        if (!record)
            return std::unexpected(record.error());
        return send(*record);
    }
};

}  // namespace

std::shared_ptr<InputBackend> platformInputBackend() {
    // Created on the first call and shared by all callers. The backend has no fields of its own,
    // so sharing it adds no state to guard.
    static const auto backend = std::make_shared<sendInputBackend>();
    return backend;
}

}  // namespace zolt
