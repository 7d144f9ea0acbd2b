#pragma once
// The per-user settings file: the online account's credentials, the two ports and the last
// panel hosted, as "settings.json" in the folder "Quenmora-ZOLT" of the user's configuration
// folder. The password is in clear in memory only; the file holds it sealed (settings/seal.h).

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zolt {

struct userSettings {
    std::string Username;
    std::string Password;
    int ListenPort = 0;
    int WebPort = 0;
    std::string LastPanelFile;  // full path of the last panel zip hosted from this PC
    std::string LastPanelZip;   // zip name of the last panel hosted from the online catalog
    // Tablet pairing turned off: every device on the network may send commands.
    bool PairingOff = false;
    // Line clients from other devices than this PC are served.
    bool AllowUnpairedLines = false;

    bool operator==(const userSettings&) const = default;
};

// Where the settings live. Empty members mean the real ones; tests point them elsewhere.
struct settingsPlace {
    std::string configHome;     // the user's configuration folder (the parent of "Quenmora-ZOLT")
    std::string machineIdPath;  // the file with this machine's id, which the sealed password is
                                // bound to
};

inline constexpr std::string_view settingsFolderName = "Quenmora-ZOLT";
inline constexpr std::string_view settingsFileName = "settings.json";

// The settings file's path; fails only when the configuration folder cannot be determined.
Result<std::string> settingsPath(const settingsPlace& place = {});

// The saved settings with the password unsealed; the all-empty record when there is no
// usable file. Never fails.
userSettings loadSettings(const settingsPlace& place = {});

// The same in two steps: the record with its password as the file holds it (unsealing starts
// the cryptography library, which the window leaves until it has shown), then the password
// unsealed in place, as loadSettings would have. Neither fails.
userSettings loadSettingsSealed(const settingsPlace& place = {});
void unsealSavedPassword(userSettings& s, const settingsPlace& place = {});

// Writes the whole record, the password sealed. The old file stays as it was unless the new
// one was written completely.
Status saveSettings(userSettings s, const settingsPlace& place = {});

// Records the panel just hosted (a local zip wins over a catalog name) and saves a copy of
// the record; a failed save is logged, the record keeps the new values either way.
void rememberPanel(userSettings& s, std::string_view localZip, std::string_view catalogZip,
                   const settingsPlace& place = {});

// Which panel to host first: kind "file" (value: a zip path), "catalog" (value: a catalog zip
// name) or "dialog" (empty value: let the user choose).
struct panelChoice {
    std::string kind;
    std::string value;

    bool operator==(const panelChoice&) const = default;
};

// Answers whether `path` names an existing file that is not a folder.
using fileTest = std::function<bool(const std::string& path)>;

panelChoice panelToHost(std::string_view commandLineZip, std::string_view savedFile,
                        std::string_view savedZip, const fileTest& isFile);

// The file test for panelToHost on the real file system.
bool isExistingFile(const std::string& path);

// The file format alone. decodeSettings leaves "password" as stored; it fails for text that is
// not one JSON object or has a known member of the wrong type. encodeSettings writes the
// password as given and ends with a line feed.
Result<userSettings> decodeSettings(std::string_view text);
std::string encodeSettings(const userSettings& s);

}  // namespace zolt
