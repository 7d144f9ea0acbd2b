/*
 * Walks the argument list once against a single option table, fills a ParsedOptions, and builds
 * the usage text from that same table. The table decides whether a name exists and whether it
 * takes a value; setValue or setSwitch then stores the result in the Options field of that name. A
 * new option therefore needs a row in the table and a branch in the setter of its kind, because a
 * row without a branch parses without effect. Parsing ends early on an error or a help request,
 * and the ports stay plain text here for main to convert.
 */
#include "entry/options.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/quote.h"

namespace zolt {

namespace {

// defaultValue feeds the usage text alone. The value an absent option really has is the member
// initialiser in Options, so the two have to be changed together.
struct OptionSpec {
    const char* name;
    bool isSwitch;
    const char* defaultValue;
    const char* help;
};

// Alphabetical, as the usage text lists them.
constexpr OptionSpec kOptions[] = {
    {"allow-unpaired-lines", true, "",
     "accept line commands from other devices than this PC (scripts; they cannot pair)"},
    {"dry-run", true, "", "print the key steps without sending them"},
    {"forget-tablets", true, "", "forget every paired tablet before starting"},
    {"headless", true, "", "host the panel without a window, logging to the console"},
    {"listen", false, "8010", "websocket port for the client, for example 8010"},
    {"macrofile", false, "", "path to a macro json file"},
    {"no-pairing", true, "",
     "let any device on the network send commands, paired or not (the open behaviour)"},
    {"play", false, "", "play one command and exit, for example \"macro:11\""},
    {"webport", false, "8080", "http port for the website inside -zipfile, for example 8080"},
    {"zipfile", false, "",
     "path to a zip whose single root folder is a website and contains one macro json file. "
     "-macrofile replaces that json"},
};

// The match is exact and case-sensitive: "Listen" or "list" gives nullptr.
const OptionSpec* findOption(std::string_view name) {
    for (const OptionSpec& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

// The boolean spellings a switch accepts after "=".
std::optional<bool> parseBool(std::string_view v) {
    // Other spellings such as "yes" or "on" give nullopt, and so does the empty text left by
    // "-dry-run=", which the caller turns into an error.
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        if (v == t) return true;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        if (v == f) return false;
    return std::nullopt;
}

void setValue(Options& o, std::string_view name, std::string value) {
    if (name == "macrofile") o.macrofile = std::move(value);
    else if (name == "zipfile") o.zipfile = std::move(value);
    else if (name == "listen") o.listen = std::move(value);
    else if (name == "webport") o.webport = std::move(value);
    else if (name == "play") o.play = std::move(value);
}

void setSwitch(Options& o, std::string_view name, bool value) {
    if (name == "dry-run") o.dryRun = value;
    else if (name == "headless") o.headless = value;
    else if (name == "no-pairing") o.noPairing = value;
    else if (name == "allow-unpaired-lines") o.allowUnpairedLines = value;
    else if (name == "forget-tablets") o.forgetTablets = value;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    ParsedOptions res;
    // Hands back a copy of res, options read so far included, so the caller has to look at outcome
    // before using them.
    auto error = [&](std::string message) {
        res.outcome = ParsedOptions::Outcome::error;
        res.error = std::move(message);
        return res;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-" counts as a non-option too.
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return error(fmt::format("bad flag syntax: {}", arg));
        std::optional<std::string> value;
        // Splits at the first "=", so "-play=a=b" gives the name "play" and the value "a=b". The
        // value is copied out before name is cut short, as the cut drops it.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = std::string(name.substr(eq + 1));
            name = name.substr(0, eq);
        }
        const OptionSpec* spec = findOption(name);
        if (!spec) {
            // Tried after the table, so a row named "h" or "help" would take precedence.
            if (name == "h" || name == "help") {
                res.outcome = ParsedOptions::Outcome::help;
                return res;
            }
            return error(fmt::format("flag provided but not defined: -{}", name));
        }
        if (spec->isSwitch) {
            bool on = true;
            // A switch takes its value only after "=". In "-dry-run false" the switch goes on, and
            // "false" then ends the options as a non-option.
            if (value) {
                std::optional<bool> b = parseBool(*value);
                if (!b)
                    return error(fmt::format("invalid boolean value {} for -{}: parse error",
                                             quote(*value), name));
                on = *b;
            }
            setSwitch(res.options, name, on);
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return error(fmt::format("flag needs an argument: -{}", name));
            // The next argument is taken as it is, even with a leading dash: "-play -dry-run"
            // plays "-dry-run".
            value = args[++i];
        }
        // A repeated option overwrites the earlier one, so "-listen 1 -listen 2" leaves "2".
        setValue(res.options, name, std::move(*value));
    }
    return res;
}

std::string usageText() {
    std::string out =
        "usage: quenmora-zolt-agent [-macrofile macros.json] [-zipfile site.zip] [-listen 8010] "
        "[-webport 8080] [-play macro:11] [-dry-run]\n";
    for (const OptionSpec& o : kOptions) {
        out += fmt::format("  -{}{}\n    \t{}", o.name, o.isSwitch ? "" : " string", o.help);
        if (!o.isSwitch && *o.defaultValue) out += fmt::format(" (default {})", quote(o.defaultValue));
        out += '\n';
    }
    return out;
}

}  // namespace zolt
