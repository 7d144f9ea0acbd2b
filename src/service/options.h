#pragma once
// Command line of quenmora-zolt-service.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace zolt::service {

struct ServiceOptions {
    bool help = false;
    bool addPanel = false;    // the "add-panel" operator command
    bool addAccount = false;  // the "add-account" operator command
    std::string data;
    std::string listenHost = "127.0.0.1";
    int listenPort = 8443;
    std::string database;  // empty: "<data>/service.db"
    std::string cert, key;
    bool plainHttp = false;
    std::vector<std::string> moderators;
    std::string smtp;
    std::string mailFrom;
    std::uint64_t maxZip = 0;  // 0: the default
    // Per account; -1 (0 for the bytes): the default.
    int maxUploads = -1;
    std::uint64_t maxUploadBytes = 0;
    int maxPanels = -1;
    // Per client address and hour; -1: the default, 0: no limit.
    int registrationsPerHour = -1;
    int resetsPerHour = -1;
    int reportsToReview = -1;                 // -1: the default
    std::vector<std::string> trustedProxies;  // canonical addresses
    // add-panel
    std::string owner;
    bool live = false;
    std::string zip;
    // add-account; the password is the first line of a file ("-": standard input), never an
    // argument, which every user of the machine could read.
    std::string name, email, passwordFile;
};

Result<ServiceOptions> parseServiceOptions(const std::vector<std::string>& args);

// The text -h prints.
std::string serviceUsage();

// "$XDG_DATA_HOME/quenmora-zolt-service", else "$HOME/.local/share/quenmora-zolt-service".
std::string defaultDataFolder();

// Whether the listen host is a loopback address (127.0.0.0/8, ::1).
bool loopbackHost(const std::string& host);

}  // namespace zolt::service
