/*
 * Turns the per-user settings record into JSON text and back, and loads and saves it with the
 * password sealed. A load finds the folder, reads the file, decodes it and, if asked, unseals the
 * password; a failure before the unsealing gives the default record. A save makes the folder,
 * seals the password, clears leftover temporary files and then replaces the file. Loading,
 * unsealing and saving share one process-wide mutex that is not recursive, so code already holding
 * it must not call the public functions. The choice of the first panel to host works only on the
 * values it is given.
 */
#include "settings/settings.h"

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <climits>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/strings.h"
#include "settings/files.h"
#include "settings/seal.h"

namespace zolt {

namespace {

// A real settings file is a few hundred bytes; the cap keeps a stray huge file from being
// read into memory.
constexpr std::size_t maxSettingsBytes = 1 << 20;

// Serialises every load and save of the file within the process.
std::mutex& settingsLock() {
    static std::mutex mu;
    return mu;
}

// The enumerators index memberNames, so both lists must keep the same order, and memberCount stays
// last as the array's size and the bound of the loops in findMember. A new member also needs a
// case in textMember, boolMember or intMember and a line in encodeSettings.
enum Member {
    username,
    password,
    listenPort,
    webPort,
    lastPanelFile,
    lastPanelZip,
    pairingOff,
    allowUnpairedLines,
    memberCount
};

constexpr std::array<std::string_view, memberCount> memberNames = {
    "username",      "password",     "listenPort", "webPort",
    "lastPanelFile", "lastPanelZip", "pairingOff", "allowUnpairedLines",
};

bool* boolMember(userSettings& s, int m) {
    switch (m) {
        case pairingOff:
            return &s.PairingOff;
        case allowUnpairedLines:
            return &s.AllowUnpairedLines;
        default:
            return nullptr;
    }
}

// The member a file key stands for: an exact match first, else one that differs only in
// letter case; -1 for a member we do not know.
int findMember(std::string_view key) {
    // The name "WebPort" matches nothing in this exact pass and gets 3, the index of webPort, from
    // the second one.
    for (int i = 0; i < memberCount; ++i)
        if (key == memberNames[i])
            return i;
    for (int i = 0; i < memberCount; ++i)
        if (equalFold(key, memberNames[i]))
            return i;
    return -1;
}

std::string* textMember(userSettings& s, int m) {
    switch (m) {
        case username:
            return &s.Username;
        case password:
            return &s.Password;
        case lastPanelFile:
            return &s.LastPanelFile;
        case lastPanelZip:
            return &s.LastPanelZip;
        default:
            return nullptr;
    }
}

int* intMember(userSettings& s, int m) {
    switch (m) {
        case listenPort:
            return &s.ListenPort;
        case webPort:
            return &s.WebPort;
        default:
            return nullptr;
    }
}

// A null value leaves the member empty, as a missing one.
Status assign(userSettings& s, int m, const boost::json::value& v) {
    // Nothing is written here, so a null also keeps what an earlier spelling set: {"webPort":
    // 8080, "WebPort": null} gives 8080.
    if (v.is_null())
        return {};
    std::string_view name = memberNames[m];
    if (std::string* text = textMember(s, m)) {
        if (!v.is_string())
            return failf("{}: not a text", name);
        const boost::json::string& str = v.get_string();
        text->assign(str.data(), str.size());
        return {};
    }
    if (bool* flag = boolMember(s, m)) {
        if (!v.is_bool())
            return failf("{}: not true or false", name);
        *flag = v.get_bool();
        return {};
    }
    // What is neither text nor switch is taken to be a number, so intMember must know each
    // remaining member; its result is used without a null test.
    int* number = intMember(s, m);
    // The kind is tested first because get_int64 requires it. Boost.JSON holds 8080.0 and 1e3 as
    // doubles, so both are refused, as is 2147483648, one above INT_MAX for a 32-bit int. The
    // limits are those of int, not of a port.
    if (!v.is_int64() || v.get_int64() < INT_MIN || v.get_int64() > INT_MAX)
        return failf("{}: not an integer", name);
    *number = static_cast<int>(v.get_int64());
    return {};
}

void appendHex4(std::string& out, unsigned v) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(v >> shift) & 0xF];
}

// A JSON text with the usual escapes, plus \u003c \u003e \u0026 for "<", ">" and "&" and
// \u2028 \u2029 for the line separators; bytes that are not UTF-8 become \ufffd so that the
// file always reads back.
void appendText(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        // Unsigned, because where char is signed a byte such as 0xE2 would be negative and pass
        // the ASCII test below.
        unsigned char c = static_cast<unsigned char>(s[0]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '<':
                case '>':
                case '&':
                    appendHex4(out, c);
                    break;
                default:
                    if (c < 0x20)
                        appendHex4(out, c);
                    else
                        out += static_cast<char>(c);
            }
            s.remove_prefix(1);
            continue;
        }
        // The loop moves on by r.size, so it relies on decodeRune giving at least 1 for invalid
        // bytes too.
        Rune r = decodeRune(s);
        if (!r.valid)
            appendHex4(out, 0xFFFD);
        else if (r.value == 0x2028 || r.value == 0x2029)
            appendHex4(out, static_cast<unsigned>(r.value));
        else
            out.append(s.substr(0, r.size));
        s.remove_prefix(r.size);
    }
    out += '"';
}

// An empty configHome selects the user's real configuration folder. If that cannot be found, the
// loads fall back to defaults, while settingsPath and saveSettings return the error.
Result<std::string> folderOf(const settingsPlace& place) {
    std::string home = place.configHome;
    if (home.empty()) {
        auto found = userConfigFolder();
        if (!found)
            return fail(found.error());
        home = std::move(*found);
    }
    return joinPath(home, settingsFolderName);
}

sealPlace sealPlaceFor(const std::string& folder, const settingsPlace& place) {
    return sealPlace{folder, place.machineIdPath};
}

}  // namespace

Result<userSettings> decodeSettings(std::string_view text) {
    boost::json::parse_options opt;  // strict JSON: no comments, no trailing commas
    boost::json::error_code ec;
    boost::json::value doc;
    try {
        // Syntax errors arrive in ec; the catch is for what parse can still throw, such as a
        // failed allocation.
        doc = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, opt);
    } catch (const std::exception& e) {
        return failf("invalid JSON: {}", e.what());
    }
    if (ec)
        return failf("invalid JSON: {}", ec.message());
    if (!doc.is_object())
        return fail("not a JSON object");
    userSettings s;
    // Members in file order, so that of two spellings of one member the later wins.
    for (const auto& kv : doc.get_object()) {
        // Unknown members are skipped, not kept: encodeSettings writes only the known ones, so the
        // next save drops them.
        int m = findMember(std::string_view(kv.key().data(), kv.key().size()));
        if (m < 0)
            continue;
        // One known member of the wrong type rejects the whole text, and a load then returns
        // defaults rather than a partly filled record.
        if (auto st = assign(s, m, kv.value()); !st)
            return fail(st.error());
    }
    return s;
}

std::string encodeSettings(const userSettings& s) {
    // The lines are collected before they are joined, because the optional members at the end
    // decide which line is last and goes without a comma.
    std::vector<std::string> lines;
    auto text = [&](Member m, const std::string& v) {
        std::string line = "  ";
        appendText(line, memberNames[m]);
        line += ": ";
        appendText(line, v);
        lines.push_back(std::move(line));
    };
    auto number = [&](Member m, int v) {
        std::string line = "  ";
        appendText(line, memberNames[m]);
        line += ": " + std::to_string(v);
        lines.push_back(std::move(line));
    };
    text(username, s.Username);
    text(password, s.Password);
    number(listenPort, s.ListenPort);
    number(webPort, s.WebPort);
    if (!s.LastPanelFile.empty())
        text(lastPanelFile, s.LastPanelFile);
    if (!s.LastPanelZip.empty())
        text(lastPanelZip, s.LastPanelZip);
    // The switches are written only when on, so that a file of the defaults stays as it was.
    auto flag = [&](Member m) {
        std::string line = "  ";
        appendText(line, memberNames[m]);
        line += ": true";
        lines.push_back(std::move(line));
    };
    if (s.PairingOff)
        flag(pairingOff);
    if (s.AllowUnpairedLines)
        flag(allowUnpairedLines);
    std::string out = "{\n";
    // For the four lines of a default record, i + 1 runs 1, 2, 3, 4: the first three end in a
    // comma, the fourth does not.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        out += i + 1 < lines.size() ? ",\n" : "\n";
    }
    out += "}\n";
    return out;
}

Result<std::string> settingsPath(const settingsPlace& place) {
    auto folder = folderOf(place);
    if (!folder)
        return fail(folder.error());
    return joinPath(*folder, settingsFileName);
}

namespace {

// The caller must hold settingsLock. The result does not tell a missing file from an unreadable or
// malformed one.
userSettings loadSettingsLocked(const settingsPlace& place, bool unseal) {
    auto folder = folderOf(place);
    if (!folder)
        return {};
    auto text = readSmallFile(joinPath(*folder, settingsFileName), maxSettingsBytes);
    if (!text)
        return {};
    auto s = decodeSettings(*text);
    if (!s)
        return {};
    // A value that does not unseal is a password stored in clear; the next save seals it.
    if (unseal && !s->Password.empty()) {
        if (auto clear = unsealPassword(s->Password, sealPlaceFor(*folder, place)))
            s->Password = std::move(*clear);
    }
    return std::move(*s);
}

}  // namespace

userSettings loadSettings(const settingsPlace& place) {
    std::lock_guard lock(settingsLock());
    return loadSettingsLocked(place, true);
}

userSettings loadSettingsSealed(const settingsPlace& place) {
    std::lock_guard lock(settingsLock());
    return loadSettingsLocked(place, false);
}

void unsealSavedPassword(userSettings& s, const settingsPlace& place) {
    // Returns before the lock and the folder lookup, since there is nothing to unseal.
    if (s.Password.empty())
        return;
    std::lock_guard lock(settingsLock());
    auto folder = folderOf(place);
    if (!folder)
        return;
    if (auto clear = unsealPassword(s.Password, sealPlaceFor(*folder, place)))
        s.Password = std::move(*clear);
}

// The record is taken by value because its password is overwritten with the sealed form; the
// caller's copy keeps the clear text.
Status saveSettings(userSettings s, const settingsPlace& place) {
    std::lock_guard lock(settingsLock());
    auto folder = folderOf(place);
    if (!folder)
        return fail(folder.error());
    if (auto made = makeFolders(*folder); !made)
        return made;
    // An empty password is stored empty, not sealed. If sealing fails, the save ends before the
    // settings file is touched, so the clear password is not written in its place.
    if (!s.Password.empty()) {
        auto sealed = sealPassword(s.Password, sealPlaceFor(*folder, place));
        if (!sealed)
            return fail(wrap(sealed.error(), "seal password: "));
        s.Password = std::move(*sealed);
    }
    // A save that was killed part way left its temporary file, sealed password and all.
    removeStaleTempFiles(*folder, settingsFileName);
    return replaceFile(*folder, settingsFileName, encodeSettings(s));
}

void rememberPanel(userSettings& s, std::string_view localZip, std::string_view catalogZip,
                   const settingsPlace& place) {
    // Copies first: the views may point into the record itself.
    std::string file(trimUnicodeSpace(localZip));
    std::string zip(trimUnicodeSpace(catalogZip));
    s.LastPanelFile = std::move(file);
    s.LastPanelZip = std::move(zip);
    // At most one of the two stays set: given both a local zip and a catalog name, only
    // LastPanelFile remains. With both blank, both are cleared and no panel is remembered.
    if (!s.LastPanelFile.empty())
        s.LastPanelZip.clear();
    if (auto st = saveSettings(s, place); !st)
        logf("could not remember panel: {}", st.error().message);
}

panelChoice panelToHost(std::string_view commandLineZip, std::string_view savedFile,
                        std::string_view savedZip, const fileTest& isFile) {
    std::string cmd(trimUnicodeSpace(commandLineZip));
    std::string file(trimUnicodeSpace(savedFile));
    std::string zip(trimUnicodeSpace(savedZip));
    // The command line wins without a test that its file exists. A saved file that is gone falls
    // through to the catalog name, and then to the dialog. Values of only white space count as
    // empty after the trimming above.
    if (!cmd.empty())
        return {"file", cmd};
    // An empty fileTest would throw when called, so it is replaced by the real file system's test.
    if (!file.empty() && (isFile ? isFile(file) : isExistingFile(file)))
        return {"file", file};
    if (!zip.empty())
        return {"catalog", zip};
    return {"dialog", ""};
}

// Uses the error_code form so that a missing or inaccessible path gives false instead of an
// exception. Links are followed, so a link to a file passes and a link to a folder does not.
bool isExistingFile(const std::string& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

}  // namespace zolt
