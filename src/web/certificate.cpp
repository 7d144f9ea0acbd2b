/*
 * Makes a self-signed TLS certificate for this machine's IPv4 addresses, saves it with its private
 * key and keeps it in memory for reuse. CertificateStore::get joins the current addresses into a
 * key and makes a new certificate only when that key differs from the cached one's. The making
 * builds and signs the certificate with OpenSSL, turns it and the key into PEM text and then tries
 * to save both; a failed save is only logged, and the certificate is still returned. Files go
 * through the settings file's calls on Windows and through POSIX calls elsewhere.
 */
#include "web/certificate.h"

#include "settings/files.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "core/format.h"
#include "core/log.h"
#include "listen/lan.h"

namespace zolt {

// ---- addresses ---------------------------------------------------------------------------

std::vector<std::string> certificateIPsFrom(std::string_view preferred,
                                            const std::vector<std::string>& locals) {
    std::set<std::string> set;  // std::string orders byte by byte, as the certificate wants
    auto add = [&](std::string_view text) {
        std::optional<IPAddr> ip = IPAddr::parse(text);
        if (!ip)
            return;
        // Rebuilt from the four bytes, so one address gives one entry however it was spelled; an
        // address without an IPv4 form is left out.
        if (auto v4 = ip->ipv4())
            set.insert(IPAddr::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]).toString());
    };
    add(preferred);
    for (const std::string& l : locals)
        add(l);
    // Loopback is added whatever the machine reports, so the list is never empty.
    set.insert("127.0.0.1");
    return {set.begin(), set.end()};
}

std::vector<std::string> certificateIPs() {
    return certificateIPsFrom(preferredIPv4(), localIPv4s());
}

std::string certificateKey(const std::vector<std::string>& ips) {
    std::string key;
    for (std::size_t i = 0; i < ips.size(); ++i) {
        if (i > 0)
            key += ',';
        key += ips[i];
    }
    return key;
}

// ---- files -------------------------------------------------------------------------------

namespace {

constexpr std::string_view folderName = "Quenmora-ZOLT";

#ifdef _WIN32
// On Windows the settings file's own calls do it: new folders and files carry an access list
// for the user (and the system) alone, the stand-in for 0700 and 0600; the certificate is
// the user's as well, which takes nothing from anyone who needs it.
Status makeCertificateFolders(const std::string& path) {
    return makeFolders(path);
}

Status replaceFile(const std::string& folder, std::string_view name, std::string_view data,
                   unsigned) {
    // The qualification is needed: a plain replaceFile would find the four-parameter function of
    // this unnamed namespace first. The mode has no use here and is dropped.
    return zolt::replaceFile(folder, name, data);
}
#else
// The system's text for an errno value, in lower case as our messages are.
std::string errnoText(int err) {
    std::string m = std::strerror(err);
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z')
        m[0] = static_cast<char>(m[0] - 'A' + 'a');
    return m;
}

// Takes the error number as an argument because later calls, such as the clean-up in replaceFile,
// may change errno.
Error pathError(std::string_view op, const std::string& path, int err) {
    return errorf("{} {}: {}", op, path, errnoText(err));
}

// Owner-only, as the settings file makes it: whichever writes first creates the folder that
// also holds the password sealing key. An existing folder is left as it is.
Status makeCertificateFolders(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return std::unexpected(pathError("mkdir", path, ENOTDIR));
    }
    // Missing parents are made first, by recursion that stops at the first existing folder. A
    // slash at position 0 means the parent is the root, and no slash means a name relative to the
    // working directory; neither needs a further call.
    std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        Status parent = makeCertificateFolders(path.substr(0, slash));
        if (!parent)
            return parent;
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        // Something else created the path after the stat above; it is accepted and its mode left
        // alone.
        if (errno != EEXIST)
            return std::unexpected(pathError("mkdir", path, errno));
        return {};
    }
    // The umask may have taken the owner's own bits away.
    if (::chmod(path.c_str(), 0700) != 0)
        return std::unexpected(pathError("chmod", path, errno));
    return {};
}

// A write may take only part of the data: if 1000 of 1200 bytes go out, the next round sends the
// remaining 200. An interrupted call is repeated. On false, errno still holds the cause, which
// replaceFile reads.
bool writeAllTo(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes a file under a fresh temporary name in the same folder, created with `mode` (never
// wider), then renames it over `path`. Nothing is left behind on failure.
Status replaceFile(const std::string& folder, std::string_view name, std::string_view data,
                   unsigned mode) {
    std::string path = folder + "/" + std::string(name);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
        unsigned char rnd[8];
        if (RAND_bytes(rnd, sizeof rnd) != 1)
            return fail("random source failed");
        tmp = fmt::format("{}/.{}.{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}.tmp", folder,
                          name, rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
        // O_EXCL makes open fail if the name exists, even as a link, so the file written is a new
        // one. Only that case draws another name, up to ten times; other errors end the attempt at
        // once.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    static_cast<mode_t>(mode));
        if (fd < 0 && errno != EEXIST)
            return std::unexpected(pathError("open", path, errno));
    }
    if (fd < 0)
        return std::unexpected(pathError("open", path, EEXIST));
    // Holds the first error. Later steps are skipped once it is set, except close, which runs
    // regardless so that the descriptor is not leaked.
    int err = 0;
    // The umask may have narrowed the mode; the certificate must be readable by others.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
        err = errno;
    if (err == 0 && !writeAllTo(fd, data))
        err = errno;
    // Flushed before the rename, so that a crash does not leave the final name on a file whose
    // data never reached the disk.
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    // Within one folder, rename replaces the old file in one step, so a reader sees either the old
    // content or the new.
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected(pathError("write", path, err));
    }
    return {};
}

#endif

}  // namespace

Result<std::string> configFolder() {
    // The same folder as the settings file, found by the same rules.
    Result<std::string> base = userConfigFolder();
    if (!base)
        return std::unexpected(base.error());
    return joinPath(*base, folderName);
}

Result<std::string> saveWebsocketCertificate(std::string_view certificatePem,
                                             std::string_view keyPem,
                                             const std::optional<std::string>& folder) {
    std::string dir;
    if (folder) {
        dir = *folder;
    } else {
        Result<std::string> f = configFolder();
        if (!f)
            return std::unexpected(f.error());
        dir = *f;
    }
    Status st = makeCertificateFolders(dir);
    if (!st)
        return std::unexpected(st.error());
    // Others may read the certificate, but the key below is for its owner alone.
    st = replaceFile(dir, "websocket.crt", certificatePem, 0644);
    if (!st)
        return std::unexpected(st.error());
    st = replaceFile(dir, "websocket.key", keyPem, 0600);
    if (!st)
        return std::unexpected(st.error());
    return dir + "/websocket.crt";
}

// ---- the certificate ---------------------------------------------------------------------

namespace {

// Passing the free function as a template argument keeps these pointers the size of a plain one.
// unique_ptr does not call it for null.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Big = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Asn1Int = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// The library's reason for the last failure, behind what we were doing.
Error sslError(std::string_view what) {
    // Takes the oldest queued error and drops the rest, so that a later failure is not reported
    // with a leftover reason.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    if (reason == nullptr)
        return errorf("{} failed", what);
    return errorf("{}: {}", what, reason);
}

// The memory belongs to the BIO, so the text is copied out before the caller's BIO is freed.
Result<std::string> bioText(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    if (n <= 0 || data == nullptr)
        return fail("pem encoding failed");
    return std::string(data, static_cast<std::size_t>(n));
}

Status addExtension(X509* x, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject because it signs itself.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    // X509_add_ext stores a copy, so ext still frees its own; -1 appends at the end.
    if (!ext || X509_add_ext(x, ext.get(), -1) != 1)
        return std::unexpected(sslError("certificate extension"));
    return {};
}

}  // namespace

Result<MadeCertificate> makeWebsocketCertificate(const std::vector<std::string>& ips,
                                                 const std::optional<std::string>& folder) {
    // Drops errors queued earlier on this thread, which sslError would otherwise report as the
    // reason for a failure here.
    ERR_clear_error();
    // The serial: uniform below 2^128 from the cryptographic source, and never 0, since a
    // certificate's serial must be positive.
    Big serial(BN_new());
    if (!serial)
        return std::unexpected(sslError("serial number"));
    do {
        if (BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
            return std::unexpected(sslError("serial number"));
    } while (BN_is_zero(serial.get()));

    PKey key(EVP_EC_gen("P-256"));
    if (!key)
        return std::unexpected(sslError("ecdsa key"));

    Cert x(X509_new());
    if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1)
        return std::unexpected(sslError("certificate"));
    Asn1Int sn(BN_to_ASN1_INTEGER(serial.get(), nullptr));
    if (!sn || X509_set_serialNumber(x.get(), sn.get()) != 1)
        return std::unexpected(sslError("serial number"));

    // Both limits are counted from the same moment. The start lies an hour back, so a client whose
    // clock runs somewhat slow accepts it: made at 12:00, it is valid from 11:00.
    std::time_t now = std::time(nullptr);
    if (X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -3600, &now) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(x.get()), 365, 0, &now) == nullptr)
        return std::unexpected(sslError("certificate validity"));

    // This pointer belongs to the certificate and must not be freed. Setting the same name as
    // issuer copies it.
    X509_NAME* name = X509_get_subject_name(x.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Quenmora-ZOLT"), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(x.get(), name) != 1)
        return std::unexpected(sslError("certificate subject"));
    if (X509_set_pubkey(x.get(), key.get()) != 1)
        return std::unexpected(sslError("certificate key"));

    std::string names = "DNS:localhost";
    for (const std::string& ip : ips)
        names += ",IP:" + ip;
    // The braces run the three calls in order before the loop looks at the first status, so a
    // failure does not stop the later ones.
    for (Status st :
         {addExtension(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"),
          addExtension(x.get(), NID_ext_key_usage, "serverAuth"),
          addExtension(x.get(), NID_subject_alt_name, names)}) {
        if (!st)
            return std::unexpected(st.error());
    }
    // Must follow every change to the certificate, because the signature covers its content.
    // Success is the signature's size, hence the test for zero or less.
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0)
        return std::unexpected(sslError("certificate signature"));

    Bio certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), x.get()) != 1)
        return std::unexpected(sslError("certificate encoding"));
    // The "traditional" form of an EC key is SEC 1's ECPrivateKey: "EC PRIVATE KEY".
    if (PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) != 1)
        return std::unexpected(sslError("key encoding"));
    Result<std::string> certPem = bioText(certBio.get());
    if (!certPem)
        return std::unexpected(certPem.error());
    Result<std::string> keyPem = bioText(keyBio.get());
    if (!keyPem)
        return std::unexpected(keyPem.error());

    auto cert = std::make_shared<TlsCertificate>();
    cert->certificatePem = std::move(*certPem);
    cert->keyPem = std::move(*keyPem);
    cert->ips = ips;

    MadeCertificate made;
    Result<std::string> saved =
        saveWebsocketCertificate(cert->certificatePem, cert->keyPem, folder);
    // An empty savedPath is how the store learns that nothing was saved.
    if (saved)
        made.savedPath = std::move(*saved);
    else
        logf("could not save websocket certificate: {}", saved.error().message);
    made.certificate = std::move(cert);
    return made;
}

// ---- the cache ---------------------------------------------------------------------------

CertificateStore& CertificateStore::process() {
    static CertificateStore store;
    return store;
}

Result<std::shared_ptr<const TlsCertificate>> CertificateStore::get() {
    // Asked anew on each call, so a changed address is noticed, and before the lock, so a slow
    // lookup does not hold up other callers.
    std::vector<std::string> ips = options_.ips ? options_.ips() : certificateIPs();
    std::string key = certificateKey(ips);
    // Held while a certificate is made, so callers arriving together wait and share one, instead
    // of each making and saving their own.
    std::lock_guard lock(mu_);
    if (cached_ && key_ == key)
        return cached_;
    Result<MadeCertificate> made = makeWebsocketCertificate(ips, options_.folder);
    // The cached certificate and its key are still unchanged here, so the next call tries again.
    if (!made)
        return std::unexpected(made.error());
    // Holders of the previous certificate keep it alive through their own shared pointers.
    cached_ = made->certificate;
    key_ = std::move(key);
    ++made_;
    if (!logged_) {
        // Set even when the save failed, so a later certificate's path is not logged either.
        logged_ = true;
        if (!made->savedPath.empty())
            logf("self-signed certificate {}", made->savedPath);
    }
    return cached_;
}

int CertificateStore::made() const {
    std::lock_guard lock(mu_);
    return made_;
}

Result<std::shared_ptr<const TlsCertificate>> websocketCertificate() {
    return CertificateStore::process().get();
}

}  // namespace zolt
