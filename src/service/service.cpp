/*
 * Takes an API request from its path to its reply. A Call carries the request through the stages:
 * parse finds the route and checks the body, lookup and verified settle who is signing in, and
 * runRoute calls the route; the Stage returned by the first three names the step to take next.
 * handle runs them in a row on the caller's thread, while start spreads them over two thread
 * pools, one for database and route work and one for Argon2. Around this sit the account lookups
 * and the in-memory caches, which share the mutex cacheMu_.
 */
#include "service/service.h"

#include <fcntl.h>
#include <soci/soci.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <exception>
#include <thread>

#include "core/format.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/strings.h"
#include "service/catalog.h"
#include "service/workers.h"
#include "web/http_text.h"

namespace zolt::service {

namespace json = boost::json;

// Two pools keep slow Argon2 runs from occupying the threads that do database work. C++ destroys
// members in reverse order, so hash must stay declared after work.
struct Service::Pools {
    Pools(int workers, int hashers) : work(workers), hash(hashers) {}
    // Hashing threads go first on destruction: their jobs post to the workers.
    Workers work;
    Workers hash;
};

namespace {

constexpr std::string_view apiPrefix = "/qzapis";

bool matches(const Route& r, const std::vector<std::string>& segs) {
    if (r.pattern.size() != segs.size())
        return false;
    for (std::size_t i = 0; i < segs.size(); ++i)
        if (r.pattern[i] != "*" && r.pattern[i] != segs[i])
            return false;
    return true;
}

// hardware_concurrency may return 0 when the number is not known; two cores are assumed then.
int cores() {
    unsigned n = std::thread::hardware_concurrency();
    return static_cast<int>(n == 0 ? 2 : n);
}

}  // namespace

// The headers keep clients and proxies from storing an answer that may be out of date or private,
// and browsers from guessing another content type.
WebReply jsonReply(int status, const json::value& v) {
    WebReply r;
    r.status = status;
    r.setHeader("Content-Type", "application/json");
    r.setHeader("Cache-Control", "no-store");
    r.setHeader("X-Content-Type-Options", "nosniff");
    r.appendText(json::serialize(v));
    return r;
}

WebReply detailReply(int status, std::string_view text) {
    return jsonReply(status, json::object{{"detail", text}});
}

// The database's own message goes to the log alone; the client gets a general text that reveals
// nothing of the store.
WebReply storeFailure(const Error& err) {
    logf("database failure: {}", err.message);
    return detailReply(503, "the service's database is unavailable; try again later");
}

// An empty result means success. A missing member and a null one are treated alike, and when the
// member is optional out keeps its value, so a caller can set a default beforehand.
std::optional<WebReply> textMember(const Call& c, std::string_view key, std::string& out,
                                   bool required) {
    const json::value* v = c.body.if_contains(key);
    if (!v || v->is_null()) {
        if (required)
            return detailReply(400, fmt::format("\"{}\" is missing", key));
        return std::nullopt;
    }
    if (!v->is_string())
        return detailReply(400, fmt::format("\"{}\" must be a string", key));
    std::string_view text = v->get_string();
    if (text.find('\0') != std::string_view::npos)
        return detailReply(400, fmt::format("\"{}\" must not contain NUL characters", key));
    out = std::string(text);
    return std::nullopt;
}

// Boost.JSON keeps an integer as int64 if it fits and as uint64 if it is larger, so
// 9223372036854775808 is "out of range". 1.0 is parsed as a double and refused as no integer.
std::optional<WebReply> intMember(const Call& c, std::string_view key, std::int64_t& out) {
    const json::value* v = c.body.if_contains(key);
    if (!v || v->is_null())
        return detailReply(400, fmt::format("\"{}\" is missing", key));
    if (v->is_int64()) {
        out = v->get_int64();
        return std::nullopt;
    }
    if (v->is_uint64())
        return detailReply(400, fmt::format("\"{}\" is out of range", key));
    return detailReply(400, fmt::format("\"{}\" must be an integer", key));
}

// Accounts are looked up by this form, so Anna and anna name the same account. Letters outside
// ASCII keep their case.
std::string nameKey(std::string_view name) {
    return toLowerAscii(name);
}

namespace {

// A prepared lookup that can be run again: set key, execute, read a. The statement is bound to the
// addresses of these members, so an object must not be copied or moved once built, and the bound
// members have to be declared before st.
struct FindAccount {
    Account a;
    std::string key;
    soci::indicator ind = soci::i_ok;
    soci::statement st;
    explicit FindAccount(soci::session& s)
        : st((s.prepare << "SELECT id, name, pwhash, first_name, last_name, email, mobile, "
                           "org_code, org_name FROM accounts WHERE name_key = :k",
              soci::into(a.id, ind), soci::into(a.name), soci::into(a.pwhash),
              soci::into(a.firstName), soci::into(a.lastName), soci::into(a.email),
              soci::into(a.mobile), soci::into(a.orgCode), soci::into(a.orgName), soci::use(key))) {
    }
};

}  // namespace

// local gives Store::prepared room for a statement and must outlive q, which may refer to it. The
// account is returned as a copy, because the next run of the same statement writes over q.a.
std::optional<Account> findAccount(soci::session& s, std::string_view name) {
    std::optional<FindAccount> local;
    FindAccount& q = Store::prepared(s, local);
    q.key = nameKey(name);
    if (!Store::execute(s, q.st))
        return std::nullopt;
    return q.a;
}

// A name match wins over an email match. Text without an "@" is not tried as an email, and the
// trimming applies to the email attempt alone.
std::optional<Account> findAccountByNameOrEmail(soci::session& s, std::string_view text) {
    if (auto a = findAccount(s, text))
        return a;
    std::string email(trimSpace(text));
    if (email.find('@') == std::string::npos)
        return std::nullopt;
    // Emails are not unique: an address that several accounts share names none of them.
    std::string key = toLowerAscii(email);
    std::string name;
    soci::indicator nameInd = soci::i_null;
    long long count = 0;
    // With a count of 1, MIN(name) is that one account's name, which saves a second query to find
    // it. Without rows MIN is NULL, and SOCI throws on a NULL that has no indicator.
    s << "SELECT COUNT(*), MIN(name) FROM accounts WHERE LOWER(email) = :e", soci::into(count),
        soci::into(name, nameInd), soci::use(key);
    if (count != 1 || nameInd != soci::i_ok)
        return std::nullopt;
    return findAccount(s, name);
}

// Totals are good for one catalog version. Asking with another version is a miss, so a change that
// calls touchCatalog needs no call to empty this cache.
std::optional<std::int64_t> Service::cachedTotal(std::int64_t version, const std::string& key) {
    std::lock_guard lock(cacheMu_);
    if (version != totalsVersion_)
        return std::nullopt;
    auto it = totals_.find(key);
    if (it == totals_.end())
        return std::nullopt;
    return it->second;
}

void Service::cacheTotal(std::int64_t version, const std::string& key, std::int64_t total) {
    std::lock_guard lock(cacheMu_);
    // The map holds totals of a single version and is emptied as a whole when the version differs
    // or 10000 keys are reached. A late writer with an older version merely causes misses, since
    // readers compare versions too.
    if (version != totalsVersion_ || totals_.size() >= 10000) {
        totals_.clear();
        totalsVersion_ = version;
    }
    totals_[key] = total;
}

// To be called in the transaction that changes the panels, as runVote does, so that the new
// version and the new rows become visible together.
void touchCatalog(soci::session& s) {
    s << "UPDATE catalog SET version = version + 1 WHERE id = 1";
}

// Seconds since the Unix epoch, from a clock that may be set back or forward. The cache lifetimes
// in this class use the steady clock instead.
std::int64_t Service::wallClock() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Service::Service(ServiceConfig config, std::shared_ptr<Store> store)
    : config_(std::move(config)),
      store_(std::move(store)),
      passwords_(config_.hashCost),
      registrations_(config_.registrationsPerHour, 60 * 60),
      resetRequests_(config_.resetsPerHour, 60 * 60),
      mailer_(config_.smtpUrl, config_.mailFrom),
      uploadFiles_(std::make_unique<UploadFiles>()) {
    // match takes the first route that fits, so where patterns overlap, the order of these tables
    // and of the entries in them decides.
    for (auto* table : {&accountRoutes, &panelRoutes, &catalogRoutes, &uploadRoutes, &voteRoutes})
        for (Route& r : (*table)())
            routes_.push_back(std::move(r));
    // Brought once into the form that moderator() gives the name it is asked about.
    for (std::string& m : config_.moderators)
        m = toLowerAscii(trimSpace(m));
    // Several instances share a PostgreSQL database, and with it one budget of sign-in
    // failures, registrations and reset requests. One instance owns an SQLite file.
    if (store_->backend() == Backend::postgresql || config_.sharedLimits) {
        throttle_.share(store_);
        registrations_.share(store_, "registrations");
        resetRequests_.share(store_, "resets");
    }
    // Without a setting, twice the cores within 4 to 32: one core gives 4 workers, eight give 16
    // and twenty-four give 32.
    int workers = config_.workers > 0 ? config_.workers : std::clamp(cores() * 2, 4, 32);
    // Each Argon2 run holds 64 MiB; eight at a time bound that to half a gigabyte.
    pools_ = std::make_unique<Pools>(workers, std::clamp(cores(), 2, 8));
    sweepUploadSpool(*this);
    pruneZipCache(*this);
}

Service::~Service() {
    // Requests still queued are answered "try again later" at once (a stopping service must
    // not first run every queued Argon2 job); those running finish. Jobs of one request hop
    // between the two pools, so wait until none is in flight before either pool goes.
    pools_->hash.close();
    pools_->work.close();
    std::unique_lock lock(flightMu_);
    // The count falls when a request's Finisher answers, including the 503 it gives when its jobs
    // are dropped unrun, so closing the pools is what lets this wait end.
    flightCv_.wait(lock, [&] { return inFlight_ == 0; });
    lock.unlock();
    pools_.reset();
    closeUploadFiles(*this);
}

// A blank entry in the configured list is skipped; otherwise an empty name would match it and
// count as a moderator.
bool Service::moderator(std::string_view name) const {
    std::string key = toLowerAscii(trimSpace(name));
    for (const std::string& m : config_.moderators)
        if (!m.empty() && m == key)
            return true;
    return false;
}

// Answers from the last known result and does not wait for the database. After the database fails,
// the request that starts the next check may still be told "ok"; those after the check has
// finished get the 503.
WebReply Service::health() {
    const auto now = std::chrono::steady_clock::now();
    bool ok = true, check = false;
    {
        std::lock_guard lock(healthMu_);
        ok = healthy_;
        // The flag is set under the lock, so of several requests at once one starts the check. The
        // second is counted from the end of the previous check, which keeps a slow database from
        // being asked without pause.
        if (!healthPending_ && now - healthChecked_ >= std::chrono::seconds(1))
            healthPending_ = check = true;
    }
    if (check && pools_) {
        pools_->work.submit([this] {
            auto st = store_->transact([](soci::session& s) { s << "SELECT 1"; }, false);
            if (!st)
                logf("database failure: {}", st.error().message);
            std::lock_guard lock(healthMu_);
            healthy_ = st.has_value();
            healthPending_ = false;
            healthChecked_ = std::chrono::steady_clock::now();
        });
        // A job dropped by a stopping service leaves the next request to ask again.
    }
    if (!ok)
        return detailReply(503, "the service's database is unavailable; try again later");
    return jsonReply(200, json::object{{"status", "ok"}});
}

// The caller shares ownership of the body, so a reply being sent stays valid when cacheList puts a
// newer list in its place. One version is held at a time.
std::shared_ptr<const std::string> Service::cachedList(std::int64_t version) {
    std::lock_guard lock(cacheMu_);
    return version == listVersion_ ? list_ : nullptr;
}

void Service::cacheList(std::int64_t version, std::shared_ptr<const std::string> body) {
    std::lock_guard lock(cacheMu_);
    listVersion_ = version;
    list_ = std::move(body);
}

std::shared_ptr<const std::string> Service::cachedThumb(const std::string& key) {
    std::lock_guard lock(cacheMu_);
    auto it = thumbs_.find(key);
    return it == thumbs_.end() ? nullptr : it->second;
}

void Service::cacheThumb(const std::string& key, std::shared_ptr<const std::string> bytes) {
    std::lock_guard lock(cacheMu_);
    constexpr std::size_t budget = 64 * 1024 * 1024;
    // Over budget the whole cache is emptied, with no choice of what to keep: 60 MiB held and 5
    // MiB arriving make 65, so the newcomer starts afresh. Thumbs already handed out live on
    // through their shared pointers.
    if (thumbBytes_ + bytes->size() > budget) {
        thumbs_.clear();
        thumbBytes_ = 0;
    }
    // The size has to be added before the next line moves bytes away.
    thumbBytes_ += bytes->size();
    thumbs_[key] = std::move(bytes);
}

// The entry's parts are copied out under the lock and the reply is built without it, so a slow
// step here does not hold up the other caches. An expired entry is erased when it is asked for.
std::optional<WebReply> Service::freshReply(const std::string& key) {
    std::shared_ptr<const std::string> body;
    std::shared_ptr<FileHandle> file;
    std::uint64_t size = 0;
    std::string type;
    {
        std::lock_guard lock(cacheMu_);
        auto it = fresh_.find(key);
        if (it == fresh_.end())
            return std::nullopt;
        if (it->second.until <= std::chrono::steady_clock::now()) {
            fresh_.erase(it);
            return std::nullopt;
        }
        body = it->second.body;
        file = it->second.file;
        size = it->second.size;
        type = it->second.contentType;
    }
    WebReply r;
    r.setHeader("Content-Type", std::move(type));
    r.setHeader("X-Content-Type-Options", "nosniff");
    if (file) {
        // The reply gets a descriptor of its own, so the cached one can be dropped while the file
        // is still being sent. If none can be had, the caller goes on as if nothing were cached
        // and runs the route.
        int fd = ::fcntl(file->get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return std::nullopt;
        r.file = FileHandle(fd);
        r.pieces.push_back({true, 0, size});
    } else {
        r.appendText(*body);
    }
    return r;
}

// An entry made here has a file and no body, one made by keepFresh the reverse; freshReply tells
// them apart by the file. Beyond 10000 entries both start over with an empty map.
void Service::keepFreshFile(const std::string& key, std::shared_ptr<FileHandle> file,
                            std::uint64_t size, std::string contentType,
                            std::chrono::milliseconds life) {
    std::lock_guard lock(cacheMu_);
    if (fresh_.size() >= 10000)
        fresh_.clear();
    Fresh f;
    f.file = std::move(file);
    f.size = size;
    f.contentType = std::move(contentType);
    f.until = std::chrono::steady_clock::now() + life;
    fresh_[key] = std::move(f);
}

void Service::keepFresh(const std::string& key, std::shared_ptr<const std::string> body,
                        std::string contentType, std::chrono::milliseconds life) {
    std::lock_guard lock(cacheMu_);
    if (fresh_.size() >= 10000)
        fresh_.clear();
    Fresh f;
    f.body = std::move(body);
    f.contentType = std::move(contentType);
    f.until = std::chrono::steady_clock::now() + life;
    fresh_[key] = std::move(f);
}

// Clears everything, since the keys do not tell which entries a change affects. Call it after the
// change is committed, as runVote does.
void Service::dropFresh() {
    std::lock_guard lock(cacheMu_);
    fresh_.clear();
}

void Service::checkpointSoon() {
    // The job holds its own reference to the store and does not touch the Service, because it is
    // not counted in inFlight_ and the destructor does not wait for it.
    if (store_->checkpointDue())
        pools_->work.submit([store = store_] { store->checkpoint(); });
}

// Returns the route, or null with refusal filled. The path's segments are left in c for the
// route's own use.
const Route* Service::match(Call& c, std::optional<WebReply>& refusal) const {
    std::string_view target = c.req.target;
    target = target.substr(0, target.find('?'));
    // The prefix must end at a slash or at the end of the path: /qzapis and /qzapis/panels pass,
    // /qzapisx does not.
    if (!target.starts_with(apiPrefix) ||
        (target.size() > apiPrefix.size() && target[apiPrefix.size()] != '/')) {
        refusal = detailReply(404, "not found");
        return nullptr;
    }
    std::string_view rest = target.substr(apiPrefix.size());
    c.segments.clear();
    // Here rest is empty or begins with "/". The path is split before it is decoded, so an escaped
    // slash stays inside its segment: /panels/a%2Fb gives "panels" and "a/b". A trailing slash
    // adds an empty last segment.
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the "/"
        std::size_t slash = rest.find('/');
        auto seg = percentDecode(rest.substr(0, slash));
        if (!seg) {
            refusal = detailReply(400, "the path is not properly escaped");
            return nullptr;
        }
        c.segments.push_back(std::move(*seg));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    bool pathKnown = false;
    // A HEAD request is matched and run as a GET.
    std::string method = c.req.method == "HEAD" ? "GET" : c.req.method;
    for (const Route& r : routes_) {
        if (!matches(r, c.segments))
            continue;
        pathKnown = true;
        if (r.method == method)
            return &r;
    }
    refusal = pathKnown ? detailReply(405, "method not allowed") : detailReply(404, "not found");
    // HTTP requires a 405 to name the methods that do work, so the routes are gone through once
    // more to collect them, for example "GET, POST".
    if (pathKnown) {
        std::string allow;
        for (const Route& r : routes_)
            if (matches(r, c.segments))
                allow += (allow.empty() ? "" : ", ") + std::string(r.method);
        refusal->setHeader("Allow", allow);
    }
    return nullptr;
}

// Does the checks that need neither database nor hashing, so a bad request is refused cheaply. On
// a reply the route may be null; otherwise it points into routes_, which must not change after
// construction.
Service::Stage Service::parse(Call& c, const Route*& route) {
    std::optional<WebReply> refusal;
    route = match(c, refusal);
    if (!route)
        return {Next::reply, std::move(*refusal)};
    if (route->json) {
        // Checked before parsing, so that an oversized body costs no parsing time or memory.
        if (c.req.body.size() > bodyLimitFor(c.req.method, c.req.target))
            return {Next::reply, detailReply(413, "request body is too large")};
        json::error_code ec;
        json::value v = json::parse(c.req.body, ec);
        if (ec)
            return {Next::reply, detailReply(400, "request body is not valid JSON")};
        if (!v.is_object())
            return {Next::reply, detailReply(400, "request body must be a JSON object")};
        c.body = std::move(v.as_object());
    }
    if (route->auth) {
        if (auto r = textMember(c, "username", c.username, true))
            return {Next::reply, std::move(*r)};
        if (auto r = textMember(c, "password", c.password, true))
            return {Next::reply, std::move(*r)};
        // Answered like a wrong password, but before a lookup or an Argon2 run is spent on it.
        if (c.password.size() > maxPasswordBytes)
            return {Next::reply, detailReply(401, "wrong user name or password")};
    }
    // Runs before sign-in, so c.account is still empty here. A route that hashes without signing
    // in has to set c.password in this step, since the block above did not read it.
    if (route->prepare)
        if (auto r = route->prepare(*this, c))
            return {Next::reply, std::move(*r)};
    if (route->auth)
        return {Next::verify, {}};  // lookup decides whether Argon2 must run
    if (route->hashPassword)
        return {Next::hash, {}};
    return {Next::run, {}};
}

namespace {

WebReply throttled(std::int64_t wait) {
    return detailReply(429, fmt::format("too many failed sign-ins; try again in {} seconds", wait));
}

}  // namespace

// Holds back throttled attempts, finds the account and skips Argon2 for a password verified
// recently. With reserve false it leaves the throttle's count alone, so tryQuick can give up and
// the workers can do the same lookup again.
Service::Stage Service::lookup(Call& c, const Route& route, bool reserve) {
    std::int64_t t = now();
    auto held = [](std::int64_t wait) { return Stage{Next::reply, throttled(wait)}; };
    if (std::int64_t wait = throttle_.wait(c.username, c.req.peer, t); wait > 0)
        return held(wait);
    std::optional<Account> found;
    auto s = store_->query([&](soci::session& db) { found = findAccount(db, c.username); });
    if (!s)
        return {Next::reply, storeFailure(s.error())};
    // An unknown name is not refused here. It goes on to the verify stage without a candidate and
    // ends in the same 401 as a wrong password.
    c.candidate = std::move(found);
    if (c.candidate && passwords_.cached(c.candidate->id, c.candidate->pwhash, c.password, t))
        return verified(c, route, true, true);
    if (!reserve)
        return {Next::verify, {}};
    // Counted before Argon2 runs: parallel guesses all pass a check made before any of them
    // has failed.
    if (std::int64_t wait = throttle_.reserve(c.username, c.req.peer, t); wait > 0)
        return held(wait);
    c.reserved = true;
    return {Next::verify, {}};
}

Service::Stage Service::verified(Call& c, const Route& route, bool ok, bool cached) {
    std::int64_t t = now();
    if (!ok || !c.candidate) {
        // A reserved attempt was counted in lookup, so counting it here would make one wrong
        // password weigh double. On success the reservation is settled by succeededReserved
        // instead.
        if (!c.reserved)
            throttle_.failed(c.username, c.req.peer, t);
        return {Next::reply, detailReply(401, "wrong user name or password")};
    }
    if (c.reserved)
        throttle_.succeededReserved(c.username, c.req.peer);
    else
        throttle_.succeeded(c.username);
    if (!cached)
        passwords_.remember(c.candidate->id, c.candidate->pwhash, c.password, t);
    // Filled once the password has been accepted, so a route that requires sign-in can use
    // c.account without checking it.
    c.account = std::move(c.candidate);
    c.candidate.reset();
    return {route.hashPassword ? Next::hash : Next::run, {}};
}

// Runs the work a route has left for later. start calls it after the reply has gone out, so an
// exception can merely be logged. Clearing the function releases what it captured.
void Service::runAfter(Call& c) {
    if (!c.after)
        return;
    try {
        c.after();
    } catch (const std::exception& e) {
        logf("request failed after its reply: {}", e.what());
    }
    c.after = nullptr;
}

// Turns an exception from a route into a 503, so it does not reach the pool's thread. tryQuick
// needs WouldBlock to pass through here, which holds only while that type does not derive from
// std::exception.
WebReply Service::runRoute(Call& c, const Route& route) {
    try {
        return route.run(*this, c);
    } catch (const std::exception& e) {
        logf("request failed: {}", e.what());
        return detailReply(503, "the service could not complete the request; try again later");
    }
}

// Tries the whole request on the calling thread, without waiting for the database. An empty result
// means "take the ordinary way", so nothing may have been counted or changed by then.
std::optional<WebReply> Service::tryQuick(Call& c, const Route& route) {
    Store::Quick quick(*store_);
    if (!quick.available())
        return std::nullopt;
    try {
        Stage s = lookup(c, route, false);
        if (s.next == Next::reply)
            return std::move(s.reply);
        if (s.next != Next::run)
            return std::nullopt;  // an Argon2 run: the ordinary way, which counts it
        return runRoute(c, route);
    } catch (const WouldBlock&) {
        return std::nullopt;  // nothing took effect; the workers run it again
    }
}

// The stages of start, run one after the other for a caller that can wait. The checkpoint object
// is declared first and therefore destroyed last, after the Call.
WebReply Service::handle(const ApiRequest& req) {
    // The write-ahead log is checkpointed after the call, not inside one of its commits.
    struct Checkpoint {
        Store& store;
        ~Checkpoint() {
            if (store.checkpointDue())
                store.checkpoint();
        }
    } checkpoint{*store_};
    Call c;
    c.req = req;
    const Route* route = nullptr;
    Stage st = parse(c, route);
    if (st.next == Next::verify)
        st = lookup(c, *route);
    if (st.next == Next::verify) {
        // Called for an unknown name too, with an empty hash; verified refuses it whatever the
        // result, because there is no candidate.
        bool ok = passwords_.verify(c.candidate ? c.candidate->pwhash : "", c.password);
        st = verified(c, *route, ok);
    }
    if (st.next == Next::hash) {
        auto h = passwords_.hash(c.password);
        if (!h)
            return detailReply(503, "the service is busy; try again later");
        c.newHash = std::move(*h);
        st.next = Next::run;
    }
    if (st.next == Next::run) {
        // Looked up after sign-in where the route needs one, so a kept reply does not get round
        // the password check.
        if (route->freshKey)
            if (auto r = freshReply(route->freshKey(c)))
                return std::move(*r);
        WebReply r = runRoute(c, *route);
        runAfter(c);
        return r;
    }
    return std::move(st.reply);
}

// The callback may run on another thread, or on this one before the call returns, so the caller
// must hold no lock that done needs.
void Service::handleAsync(ApiRequest req, std::move_only_function<void(WebReply)> done) {
    // A large body (a part of another client than the agent: up to a megabyte of JSON and
    // base64) is parsed on a worker, so that the network thread stays free for the others.
    if (req.body.size() > inlineBodyBytes) {
        // Answered "try again later" when a stopping service drops it unrun.
        struct Later {
            Service* svc;
            ApiRequest req;
            std::move_only_function<void(WebReply)> done;
            ~Later() {
                if (done)
                    done(detailReply(503,
                                     "the service could not complete the request; try again "
                                     "later"));
            }
        };
        auto later = std::make_unique<Later>(this, std::move(req), std::move(done));
        pools_->work.submit([later = std::move(later)]() mutable {
            // Taking done out disarms Later's destructor. A moved-from function is left in an
            // unspecified state, so it is set to null explicitly; otherwise the destructor might
            // call it.
            auto d = std::move(later->done);
            later->done = nullptr;
            later->svc->start(std::move(later->req), std::move(d));
        });
        return;
    }
    start(std::move(req), std::move(done));
}

// Answers on the calling thread whatever needs no waiting: refusals, atOnce routes, fresh replies,
// throttled sign-ins and quick calls. What is left goes to the pools.
void Service::start(ApiRequest req, std::move_only_function<void(WebReply)> done) {
    auto c = std::make_shared<Call>();
    c->req = std::move(req);
    const Route* route = nullptr;
    Stage st = parse(*c, route);
    if (st.next == Next::reply) {
        done(std::move(st.reply));
        return;
    }
    // Runs on the calling thread, which may be the network's, so an atOnce function must not
    // block.
    if (st.next == Next::run && route->atOnce) {
        done(route->atOnce(*this));
        return;
    }
    // Reached by routes without sign-in only; one that needs it has Next::verify at this point.
    if (st.next == Next::run && route->freshKey) {
        if (auto r = freshReply(route->freshKey(*c))) {
            done(std::move(*r));
            return;
        }
    }
    if (st.next == Next::verify) {
        // A held-back attempt is answered here, without a worker: a burst of guesses costs
        // the workers nothing once the throttle holds it.
        if (std::int64_t wait = throttle_.wait(c->username, c->req.peer, now()); wait > 0) {
            done(throttled(wait));
            return;
        }
    }
    if (st.next == Next::verify && route->quick && route->quick(*c)) {
        if (auto r = tryQuick(*c, *route)) {
            done(std::move(*r));
            // The ordinary way leaves this to the Finisher, which does not exist yet here.
            checkpointSoon();
            return;
        }
    }
    {
        // Counted before the first job is submitted, so the destructor cannot see zero while this
        // request is waiting in a queue. The early answers above are finished on this thread and
        // need no count.
        std::lock_guard lock(flightMu_);
        ++inFlight_;
    }
    // Answers exactly once: a job that fails or is dropped before answering still answers.
    struct Finisher {
        Service* svc;
        std::move_only_function<void(WebReply)> done;
        bool answered = false;
        void operator()(WebReply r) {
            if (answered)
                return;
            answered = true;
            // An exception from done is swallowed, since otherwise the count below would not fall
            // and the destructor would wait forever.
            try {
                done(std::move(r));
            } catch (...) {
            }
            svc->checkpointSoon();
            // Comes last because the Service may be destroyed once the count is zero. Notifying
            // under the lock keeps the destructor from going on, and the condition variable from
            // vanishing, before the notification is done.
            std::lock_guard lock(svc->flightMu_);
            if (--svc->inFlight_ == 0)
                svc->flightCv_.notify_all();
        }
        ~Finisher() {
            if (!answered)
                (*this)(detailReply(503,
                                    "the service could not complete the request; try "
                                    "again later"));
        }
    };
    // Shared by the jobs of this request. When the last copy goes without an answer, as with a
    // dropped job, the destructor sends the 503.
    auto finish = std::make_shared<Finisher>(this, std::move(done));
    // A plain pointer is enough: the destructor keeps the pools until the Finisher has answered.
    Pools* pools = pools_.get();
    // The run stage, then the reply, on a worker.
    auto run = [this, c, route, finish] {
        (*finish)(runRoute(*c, *route));
        runAfter(*c);
    };
    auto hash = [this, c, pools, finish, run]() mutable {
        auto h = passwords_.hash(c->password);
        if (!h) {
            (*finish)(detailReply(503, "the service is busy; try again later"));
            return;
        }
        c->newHash = std::move(*h);
        pools->work.submit(std::move(run));
    };
    // Follows a sign-in stage and is itself called on a worker, so the run stage goes ahead
    // directly instead of queueing again; hashing moves to the other pool.
    auto after = [pools, finish, run, hash](Stage s) mutable {
        if (s.next == Next::reply)
            (*finish)(std::move(s.reply));
        else if (s.next == Next::hash)
            pools->hash.submit(std::move(hash));
        else
            run();
    };
    if (st.next == Next::hash) {
        pools->hash.submit(std::move(hash));
        return;
    }
    if (st.next == Next::run) {
        pools->work.submit(std::move(run));
        return;
    }
    // Database steps run on workers and Argon2 on hashers. A signed-in call that also sets a new
    // password takes five jobs: lookup, verify, verified, hash and run, alternating between the
    // pools. A lookup that settles the matter, by a throttle or a remembered password, skips the
    // verify hop.
    pools->work.submit([this, c, route, pools, after]() mutable {
        Stage s = lookup(*c, *route);
        if (s.next != Next::verify) {
            after(std::move(s));
            return;
        }
        pools->hash.submit([this, c, route, pools, after]() mutable {
            bool ok = passwords_.verify(c->candidate ? c->candidate->pwhash : "", c->password);
            pools->work.submit(
                [this, c, route, ok, after]() mutable { after(verified(*c, *route, ok)); });
        });
    });
}

}  // namespace zolt::service
