#pragma once
// Tablet pairing: the tablet link carries a short-lived single-use code; the start page
// trades it for a device cookie, and the command listener serves WebSocket clients whose
// handshake carries a known device token. Only SHA-256 digests of the tokens are kept, in
// "tablets.json" beside the settings file.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "listen/lan.h"
#include "listen/server.h"

namespace zolt {

inline constexpr std::string_view tabletsFileName = "tablets.json";
// The cookie of a device paired over plain HTTP, and over TLS. Two names, because a browser
// lets no plain page replace a Secure cookie of the same name: a tablet paired over TLS
// could then never pair again over HTTP.
inline constexpr std::string_view deviceCookie = "zolt_device";
inline constexpr std::string_view secureDeviceCookie = "__Secure-zolt_device";
// The query member of the tablet link that carries the code.
inline constexpr std::string_view pairQueryName = "pair";

// 128 random bits as 22 base64url characters.
std::string randomToken();

// A readable name for a device from its User-Agent: "Chrome on Android", "Safari on iPad";
// "unknown device" when nothing is recognised. Made from fixed words only.
std::string deviceName(std::string_view userAgent);

// The device token in a Cookie header's value (either cookie name), or every candidate
// when several are sent.
std::vector<std::string_view> deviceTokens(std::string_view cookies);

// One paired tablet as the window lists it. Times are seconds since 1970 (0: never).
struct PairedTablet {
    std::string id;
    std::string name;
    std::string address;  // last seen; empty before its first command
    std::int64_t pairedAt = 0;
    std::int64_t lastCommand = 0;
};

struct PairingOptions {
    // The folder of "tablets.json" (the settings folder); empty keeps the list in memory.
    std::string folder;
    // Pairing on: only paired tablets may send WebSocket commands. Off: every client may.
    bool enabled = true;
    // Line clients from other addresses than this PC's own loopback are served.
    bool allowUnpairedLines = false;
    // How long a pairing code is good for.
    std::chrono::milliseconds codeLife = std::chrono::minutes(10);
    // Failed pairing attempts from one address within `throttleWindow` before its further
    // attempts are turned away unchecked until the window has passed.
    int maxFailures = 5;
    std::chrono::milliseconds throttleWindow = std::chrono::minutes(1);
    // A refused device is logged (and the window told) at most once per this time.
    std::chrono::milliseconds refusalQuiet = std::chrono::minutes(1);
    // The clocks; tests replace them.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::int64_t()> wallSeconds;
};

// What the start page does with a pairing code.
struct PairOutcome {
    bool paired = false;
    std::string setCookie;  // the Set-Cookie value when paired
};

class Pairing : public CommandGate {
  public:
    // Loads the list from the folder; a missing file is an empty list, a broken one is
    // logged ("tablets file: ...") and left on disk untouched until the next change.
    static std::shared_ptr<Pairing> open(PairingOptions options);
    explicit Pairing(PairingOptions options);
    ~Pairing() override;

    bool enabled() const { return opt_.enabled; }
    bool allowUnpairedLines() const { return opt_.allowUnpairedLines; }

    // The current code; a new one when the last was used or has expired.
    std::string code();
    // Whether the current code has run out its life unused; code() then makes a new one.
    bool codeExpired();
    // A fresh code, the old one no longer valid (each QR window shown).
    std::string renewCode();
    // `link` with "&pair=" and the current code; unchanged while pairing is off.
    std::string pairingLink(std::string_view link);

    // The start page's request carried `code`. A valid code is spent (a new one is made), a
    // new device recorded and its cookie returned. `peer` is the client's IP address text;
    // `cookies` the request's Cookie header: a browser that was paired already is recorded
    // afresh in place of its old entry.
    PairOutcome pair(std::string_view code, std::string_view userAgent, std::string_view peer,
                     bool tls, std::string_view cookies = {});

    std::vector<PairedTablet> tablets() const;
    // Forgets one device or all; their next command is refused. The file is rewritten.
    Status forget(std::string_view id);
    Status forgetAll();
    // Writes the last-seen addresses and times of commands (kept in memory as they come).
    Status flush();

    // Told with the new code when the code changed because it was used (any thread).
    void setOnCodeUsed(std::function<void()> fn);
    // Told when the list changed (paired, forgotten).
    void setOnListChanged(std::function<void()> fn);
    // Told (at most once per device per refusalQuiet) when an unpaired device tried.
    void setOnRefused(std::function<void(const std::string& address)> fn);

    // CommandGate.
    bool admitWebSocket(std::string_view cookies, const IPAddr& peer) override;
    bool admitLine(const IPAddr& peer) override;
    void refused(std::string_view peerText, const IPAddr& peer, bool webSocket) override;

    using Digest = std::array<unsigned char, 32>;
    struct Device;

  private:
    using Table = std::unordered_map<std::uint64_t, std::shared_ptr<Device>>;

    std::shared_ptr<Device> find(std::string_view token) const;
    void newCodeLocked();
    Status saveLocked();
    std::int64_t wallNow() const;
    void notifyListChanged();

    PairingOptions opt_;
    // Read on every handshake without a lock; replaced whole under mu_.
    std::atomic<std::shared_ptr<const Table>> table_;

    mutable std::mutex mu_;  // the code, the device list as saved, the throttles
    std::vector<std::shared_ptr<Device>> devices_;
    std::string code_;
    std::chrono::steady_clock::time_point codeMade_{};
    bool codeUsed_ = false;
    struct Failures {
        int count = 0;
        std::chrono::steady_clock::time_point since{};
    };
    std::map<std::string, Failures> failures_;
    std::map<std::string, std::chrono::steady_clock::time_point> refusedAt_;

    std::mutex hooksMu_;
    std::function<void()> onCodeUsed_;
    std::function<void()> onListChanged_;
    std::function<void(const std::string&)> onRefused_;
};

}  // namespace zolt
