/*
 * Turns a password into sealed text with AES-256-GCM and opens it again. Both directions get their
 * key from deriveKey, which reads the machine id and the key file and mixes them through HKDF;
 * sealing lets it create an absent key file, unsealing does not. The sealed bytes are nonce,
 * ciphertext and tag in that order, written as base64 behind the prefix. The key file is the one
 * thing that calls and processes share, so it is checked before each use and created without
 * replacing another. Keys and work buffers wipe themselves when they leave scope.
 */
#include "settings/seal.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "core/format.h"
#include "core/quote.h"
#include "core/strings.h"
#include "settings/files.h"

namespace zolt {

namespace {

// Length of both the key file and the derived AES-256 key. With another value, readKey would
// refuse existing key files by their size.
constexpr std::size_t keySize = 32;
// The length GCM takes by default, which is why neither direction sets an IV length on the cipher
// context.
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;
constexpr std::size_t maxMachineIdBytes = 4096;
// Far beyond any password; keeps every length inside the int the cipher calls take.
constexpr std::size_t maxSealBytes = 1 << 20;

// Wipes itself when it goes, so key material does not linger in freed memory.
struct Secret {
    std::array<unsigned char, keySize> bytes{};
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Wipes just the block it holds at the end. A vector that grows leaves its old block behind
// unwiped, so the users here size it once and afterwards at most shrink it.
struct Wiped {
    std::vector<unsigned char> bytes;
    ~Wiped() {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Takes the error number as an argument, so errno is read at the call, before quoting or
// formatting can change it.
Error fileError(std::string_view op, std::string_view path, int errnum) {
    return errorf("{} {}: {}", op, quote(path), errnoMessage(errnum));
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes early so that the caller sees the result. The number is given up even on failure: a
    // second close in the destructor could hit a descriptor that another thread has since been
    // given.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// Tries the paths in order and returns the first id that is not blank. When none will do, the
// error is that of the last path tried.
Result<std::string> machineId(const std::string& injected) {
    std::vector<std::string> paths;
    if (injected.empty())
        paths = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    else
        paths = {injected};
    Error last;
    for (const std::string& p : paths) {
        auto text = readSmallFile(p, maxMachineIdBytes);
        if (!text) {
            last = wrap(text.error(), "machine id: ");
            continue;
        }
        // The id becomes the HKDF salt, so a trailing line feed must not count: with or without it
        // the key has to come out the same.
        std::string_view id = trimSpace(*text);
        if (id.empty()) {
            last = errorf("machine id: {} is empty", quote(p));
            continue;
        }
        return std::string(id);
    }
    return fail(last);
}

// Reads the key file, refusing one that other users could have read or replaced: a key they
// saw would unseal the password for them.
Status readKey(const std::string& path, Secret& key) {
    // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps the open from
    // waiting for a writer if the name is a FIFO; the file type check below then turns it away.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return fail(fileError("open", path, errno));
    struct stat st {};
    // Asks about the open descriptor, not the path, so the checks hold for the very file that is
    // read below even if the name is changed meanwhile.
    if (::fstat(fd.get(), &st) != 0)
        return fail(fileError("stat", path, errno));
    if (!S_ISREG(st.st_mode))
        return failf("key file {} is not a regular file", quote(path));
    // Group and other bits must be clear: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is
    // refused.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return failf("key file {} is open to other users", quote(path));
    if (st.st_size != static_cast<off_t>(keySize))
        return failf("key file {} is damaged", quote(path));
    // A read may return fewer bytes than asked for, so `got` counts up to keySize. End of file
    // here means the file shrank after its size was checked.
    std::size_t got = 0;
    while (got < keySize) {
        ssize_t n = ::read(fd.get(), key.bytes.data() + got, keySize - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(fileError("read", path, errno));
        if (n == 0)
            return failf("key file {} is damaged", quote(path));
        got += static_cast<std::size_t>(n);
    }
    return {};
}

// Makes a new key file. It is written whole under a temporary name (created O_EXCL, 0600)
// and only then linked to its real name, so no reader ever sees a partial key, and of two
// agents racing here one key wins and both use it.
Status createKey(const std::string& folder, const std::string& path) {
    // mkostemp writes the chosen name over the X's in this buffer, so `temp` names the real file
    // from then on.
    std::string temp = joinPath(folder, hiddenName(sealKeyFileName, ".XXXXXX"));
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return fail(fileError("create", temp, errno));
    Secret fresh;
    // The steps run in a lambda so that success and failure alike reach the unlink behind it.
    Status st = [&]() -> Status {
        // The umask applies to mkostemp too and may have removed the owner's own bits; this sets
        // the mode exactly.
        if (::fchmod(fd.get(), 0600) != 0)
            return fail(fileError("chmod", temp, errno));
        if (RAND_bytes(fresh.bytes.data(), static_cast<int>(keySize)) != 1)
            return fail("key file: no random bytes");
        std::size_t done = 0;
        while (done < keySize) {
            ssize_t n = ::write(fd.get(), fresh.bytes.data() + done, keySize - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(fileError("write", temp, errno));
            done += static_cast<std::size_t>(n);
        }
        // The bytes must be on disk before the real name exists, or a crash could leave that name
        // on an empty or partial key.
        if (::fsync(fd.get()) != 0)
            return fail(fileError("sync", temp, errno));
        if (fd.close() != 0)
            return fail(fileError("close", temp, errno));
        // A link fails with EEXIST where a rename would replace the other agent's key and make
        // whatever it sealed unreadable. EEXIST therefore counts as success, and the caller reads
        // whichever key is there.
        if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
            return fail(fileError("link", path, errno));
        return {};
    }();
    ::unlink(temp.c_str());
    if (!st)
        return st;
    // Syncing the folder makes the new entry itself survive a crash. This is best effort: the key
    // already works, so a failure is not reported.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return {};
}

// The AES key: HKDF-SHA256 over the key file's bytes, salted with the machine id and bound
// to the user id, so that a copied folder does not unseal on another machine or account.
Status deriveKey(const sealPlace& place, bool create, Secret& out) {
    // Comes first, so that no key file is created on a machine without a usable id.
    auto id = machineId(place.machineIdPath);
    if (!id)
        return fail(id.error());
    std::string path = joinPath(place.folder, sealKeyFileName);
    Secret fileKey;
    Status read = readKey(path, fileKey);
    // A key is created just when the path does not exist. A damaged file or one with the wrong
    // mode stays an error, since a new key could not open what the old one sealed.
    if (!read && create && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        if (auto made = createKey(place.folder, path); !made)
            return made;
        // Reads back from disk instead of taking the bytes createKey made, because another process
        // may have won the race.
        read = readKey(path, fileKey);
    }
    if (!read)
        return read;

    // For user 1000 this ends in "uid=1000". The text is an input of the derivation, so changing
    // one character of it makes existing sealed values unreadable.
    std::string info = fmt::format("quenmora-zolt password seal v1 uid={}", ::geteuid());
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          EVP_KDF_free);
    if (!kdf)
        return fail("key derivation: HKDF is not available");
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  EVP_KDF_CTX_free);
    if (!ctx)
        return fail("key derivation: out of memory");
    char digest[] = "SHA256";
    // The parameters hold pointers to these buffers, not copies, so `fileKey`, `id`, `info` and
    // `digest` must live until the derive call. A length of 0 for the digest means up to its
    // terminator.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, fileKey.bytes.data(), keySize),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, id->data(), id->size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), out.bytes.data(), keySize, params) != 1)
        return fail("key derivation failed");
    return {};
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The prefix is authenticated too, so a value cannot be moved to another format version.
const unsigned char* aad() {
    return reinterpret_cast<const unsigned char*>(sealedPrefix.data());
}

std::string base64Encode(const std::vector<unsigned char>& in) {
    // Four characters for each started group of three bytes, plus one for the terminator
    // EVP_EncodeBlock writes. An empty password gives 28 sealed bytes: 4 * 10 + 1 = 41, and the
    // resize cuts it to 40.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                            static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Strict base64 (standard alphabet, padded, nothing else): EVP_DecodeBlock alone would
// accept white space and does not account for the padding.
bool base64Decode(std::string_view text, std::vector<unsigned char>& out) {
    if (text.empty() || text.size() % 4 != 0)
        return false;
    // At least four characters are present here, so looking at the second last is in range. An "="
    // before the padding fails the alphabet test below.
    std::size_t pad = 0;
    if (text.back() == '=')
        pad = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/';
        if (!ok)
            return false;
    }
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" decodes to 3, and taking off the pad of
    // 2 leaves the single byte "A".
    out.assign(text.size() / 4 * 3, 0);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) < pad)
        return false;
    out.resize(static_cast<std::size_t>(n) - pad);
    return true;
}

}  // namespace

Result<std::string> sealPassword(std::string_view clear, const sealPlace& place) {
    if (clear.size() > maxSealBytes)
        return fail("seal: password too long");
    Secret key;
    if (auto st = deriveKey(place, true, key); !st)
        return fail(st.error());

    Wiped sealed;
    // One buffer holds the three parts. For an 8-byte password it is 12 + 8 + 16 = 36 bytes, with
    // the body at offset 12 and the tag at 20.
    sealed.bytes.resize(nonceSize + clear.size() + tagSize);
    unsigned char* nonce = sealed.bytes.data();
    unsigned char* body = nonce + nonceSize;
    unsigned char* tag = body + clear.size();
    // The key is the same at each call, and GCM loses its protection when a nonce repeats under
    // one key, so a fresh one is drawn each time. Sealing a password twice thus gives two
    // different texts.
    if (RAND_bytes(nonce, static_cast<int>(nonceSize)) != 1)
        return fail("seal: no random bytes");

    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    // The order is fixed: key and nonce, then the prefix as associated data (null output), then
    // the password, then the final step. The tag can be fetched only after that.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad(), static_cast<int>(sealedPrefix.size())) !=
            1 ||
        EVP_EncryptUpdate(ctx.get(), body, &len,
                          reinterpret_cast<const unsigned char*>(clear.data()),
                          static_cast<int>(clear.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), tag) != 1)
        return fail("seal: encryption failed");
    return std::string(sealedPrefix) + base64Encode(sealed.bytes);
}

Result<std::string> unsealPassword(std::string_view stored, const sealPlace& place) {
    // The form is checked before the key is derived, so a clear password is turned away without
    // touching the key file. The longest password seals to 1398144 characters, well under this
    // limit of 2097152.
    if (!stored.starts_with(sealedPrefix) || stored.size() > 2 * maxSealBytes)
        return fail("not a sealed value");
    Wiped sealed;
    // 28 bytes is the least, a nonce and a tag with nothing between them; that opens to an empty
    // password.
    if (!base64Decode(stored.substr(sealedPrefix.size()), sealed.bytes) ||
        sealed.bytes.size() < nonceSize + tagSize)
        return fail("not a sealed value");

    Secret key;
    // Passes false for `create`: a new key could not open a value sealed under another one.
    if (auto st = deriveKey(place, false, key); !st)
        return fail(st.error());

    const unsigned char* nonce = sealed.bytes.data();
    const unsigned char* body = nonce + nonceSize;
    std::size_t bodySize = sealed.bytes.size() - nonceSize - tagSize;
    unsigned char* tag = sealed.bytes.data() + nonceSize + bodySize;

    // Until the final step has checked the tag, this holds unverified text and must not be
    // returned.
    std::string clear(bodySize, '\0');
    auto out = reinterpret_cast<unsigned char*>(clear.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int total = 0;
    bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad(), static_cast<int>(sealedPrefix.size())) ==
            1 &&
        EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(bodySize)) == 1;
    total = len;
    // The expected tag has to be set before the final step, which compares it and fails when the
    // key, nonce, prefix or body differ from those at sealing.
    ok =
        ok &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + total, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(clear.data(), clear.size());
        return fail("sealed value does not open with this user's key on this machine");
    }
    return clear;
}

}  // namespace zolt
