// The receiving end of the Windows input tests: a focused top-level window that logs the
// keyboard and mouse input it gets, and a low-level keyboard hook that logs every key event
// the system sees, so a test can tell what SendInput pressed, in which order and for how
// long. Each line starts with the high-resolution counter in microseconds (one clock for
// every process of the machine) and is written out as soon as it is made.
//
//   receiver LOG [TIMEOUT_MS]
//
// Lines: "<us> ready", "<us> focus", "<us> hook down|up vk=41 scan=1e flags=10 injected=1",
// "<us> msg keydown|keyup|syskeydown|syskeyup vk=41 scan=1e repeat=1",
// "<us> msg char|syschar ch=0061", "<us> msg buttondown|buttonup left|right|middle",
// "<us> msg wheel delta=120", and at the end "<us> close" (WM_CLOSE) or "<us> timeout".
// Exits with 0 after either end, 2 on a bad command line, 1 when it cannot start.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

constexpr wchar_t className[] = L"QuenmoraZoltReceiver";
constexpr UINT_PTR timeoutTimer = 1;

HANDLE logFile = INVALID_HANDLE_VALUE;
LARGE_INTEGER frequency;

long long nowUs() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    // Split so that the product cannot overflow for any counter value.
    const long long q = c.QuadPart / frequency.QuadPart, r = c.QuadPart % frequency.QuadPart;
    return q * 1000000 + r * 1000000 / frequency.QuadPart;
}

void logLine(const char* fmt, ...) {
    char text[256];
    int n = std::snprintf(text, sizeof text, "%lld ", nowUs());
    va_list args;
    va_start(args, fmt);
    int m = std::vsnprintf(text + n, sizeof text - static_cast<std::size_t>(n) - 1, fmt, args);
    va_end(args);
    if (m < 0)
        return;
    std::size_t len = std::strlen(text);
    text[len++] = '\n';
    DWORD written = 0;
    WriteFile(logFile, text, static_cast<DWORD>(len), &written, nullptr);
}

LRESULT CALLBACK keyboardHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION) {
        const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
        const bool up = wParam == WM_KEYUP || wParam == WM_SYSKEYUP;
        logLine("hook %s vk=%02lx scan=%02lx flags=%02lx injected=%d", up ? "up" : "down",
                static_cast<unsigned long>(k->vkCode), static_cast<unsigned long>(k->scanCode),
                static_cast<unsigned long>(k->flags), (k->flags & LLKHF_INJECTED) ? 1 : 0);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void logKey(const char* what, WPARAM wParam, LPARAM lParam) {
    logLine("msg %s vk=%02lx scan=%02lx repeat=%lu", what, static_cast<unsigned long>(wParam),
            static_cast<unsigned long>((lParam >> 16) & 0xFF),
            static_cast<unsigned long>(lParam & 0xFFFF));
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_KEYDOWN:
            logKey("keydown", wParam, lParam);
            return 0;
        case WM_KEYUP:
            logKey("keyup", wParam, lParam);
            return 0;
        case WM_SYSKEYDOWN:
            logKey("syskeydown", wParam, lParam);
            return 0;
        case WM_SYSKEYUP:
            logKey("syskeyup", wParam, lParam);
            return 0;
        case WM_CHAR:
            logLine("msg char ch=%04lx", static_cast<unsigned long>(wParam));
            return 0;
        case WM_SYSCHAR:
            logLine("msg syschar ch=%04lx", static_cast<unsigned long>(wParam));
            return 0;
        case WM_LBUTTONDOWN:
            logLine("msg buttondown left");
            return 0;
        case WM_LBUTTONUP:
            logLine("msg buttonup left");
            return 0;
        case WM_RBUTTONDOWN:
            logLine("msg buttondown right");
            return 0;
        case WM_RBUTTONUP:
            logLine("msg buttonup right");
            return 0;
        case WM_MBUTTONDOWN:
            logLine("msg buttondown middle");
            return 0;
        case WM_MBUTTONUP:
            logLine("msg buttonup middle");
            return 0;
        case WM_MOUSEWHEEL:
            logLine("msg wheel delta=%d", static_cast<int>(GET_WHEEL_DELTA_WPARAM(wParam)));
            return 0;
        case WM_SETFOCUS:
            logLine("focus");
            return 0;
        case WM_KILLFOCUS:
            logLine("unfocus");
            return 0;
        case WM_TIMER:
            if (wParam == timeoutTimer) {
                logLine("timeout");
                DestroyWindow(hwnd);
            }
            return 0;
        case WM_CLOSE:
            logLine("close");
            DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("usage: receiver LOG [TIMEOUT_MS]\n", stderr);
        return 2;
    }
    unsigned long timeoutMs = 0;
    if (argc == 3) {
        wchar_t* end = nullptr;
        timeoutMs = std::wcstoul(argv[2], &end, 10);
        if (end == argv[2] || *end != L'\0' || timeoutMs == 0 || timeoutMs > 86400000UL) {
            std::fputs("receiver: TIMEOUT_MS must be a number of milliseconds\n", stderr);
            return 2;
        }
    }
    QueryPerformanceFrequency(&frequency);
    logFile = CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (logFile == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "receiver: cannot create the log (error %lu)\n", GetLastError());
        return 1;
    }

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = className;
    if (!RegisterClassExW(&wc)) {
        std::fprintf(stderr, "receiver: RegisterClassEx failed (error %lu)\n", GetLastError());
        return 1;
    }
    // The hook comes first: a sender that finds the window finds it hooked.
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboardHook, instance, 0);
    if (!hook)
        logLine("nohook error=%lu", GetLastError());
    // As large as the screen, so that clicks at the cursor land in it.
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    HWND hwnd =
        CreateWindowExW(WS_EX_TOPMOST, className, L"receiver", WS_POPUP | WS_VISIBLE, 0, 0,
                        w > 0 ? w : 640, h > 0 ? h : 480, nullptr, nullptr, instance, nullptr);
    if (!hwnd) {
        std::fprintf(stderr, "receiver: CreateWindowEx failed (error %lu)\n", GetLastError());
        return 1;
    }
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    SetForegroundWindow(hwnd);
    SetActiveWindow(hwnd);
    SetFocus(hwnd);
    SetCursorPos((w > 0 ? w : 640) / 2, (h > 0 ? h : 480) / 2);
    if (timeoutMs > 0)
        SetTimer(hwnd, timeoutTimer, static_cast<UINT>(timeoutMs), nullptr);
    logLine("ready");

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (hook)
        UnhookWindowsHookEx(hook);
    CloseHandle(logFile);
    return 0;
}
