#pragma once
// The agent's own settings for the online service (not the user settings file): where the
// service is, which extra certificate authority to trust for it, and which account names are
// moderators. Read once at start-up, then shared read-only by every call.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zolt {

inline constexpr std::string_view defaultServiceBaseURL = "https://127.0.0.1:8443/qzapis";
inline constexpr std::string_view serviceConfigFileName = "service.json";

// Environment variables that override the file.
inline constexpr std::string_view serviceURLVariable = "QUENMORA_ZOLT_SERVICE_URL";
inline constexpr std::string_view serviceCAVariable = "QUENMORA_ZOLT_SERVICE_CA";
inline constexpr std::string_view serviceModeratorsVariable = "QUENMORA_ZOLT_MODERATORS";

struct serviceConfig {
    // An HTTPS URL without a trailing slash; a call's path is appended to it.
    std::string BaseURL{defaultServiceBaseURL};
    // A PEM file of certificates trusted besides the system's own; empty for none.
    std::string CAFile;
    // Lower-case account names.
    std::vector<std::string> Moderators{"quenmora", "zoltmod"};
    // Whether the file or the environment named the moderators. When neither did, the
    // service's own answer at sign-in decides, and the built-in names only stand in for a
    // service that does not say.
    bool ModeratorsNamed = false;
    // When not zero, replaces the time-out of every call (tests use a short one).
    std::chrono::milliseconds timeoutOverride{0};
};

// Reads a variable of the environment; an empty text for an unset one.
using envLookup = std::function<std::string(std::string_view name)>;
std::string processEnv(std::string_view name);

// The built-in values, then "service.json" in the folder "Quenmora-ZOLT" of `configHome`
// (empty: the user's configuration folder, as for the settings file), then the environment.
// A missing file is no error; a file that is not understood, or a base URL that is not a
// usable HTTPS URL, is.
Result<serviceConfig> loadServiceConfig(const std::string& configHome = {},
                                        const envLookup& env = processEnv);

// The file's content alone, applied over `base`.
Result<serviceConfig> decodeServiceConfig(std::string_view text, serviceConfig base = {});

// The base URL without trailing slashes, when it is https:// (or http:// to a loopback
// address) with a host and no query or fragment.
Result<std::string> checkServiceBaseURL(std::string_view url);

// Loads the configuration as loadServiceConfig does and installs it; on an error the built-in
// values stay in force and the error is returned for the caller to log.
Status setupServiceConfig(const std::string& configHome = {});

// Installs the configuration the calls read from now on. Set once at start-up; tests set
// their own before each case.
void setServiceConfig(serviceConfig config);
std::shared_ptr<const serviceConfig> currentServiceConfig();

// The base URL of the current configuration.
std::string serviceBaseURL();

}  // namespace zolt
