/*
 * Merges the command line with the saved settings into one Pairing, empties its list if asked, and
 * logs a warning for each rule that is relaxed.
 */
#include "entry/tablets.h"

#include <cstdlib>
#include <string>

#include "core/log.h"
#include "settings/files.h"

namespace zolt {

std::shared_ptr<Pairing> setUpPairing(const Options& options, const userSettings& settings,
                                      const settingsPlace& place) {
    PairingOptions po;
    // An explicit place wins over the user's own configuration folder.
    if (!place.configHome.empty()) {
        po.folder = joinPath(place.configHome, settingsFolderName);
    } else if (auto home = userConfigFolder()) {
        po.folder = joinPath(*home, settingsFolderName);
    }
    // Either side can relax a rule but not restore it: "-no-pairing=false" does not undo
    // PairingOff.
    po.enabled = !options.noPairing && !settings.PairingOff;
    po.allowUnpairedLines = options.allowUnpairedLines || settings.AllowUnpairedLines;
    // Tests shorten the code's life here instead of waiting ten minutes.
    if (const char* life = std::getenv("ZOLT_PAIRING_CODE_LIFE_MS"); life && *life) {
        // The whole text must be a number of zero or more: "500" is taken, while "500ms" and "-1"
        // leave the default.
        char* end = nullptr;
        long long ms = std::strtoll(life, &end, 10);
        if (end && *end == '\0' && ms >= 0)
            po.codeLife = std::chrono::milliseconds(ms);
    }
    auto pairing = Pairing::open(std::move(po));
    if (options.forgetTablets) {
        if (auto st = pairing->forgetAll(); !st)
            logf("could not forget the tablets: {}", st.error().message);
        else
            logLine("every paired tablet is forgotten");
    }
    // Asks the opened object, since po has been moved from.
    if (!pairing->enabled())
        logLine("pairing is off: any device on the network can send commands");
    if (pairing->allowUnpairedLines())
        logLine("line commands from other devices are on: any device on the network can send them");
    return pairing;
}

}  // namespace zolt
