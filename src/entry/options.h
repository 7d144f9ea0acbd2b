#pragma once
// The command line: one or two leading dashes, values as the next argument or after "=",
// parsing stops at the first argument that is not an option.

#include <optional>
#include <string>
#include <vector>

namespace zolt {

struct Options {
    std::string macrofile;
    std::string zipfile;
    std::string listen = "8010";
    std::string webport = "8080";
    std::string play;
    bool dryRun = false;
    bool headless = false;
    bool noPairing = false;
    bool allowUnpairedLines = false;
    bool forgetTablets = false;
};

struct ParsedOptions {
    enum class Outcome { ok, help, error } outcome = Outcome::ok;
    Options options;
    std::string error;  // "flag provided but not defined: -x" and the like
};

// Parses the arguments after the program path.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// The usage text: the first line, then every option in alphabetical order with its help.
std::string usageText();

}  // namespace zolt
