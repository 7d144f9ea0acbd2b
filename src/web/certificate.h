#pragma once
// The self-signed server certificate for TLS: made on first use, reused while this PC's
// addresses stay the same, saved as "websocket.crt" and "websocket.key" in the user's
// configuration folder. OpenSSL stays behind this header.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zolt {

// A certificate and its private key in PEM form, and the addresses it names.
struct TlsCertificate {
    std::string certificatePem;  // one "CERTIFICATE" block
    std::string keyPem;          // one "EC PRIVATE KEY" block (SEC 1)
    std::vector<std::string> ips;
};

// "localhost" aside, what the certificate names: the preferred address and every local
// IPv4 address, plus 127.0.0.1, unique and sorted by their text.
std::vector<std::string> certificateIPs();
// The same from given addresses; texts that are not IPv4 (or IPv4-mapped) are dropped.
std::vector<std::string> certificateIPsFrom(std::string_view preferred,
                                            const std::vector<std::string>& locals);

// The addresses joined with ",", in the given order: the cache key.
std::string certificateKey(const std::vector<std::string>& ips);

// "$XDG_CONFIG_HOME/Quenmora-ZOLT", else "$HOME/.config/Quenmora-ZOLT".
Result<std::string> configFolder();

struct MadeCertificate {
    std::shared_ptr<const TlsCertificate> certificate;
    std::string savedPath;  // "websocket.crt", empty when the files could not be written
};

// A new P-256 key and self-signed certificate for the addresses, saved into `folder`
// (configFolder() when not given). A failed save is logged ("could not save websocket
// certificate: %v") and leaves savedPath empty; the certificate is still returned.
Result<MadeCertificate> makeWebsocketCertificate(
    const std::vector<std::string>& ips, const std::optional<std::string>& folder = std::nullopt);

// Writes "websocket.crt" (0644) and "websocket.key" (0600, owner-only from its creation)
// into `folder` (configFolder() when not given), creating the folder (0755) when missing.
// Each file is written under a temporary name and renamed into place. Returns the path of
// "websocket.crt".
Result<std::string> saveWebsocketCertificate(
    std::string_view certificatePem, std::string_view keyPem,
    const std::optional<std::string>& folder = std::nullopt);

// The certificate cache: one certificate per address key, made under the lock so that two
// listeners wrapped one after the other share it.
class CertificateStore {
  public:
    struct Options {
        std::function<std::vector<std::string>()> ips = certificateIPs;
        std::optional<std::string> folder;  // configFolder() when not set
    };

    CertificateStore() : CertificateStore(Options{}) {}
    explicit CertificateStore(Options options) : options_(std::move(options)) {}
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    // The process-wide store.
    static CertificateStore& process();

    // The cached certificate when the addresses are unchanged, else a new one. The first
    // certificate made logs "self-signed certificate %s" when it could be saved.
    Result<std::shared_ptr<const TlsCertificate>> get();

    // How many certificates this store has made.
    int made() const;

  private:
    Options options_;
    mutable std::mutex mu_;
    std::shared_ptr<const TlsCertificate> cached_;
    std::string key_;
    bool logged_ = false;
    int made_ = 0;
};

// CertificateStore::process().get().
Result<std::shared_ptr<const TlsCertificate>> websocketCertificate();

}  // namespace zolt
