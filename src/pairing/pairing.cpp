/*
 * Decides which clients may send commands: it hands out single-use codes, trades a good one for a
 * random cookie token, and later recognises that token by its SHA-256 digest. pair() adds a device
 * to devices_, builds a new table_ from the list and saves it; admitWebSocket() then looks tokens
 * up in table_ through find(). mu_ guards the code, the list and the throttles, while lookups skip
 * it because a stored table is not modified, only replaced whole. A change to devices_ therefore
 * needs a new table before mu_ is released. Hooks are copied under hooksMu_ and called with
 * neither mutex held, so they may call back into the object.
 */
#include "pairing/pairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/format.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/strings.h"
#include "settings/files.h"

namespace zolt {

// One paired device. The digest and the name never change; what the listener notes on
// every command are atomics, so the command path takes no lock.
struct Pairing::Device {
    std::string id;
    Digest digest{};
    std::string name;
    std::int64_t pairedAt = 0;
    // Written by admitWebSocket() on each admitted handshake but not saved then; it reaches the
    // disk with the next saveLocked(), from flush() or a change of the list.
    std::atomic<std::int64_t> lastCommand{0};
    // The last address, as three words written one after the other: a reader that races a
    // writer may see a mix of two addresses for a moment, which only the list ever shows.
    std::atomic<std::uint64_t> addrHigh{0}, addrLow{0};
    std::atomic<int> addrKind{0};  // 0 none, 4 IPv4, 6 IPv6
    // Only the constructor writes this, before the object is shared, so address() can read the
    // string without a lock.
    std::string savedAddress;      // as loaded, until the first command

    // The kind is stored last with release order, and address() loads it first with acquire order.
    // A reader that sees a kind other than 0 therefore also sees address words at least as new as
    // that store, not the initial zeros.
    void noteAddress(const IPAddr& ip) {
        std::uint64_t hi = 0, lo = 0;
        std::memcpy(&hi, ip.bytes.data(), 8);
        std::memcpy(&lo, ip.bytes.data() + 8, 8);
        addrHigh.store(hi, std::memory_order_relaxed);
        addrLow.store(lo, std::memory_order_relaxed);
        // An address counts as IPv4 only when its v6 flag is clear as well; anything else is kept
        // as 6, so that address() can rebuild the flag from the kind alone.
        addrKind.store(ip.ipv4() && !ip.v6 ? 4 : 6, std::memory_order_release);
    }
    std::string address() const {
        int kind = addrKind.load(std::memory_order_acquire);
        if (kind == 0)
            return savedAddress;
        IPAddr ip;
        ip.v6 = kind == 6;
        std::uint64_t hi = addrHigh.load(std::memory_order_relaxed);
        std::uint64_t lo = addrLow.load(std::memory_order_relaxed);
        std::memcpy(ip.bytes.data(), &hi, 8);
        std::memcpy(ip.bytes.data() + 8, &lo, 8);
        return ip.toString();
    }
};

namespace {

// Turns standard base64 into the URL form: the padding goes, '+' becomes '-' and '/' becomes '_',
// so the text needs no escaping in a link or a cookie. For 16 bytes the encoder gives 24
// characters ending in "==", which leaves 22.
std::string base64url(const unsigned char* data, std::size_t n) {
    // EVP_EncodeBlock writes a terminating NUL after its output, hence the extra byte: 4 * ((16 +
    // 2) / 3) + 1 = 25 for a token. The returned length excludes that NUL, and the resize drops
    // it.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

// SHA-256, fetched once and with a context per thread: every paired handshake takes one, and
// an implicit fetch would take the library's global locks each time.
Pairing::Digest digestOf(std::string_view token) {
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    struct Ctx {
        EVP_MD_CTX* p = EVP_MD_CTX_new();
        ~Ctx() { EVP_MD_CTX_free(p); }
    };
    thread_local Ctx ctx;
    Pairing::Digest d{};
    unsigned int len = 0;
    // EVP_DigestInit_ex2 starts the thread's context afresh, so a digest left half done by an
    // earlier failure does not leak into this one.
    if (!sha256 || !ctx.p || EVP_DigestInit_ex2(ctx.p, sha256, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.p, token.data(), token.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.p, d.data(), &len) != 1) {
        // No digest, no match: an all-zero digest is never one of ours.
        return Pairing::Digest{};
    }
    return d;
}

// The table key is the first 8 bytes of the digest. SHA-256 output is evenly spread, so they serve
// as a hash as they are, but they do not prove a match: find() still compares all 32 bytes.
std::uint64_t slotOf(const Pairing::Digest& d) {
    std::uint64_t k = 0;
    std::memcpy(&k, d.data(), sizeof k);
    return k;
}

std::string hex(const unsigned char* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Accepts just what hex() writes: 64 lower-case digits for a 32-byte digest. "a3" gives 10 * 16 +
// 3 = 163; an upper-case digit or any other length yields nullopt, and the constructor then skips
// the entry.
std::optional<Pairing::Digest> unhex(std::string_view s) {
    Pairing::Digest d{};
    if (s.size() != 2 * d.size())
        return std::nullopt;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < d.size(); ++i) {
        int a = val(s[2 * i]), b = val(s[2 * i + 1]);
        if (a < 0 || b < 0)
            return std::nullopt;
        d[i] = static_cast<unsigned char>(a * 16 + b);
    }
    return d;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the reply time does not
// tell how much of a guess was right. The sizes are compared first because it reads the same count
// from both sides.
bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string ipKey(const IPAddr& ip) {
    return ip.toString();
}

// More devices than any household has; the oldest unused ones make room.
constexpr std::size_t maxDevices = 500;
// An entry made by pair() takes under 300 bytes, so a full list of 500 is about 150,000 bytes and
// stays well below this limit. Raise both together if entries grow.
constexpr std::size_t maxTabletsFile = 1024 * 1024;
// Addresses remembered by the throttles before old ones are dropped.
constexpr std::size_t maxThrottled = 4096;

}  // namespace

std::string randomToken() {
    // 16 bytes fix the token length at 22 characters. pair() and admitWebSocket() test for that
    // number, so a change here must be made there too.
    unsigned char raw[16];
    // Throws instead of returning a weak or empty token. Callers up to code(), renewCode(),
    // pairingLink() and pair() let the exception pass.
    if (RAND_bytes(raw, sizeof raw) != 1)
        throw std::runtime_error("no random numbers");
    return base64url(raw, sizeof raw);
}

// The order of the tests matters, because User-Agent texts name several systems and browsers at
// once. Android ones also say "Linux", iPhone and iPad ones "like Mac OS X", Edge, Opera and
// Samsung ones also "Chrome/", and Chrome ones "Safari/". The more specific word must be tried
// first.
std::string deviceName(std::string_view ua) {
    auto has = [&](std::string_view w) { return ua.find(w) != std::string_view::npos; };
    std::string_view os;
    if (has("iPad"))
        os = "iPad";
    else if (has("iPhone"))
        os = "iPhone";
    else if (has("Android"))
        os = "Android";
    else if (has("CrOS"))
        os = "ChromeOS";
    else if (has("Windows"))
        os = "Windows";
    else if (has("Macintosh") || has("Mac OS X"))
        os = "Mac";
    else if (has("Linux"))
        os = "Linux";
    std::string_view browser;
    if (has("Edg/") || has("EdgA/") || has("EdgiOS/"))
        browser = "Edge";
    else if (has("SamsungBrowser/"))
        browser = "Samsung Internet";
    else if (has("OPR/"))
        browser = "Opera";
    else if (has("Firefox/") || has("FxiOS/"))
        browser = "Firefox";
    else if (has("Chrome/") || has("CriOS/"))
        browser = "Chrome";
    else if (has("Safari/"))
        browser = "Safari";
    if (browser.empty() && os.empty())
        return "unknown device";
    if (browser.empty())
        return std::string(os);
    if (os.empty())
        return std::string(browser);
    return joinText({browser, " on ", os});
}

namespace {

// Calls `fn` with each device token in a Cookie header's value until it returns true.
template <class Fn>
bool eachDeviceToken(std::string_view cookies, Fn fn) {
    // Each round cuts one "name=value" pair off the front. Without a further ';' the rest becomes
    // empty and the loop ends; a piece without '=' is skipped. Values are views into `cookies`, so
    // they last only as long as that text.
    while (!cookies.empty()) {
        std::size_t semi = cookies.find(';');
        std::string_view pair = trimSpace(cookies.substr(0, semi));
        cookies = semi == std::string_view::npos ? std::string_view{} : cookies.substr(semi + 1);
        // Splits at the first '=', so any later one stays in the value.
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view name = trimSpace(pair.substr(0, eq));
        std::string_view value = trimSpace(pair.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if ((name == deviceCookie || name == secureDeviceCookie) && !value.empty() && fn(value))
            return true;
    }
    return false;
}

}  // namespace

// The lambda returns false each time to keep the walk going, so that all candidates are gathered.
// The views point into `cookies`, which must outlive the result.
std::vector<std::string_view> deviceTokens(std::string_view cookies) {
    std::vector<std::string_view> out;
    eachDeviceToken(cookies, [&](std::string_view t) {
        out.push_back(t);
        return false;
    });
    return out;
}

std::shared_ptr<Pairing> Pairing::open(PairingOptions options) {
    return std::make_shared<Pairing>(std::move(options));
}

Pairing::Pairing(PairingOptions options) : opt_(std::move(options)) {
    if (!opt_.now)
        opt_.now = [] { return std::chrono::steady_clock::now(); };
    auto table = std::make_shared<Table>();
    if (!opt_.folder.empty()) {
        std::string path = joinPath(opt_.folder, tabletsFileName);
        Result<std::string> text = readSmallFile(path, maxTabletsFile);
        std::error_code ec;
        // A missing file is the normal first start and stays silent; only one that exists but
        // could not be read is logged.
        if (!text && std::filesystem::exists(path, ec))
            logf("tablets file: {}; no tablet is paired", text.error().message);
        if (text) {
            boost::system::error_code ec;
            boost::json::value doc = boost::json::parse(*text, ec);
            const boost::json::object* root = ec ? nullptr : doc.if_object();
            const boost::json::value* list = root ? root->if_contains("tablets") : nullptr;
            if (!list || !list->is_array()) {
                logLine("tablets file: not a list of tablets; no tablet is paired");
            } else {
                for (const boost::json::value& v : list->get_array()) {
                    const boost::json::object* o = v.if_object();
                    if (!o)
                        continue;
                    auto text = [&](const char* k) -> std::string {
                        const boost::json::value* m = o->if_contains(k);
                        return m && m->is_string() ? std::string(m->get_string()) : std::string();
                    };
                    auto number = [&](const char* k) -> std::int64_t {
                        const boost::json::value* m = o->if_contains(k);
                        return m && m->is_int64() ? m->get_int64() : 0;
                    };
                    // One bad entry costs only itself: without a readable digest or an id it is
                    // skipped and the rest still load. It is gone from the file after the next
                    // save, which writes devices_ alone.
                    std::optional<Digest> d = unhex(text("hash"));
                    std::string id = text("id");
                    if (!d || id.empty())
                        continue;
                    auto dev = std::make_shared<Device>();
                    dev->id = std::move(id);
                    dev->digest = *d;
                    dev->name = text("name").substr(0, 64);
                    dev->pairedAt = number("pairedAt");
                    dev->lastCommand = number("lastCommand");
                    // Text that does not parse as an address is dropped, so the list shows either
                    // a real address or none.
                    if (IPAddr::parse(text("address")))
                        dev->savedAddress = text("address");
                    devices_.push_back(dev);
                    (*table)[slotOf(dev->digest)] = dev;
                }
            }
        }
    }
    table_.store(std::move(table));
    // The first code is drawn when a link first asks for it: the random source's start-up then
    // waits until the window is on the screen.
}

Pairing::~Pairing() = default;

// Seconds since 1970, for times that are saved and must still mean something after a restart. Code
// life and throttles use opt_.now instead, a steady clock that does not jump when the system time
// is set.
std::int64_t Pairing::wallNow() const {
    if (opt_.wallSeconds)
        return opt_.wallSeconds();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Call with mu_ held. The token is drawn first: if that throws, code_, codeMade_ and codeUsed_
// keep their old values, so a spent code stays spent.
void Pairing::newCodeLocked() {
    code_ = randomToken();
    codeMade_ = opt_.now();
    codeUsed_ = false;
}

std::string Pairing::code() {
    std::lock_guard lock(mu_);
    // A code is dead at exactly codeLife, not after it: with 10 minutes, 9:59.999 still passes and
    // 10:00.000 does not. pair() tests the same bound the other way round with `<`.
    if (code_.empty() || codeUsed_ || opt_.now() - codeMade_ >= opt_.codeLife)
        newCodeLocked();
    return code_;
}

bool Pairing::codeExpired() {
    std::lock_guard lock(mu_);
    // No code drawn yet: none has run out.
    return !code_.empty() && opt_.now() - codeMade_ >= opt_.codeLife;
}

std::string Pairing::renewCode() {
    std::lock_guard lock(mu_);
    newCodeLocked();
    return code_;
}

// The code is joined with "&", so `link` must already carry a query: "?a=1" becomes "?a=1&pair="
// and the code.
std::string Pairing::pairingLink(std::string_view link) {
    if (!opt_.enabled)
        return std::string(link);
    return joinText({link, "&", pairQueryName, "=", code()});
}

// Checks the throttle and the code, then records the device, all under one hold of mu_, so two
// tablets that send the same code at once cannot both be paired. The file is also written under
// that lock; command lookups do not wait for it, since they do not take mu_. Hooks run after it is
// released.
PairOutcome Pairing::pair(std::string_view code, std::string_view userAgent, std::string_view peer,
                          bool tls, std::string_view cookies) {
    PairOutcome out;
    std::string token;
    {
        std::lock_guard lock(mu_);
        auto now = opt_.now();
        std::string key(peer);
        Failures& f = failures_[key];
        // The window starts at the first failure and is not pushed on by later ones. With 5
        // failures a minute, the fifth wrong code logs the pause, and further attempts return
        // unchecked and unlogged until a minute after the first.
        if (f.count > 0 && now - f.since >= opt_.throttleWindow)
            f = {};
        if (f.count >= opt_.maxFailures) {
            // Turned away unchecked: not even a right code counts now.
            return out;
        }
        // Before any link has carried a code there is none to match, not even an empty one.
        bool good = !code_.empty() && !codeUsed_ && now - codeMade_ < opt_.codeLife &&
                    sameText(code, code_);
        if (!good) {
            if (f.count++ == 0)
                f.since = now;
            if (f.count == opt_.maxFailures)
                logf("{} pairing attempts paused: too many wrong codes", escapeText(peer));
            else
                logf("{} pairing refused: wrong, used or expired code", escapeText(peer));
            // Drops only entries whose window has passed. Those still counting stay even above the
            // limit, so filling the map does not wipe a running count.
            if (failures_.size() > maxThrottled)
                std::erase_if(failures_, [&](const auto& e) {
                    return now - e.second.since >= opt_.throttleWindow;
                });
            return out;
        }
        failures_.erase(key);
        // Spent: the next tablet needs the next code.
        codeUsed_ = true;
        // codeUsed_ is set before this call because drawing a code can throw; the old one then
        // stays spent and code() draws another later. On success the flag is cleared again for the
        // new code.
        newCodeLocked();

        token = randomToken();
        auto dev = std::make_shared<Device>();
        unsigned char idRaw[6];
        if (RAND_bytes(idRaw, sizeof idRaw) != 1)
            return out;
        dev->id = hex(idRaw, sizeof idRaw);
        dev->digest = digestOf(token);
        if (dev->digest == Digest{})
            return out;
        dev->name = deviceName(userAgent);
        dev->pairedAt = wallNow();
        if (auto ip = IPAddr::parse(peer))
            dev->noteAddress(*ip);
        // The same browser scanning again replaces its old entry.
        eachDeviceToken(cookies, [&](std::string_view old) {
            // find() reads table_, which still holds the old list here, and takes no lock, so it
            // can be called with mu_ held. The same cookie sent twice finds its device twice, and
            // the second erase changes nothing.
            std::shared_ptr<Device> known = old.size() == 22 ? find(old) : nullptr;
            if (known)
                std::erase(devices_, known);
            return false;
        });
        if (devices_.size() >= maxDevices) {
            // Ranks devices by the later of last command and pairing, so a freshly paired one
            // without commands is not the first to go. One paired at 500 and last used at 2000
            // outlives one paired at 1000 and never used.
            auto oldest = std::min_element(devices_.begin(), devices_.end(), [](auto& a, auto& b) {
                return std::max(a->lastCommand.load(), a->pairedAt) <
                       std::max(b->lastCommand.load(), b->pairedAt);
            });
            devices_.erase(oldest);
        }
        devices_.push_back(dev);
        // A complete new table is built and then swapped in. Handshakes running meanwhile see
        // either the old or the new one, and the shared pointers keep a removed device alive until
        // they finish.
        auto table = std::make_shared<Table>();
        for (auto& d : devices_)
            (*table)[slotOf(d->digest)] = d;
        table_.store(std::move(table));
        // A failed save does not undo the pairing: the device works from memory, and a later save
        // tries again with the whole list.
        if (auto st = saveLocked(); !st)
            logf("could not remember tablets: {}", st.error().message);
        logf("{} paired as {}", escapeText(peer), dev->name);
    }
    out.paired = true;
    // Browsers keep a cookie for at most 400 days.
    out.setCookie =
        fmt::format("{}={}; Path=/; Max-Age=34560000; HttpOnly; SameSite=Strict{}",
                    tls ? secureDeviceCookie : deviceCookie, token, tls ? "; Secure" : "");
    {
        std::function<void()> used, changed;
        {
            std::lock_guard lock(hooksMu_);
            used = onCodeUsed_;
            changed = onListChanged_;
        }
        if (used)
            used();
        if (changed)
            changed();
    }
    return out;
}

// Hashes the token, looks up the first 8 bytes and then compares the whole digest in constant
// time. Returns null when hashing fails or nothing matches. Takes no lock, so it may be called
// with or without mu_ held.
std::shared_ptr<Pairing::Device> Pairing::find(std::string_view token) const {
    Digest d = digestOf(token);
    if (d == Digest{})
        return nullptr;
    std::shared_ptr<const Table> table = table_.load(std::memory_order_acquire);
    auto it = table->find(slotOf(d));
    if (it == table->end())
        return nullptr;
    if (CRYPTO_memcmp(it->second->digest.data(), d.data(), d.size()) != 0)
        return nullptr;
    return it->second;
}

bool Pairing::admitWebSocket(std::string_view cookies, const IPAddr& peer) {
    if (!opt_.enabled)
        return true;
    // Stops at the first token that belongs to a known device, so a stale cookie sent beside a
    // good one does no harm. Only atomics are written here.
    return eachDeviceToken(cookies, [&](std::string_view token) {
        // A token is 22 characters; anything else cannot be one of ours.
        if (token.size() != 22)
            return false;
        std::shared_ptr<Device> dev = find(token);
        if (!dev)
            return false;
        dev->lastCommand.store(wallNow(), std::memory_order_relaxed);
        dev->noteAddress(peer);
        return true;
    });
}

bool Pairing::admitLine(const IPAddr& peer) {
    return opt_.allowUnpairedLines || isLoopback(peer);
}

void Pairing::refused(std::string_view peerText, const IPAddr& peer, bool webSocket) {
    std::string key = ipKey(peer);
    {
        std::lock_guard lock(mu_);
        auto now = opt_.now();
        // The first refusal from an address is reported at once. Later ones return early without
        // moving the stamp, so a device that retries every second is still reported once per
        // refusalQuiet instead of falling silent for good. One stamp covers both kinds of client.
        auto [it, fresh] = refusedAt_.try_emplace(key, now);
        if (!fresh) {
            if (now - it->second < opt_.refusalQuiet)
                return;
            it->second = now;
        }
        if (refusedAt_.size() > maxThrottled)
            std::erase_if(refusedAt_,
                          [&](const auto& e) { return now - e.second >= opt_.refusalQuiet; });
    }
    if (webSocket)
        logf("{} refused: tablet not paired", peerText);
    else
        logf("{} refused: line commands from other devices are off", peerText);
    if (!webSocket)
        return;
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(hooksMu_);
        hook = onRefused_;
    }
    if (hook)
        hook(key);
}

std::vector<PairedTablet> Pairing::tablets() const {
    std::lock_guard lock(mu_);
    std::vector<PairedTablet> out;
    for (const auto& d : devices_)
        out.push_back({d->id, d->name, d->address(), d->pairedAt, d->lastCommand.load()});
    return out;
}

// The device is dropped from memory even when the save fails; the returned status then tells that
// the file still lists it, so it would be back after a restart. An unknown id changes nothing and
// calls no hook.
Status Pairing::forget(std::string_view id) {
    Status saved;
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const auto& d) { return d->id == id; });
        if (it == devices_.end())
            return fail("no such tablet");
        devices_.erase(it);
        auto table = std::make_shared<Table>();
        for (auto& d : devices_)
            (*table)[slotOf(d->digest)] = d;
        table_.store(std::move(table));
        saved = saveLocked();
    }
    // Called after mu_ is released: a hook that asks for tablets() would otherwise lock the same
    // mutex twice.
    notifyListChanged();
    return saved;
}

Status Pairing::forgetAll() {
    Status saved;
    {
        std::lock_guard lock(mu_);
        devices_.clear();
        table_.store(std::make_shared<Table>());
        saved = saveLocked();
    }
    notifyListChanged();
    return saved;
}

Status Pairing::flush() {
    std::lock_guard lock(mu_);
    return saveLocked();
}

// Call with mu_ held. Writes the whole list each time, with digests in hex and the last address
// and command time as they stand now. Without a folder there is nothing to write and that counts
// as success.
Status Pairing::saveLocked() {
    if (opt_.folder.empty())
        return {};
    boost::json::array list;
    for (const auto& d : devices_) {
        boost::json::object o;
        o["id"] = d->id;
        o["hash"] = hex(d->digest.data(), d->digest.size());
        o["name"] = d->name;
        o["pairedAt"] = d->pairedAt;
        o["lastCommand"] = d->lastCommand.load();
        std::string addr = d->address();
        if (!addr.empty())
            o["address"] = addr;
        list.push_back(std::move(o));
    }
    boost::json::object root;
    root["tablets"] = std::move(list);
    std::string text = boost::json::serialize(root);
    text += '\n';
    if (auto st = makeFolders(opt_.folder); !st)
        return st;
    return replaceFile(opt_.folder, tabletsFileName, text);
}

// Copies the hook under hooksMu_ and calls the copy after unlocking, so a hook may replace itself
// through setOnListChanged(). A copy already taken can still run once after the hook was replaced.
void Pairing::notifyListChanged() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hooksMu_);
        hook = onListChanged_;
    }
    if (hook)
        hook();
}

void Pairing::setOnCodeUsed(std::function<void()> fn) {
    std::lock_guard lock(hooksMu_);
    onCodeUsed_ = std::move(fn);
}

void Pairing::setOnListChanged(std::function<void()> fn) {
    std::lock_guard lock(hooksMu_);
    onListChanged_ = std::move(fn);
}

void Pairing::setOnRefused(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(hooksMu_);
    onRefused_ = std::move(fn);
}

}  // namespace zolt
