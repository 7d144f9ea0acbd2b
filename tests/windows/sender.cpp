// Presses keys and buttons through the agent's own Windows input path (the player, its hold
// timer and the SendInput backend), for the receiver tests and the hold timing benchmark.
//
//   sender [-close] [-gap MS] PRESS...
//
// A PRESS is KEY:HOLD_MS, where KEY is a virtual-key code in hex ("41" for A) or "left",
// "right" or "middle" for a mouse button. Waits up to 30 s for the receiver's window, plays
// all presses as one macro (press, hold, release, gap), and with -close closes the receiver
// afterwards. Prints "hold timer: <kind>" and "played <n> presses". Exits with 0 when every
// step was sent, 1 when one failed or there is no receiver, 2 on a bad command line.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "input/hold_timer.h"
#include "input/player.h"
#include "parse/step_list.h"

namespace {

bool parseNumber(const std::string& s, int base, long max, long& out) {
    if (s.empty())
        return false;
    char* end = nullptr;
    out = std::strtol(s.c_str(), &end, base);
    return *end == '\0' && out >= 0 && out <= max;
}

int usage() {
    std::fputs("usage: sender [-close] [-gap MS] KEY:HOLD_MS...\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool close = false;
    long gap = 50;
    std::vector<zolt::Step> steps;
    int presses = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-close") {
            close = true;
            continue;
        }
        if (a == "-gap") {
            if (++i >= argc || !parseNumber(argv[i], 10, 60000, gap))
                return usage();
            continue;
        }
        const std::size_t colon = a.find(':');
        long hold = 0;
        if (colon == std::string::npos || !parseNumber(a.substr(colon + 1), 10, 60000, hold))
            return usage();
        const std::string key = a.substr(0, colon);
        zolt::Step press, release;
        if (key == "left" || key == "right" || key == "middle") {
            press = {"buttonDown", "", 0, key, 0, 0};
            release = {"buttonUp", "", 0, key, 0, 0};
        } else {
            long vk = 0;
            if (!parseNumber(key, 16, 0xFE, vk) || vk == 0)
                return usage();
            press = {"down", key, static_cast<std::uint16_t>(vk), "", 0, 0};
            release = {"up", key, static_cast<std::uint16_t>(vk), "", 0, 0};
        }
        steps.push_back(press);
        steps.push_back({"sleep", "", 0, "", 0, static_cast<int>(hold)});
        steps.push_back(release);
        steps.push_back({"sleep", "", 0, "", 0, static_cast<int>(gap)});
        ++presses;
    }
    if (presses == 0)
        return usage();

    HWND receiver = nullptr;
    for (int tries = 0; tries < 600 && !receiver; ++tries) {
        receiver = FindWindowW(L"QuenmoraZoltReceiver", nullptr);
        if (!receiver)
            Sleep(50);
    }
    if (!receiver) {
        std::fputs("sender: no receiver window\n", stderr);
        return 1;
    }
    // Its message loop runs once it answers; only then does its keyboard hook see events.
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(receiver, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 30000, &answer)) {
        std::fputs("sender: the receiver does not answer\n", stderr);
        return 1;
    }
    SetForegroundWindow(receiver);

    std::printf("hold timer: %.*s\n", static_cast<int>(zolt::HoldTimer::kind().size()),
                zolt::HoldTimer::kind().data());
    zolt::loggingPlayer player(std::make_shared<zolt::systemPlayer>());
    zolt::StepList list;
    for (const zolt::Step& s : steps)
        list.push_back(s);
    zolt::Status played = player.Play(list);
    if (close)
        PostMessageW(receiver, WM_CLOSE, 0, 0);
    if (!played) {
        std::fprintf(stderr, "sender: %s\n", played.error().message.c_str());
        return 1;
    }
    std::printf("played %d presses\n", presses);
    return 0;
}
