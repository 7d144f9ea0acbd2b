#pragma once
// The reference online service: accounts, the panel catalog, uploads in parts and review
// votes under "/qzapis". A request goes through three stages: matching and parsing (cheap,
// on the network thread), database work on the service's worker threads, and Argon2 runs on
// its hashing threads, so that neither hashing nor the database ever blocks the network.

#include <algorithm>
#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "service/limits.h"
#include "service/mailer.h"
#include "service/passwords.h"
#include "service/store.h"
#include "service/upload_files.h"
#include "web/files.h"

namespace soci {
class session;
}

namespace zolt::service {

struct ServiceConfig {
    std::string dataDir;                  // holds the download cache
    std::vector<std::string> moderators;  // account names, lower case
    std::string smtpUrl;
    std::string mailFrom = "quenmora-zolt-service@localhost";
    std::uint64_t maxZip = defaultMaxZip;
    int maxOpenUploads = defaultMaxOpenUploads;
    std::uint64_t maxUploadBytes = defaultMaxUploadBytes;
    int maxPanels = defaultMaxPanels;
    int workers = 0;  // 0: by the number of cores
    // Per client address and hour; 0: no limit.
    int registrationsPerHour = registrationsPerAddress;
    int resetsPerHour = resetRequestsPerAddress;
    HashCost hashCost = HashCost::interactive();
    // Reports from this many accounts send a live panel back to review; 0: never.
    int reportsToReview = 5;
    // Keep throttles and limits in the database on SQLite too (always on PostgreSQL).
    bool sharedLimits = false;
    // Unix seconds; tests move it.
    std::function<std::int64_t()> now;
};

// A request as the service keeps it: copies, so that it outlives the network call.
struct ApiRequest {
    std::string method;
    std::string target;
    std::string body;
    std::string peer;  // client address, for throttling and the access log
};

struct Account {
    std::int64_t id = 0;
    std::string name;
    std::string pwhash;
    std::string firstName, lastName, email, mobile, orgCode, orgName;
};

class Service;

// One request on its way through the stages.
struct Call {
    ApiRequest req;
    std::vector<std::string> segments;  // decoded path segments after "/qzapis"
    boost::json::object body;
    std::string bytes;     // binary data a route decoded from the body while parsing
    std::string username;  // the credentials of routes that check them
    std::string password;
    std::optional<Account> account;    // set once the credentials are verified
    std::optional<Account> candidate;  // the named account, while its password is checked
    std::string newHash;               // Argon2 hash of "password", for routes that set one
    bool reserved = false;             // the attempt is counted by the throttle already
    // Work a route leaves for after its reply has gone, on the same worker (so that the time
    // of the reply tells nothing about it).
    std::move_only_function<void()> after;
};

struct Route {
    std::string_view method;
    std::vector<std::string_view> pattern;  // "*" matches one segment
    bool json = true;                       // takes a JSON object body
    bool auth = false;                      // checks "username" and "password"
    bool hashPassword = false;              // hashes "password" before running
    // Checks the body without the database; a reply refuses the request.
    std::function<std::optional<WebReply>(Service&, Call&)> prepare;
    std::function<WebReply(Service&, Call&)> run;
    // For GET routes whose answers may be reused for a moment: the key of the answer, which
    // is then served from memory on the network thread while it is fresh.
    std::function<std::string(const Call&)> freshKey = {};
    // For authenticated routes whose run is a short local database write: whether this
    // request may run on the network thread, which it then does when the credentials are in
    // the cache and the database answers without waiting (SQLite only), saving the two thread
    // hand-offs of the worker pool.
    std::function<bool(const Call&)> quick = {};
    // Answered on the network thread without the workers or the database (the health
    // check), so that it answers however busy they are.
    std::function<WebReply(Service&)> atOnce = {};
};

std::vector<Route> accountRoutes();
std::vector<Route> panelRoutes();
std::vector<Route> uploadRoutes();
std::vector<Route> voteRoutes();

// {"detail": text} with a refusal status.
WebReply detailReply(int status, std::string_view text);
WebReply jsonReply(int status, const boost::json::value& v);
// The reply when the database failed: 503.
WebReply storeFailure(const Error& err);

// Member readers: a refusal, or nothing when the member was read.
std::optional<WebReply> textMember(const Call& c, std::string_view key, std::string& out,
                                   bool required);
std::optional<WebReply> intMember(const Call& c, std::string_view key, std::int64_t& out);

class Service {
  public:
    Service(ServiceConfig config, std::shared_ptr<Store> store);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Every stage on the calling thread (tests, the fuzz target, the operator command).
    WebReply handle(const ApiRequest& req);
    // The stages on the service's threads; `done` is called once, on a service thread (or
    // on the caller's, for a request refused while parsing).
    void handleAsync(ApiRequest req, std::move_only_function<void(WebReply)> done);

    const ServiceConfig& config() const { return config_; }
    Store& store() { return *store_; }
    Passwords& passwords() { return passwords_; }
    Throttle& throttle() { return throttle_; }
    RateLimit& registrations() { return registrations_; }
    RateLimit& resetRequests() { return resetRequests_; }
    Mailer& mailer() { return mailer_; }
    // The unfinished uploads on SQLite that this process holds open.
    UploadFiles& uploadFiles() { return *uploadFiles_; }
    std::int64_t now() const { return config_.now ? config_.now() : wallClock(); }
    bool moderator(std::string_view name) const;
    // What one account's unfinished uploads may hold: never less than one largest zip.
    std::uint64_t spoolLimit() const { return std::max(config_.maxUploadBytes, config_.maxZip); }
    // Where uploaded zips are unpacked to be checked ("unpack" in the data folder, swept at
    // start); empty: the system's temporary folder.
    std::string unpackFolder() const {
        return config_.dataDir.empty() ? std::string() : config_.dataDir + "/unpack";
    }
    // The health answer from the last database check, which runs on a worker at most once
    // a second when asked for: never waits for a worker or the database.
    WebReply health();
    static std::int64_t wallClock();

    // The serialised live list, kept until the catalog version changes.
    std::shared_ptr<const std::string> cachedList(std::int64_t version);
    void cacheList(std::int64_t version, std::shared_ptr<const std::string> body);
    // Answers kept for a moment (the live list for a second, thumbnails for five), so that
    // popular reads need neither the database nor a worker thread. A change to the catalog
    // made here drops them at once; other instances see it when they expire.
    std::optional<WebReply> freshReply(const std::string& key);
    void keepFresh(const std::string& key, std::shared_ptr<const std::string> body,
                   std::string contentType, std::chrono::milliseconds life);
    // The same for a large body kept in an unlinked file, sent from the file.
    void keepFreshFile(const std::string& key, std::shared_ptr<FileHandle> file, std::uint64_t size,
                       std::string contentType, std::chrono::milliseconds life);
    void dropFresh();
    // The number of matches of a search (by matchesKey) while the catalog version stays.
    std::optional<std::int64_t> cachedTotal(std::int64_t version, const std::string& key);
    void cacheTotal(std::int64_t version, const std::string& key, std::int64_t total);
    // Thumbnails by panel id and content hash (a stored panel never changes).
    std::shared_ptr<const std::string> cachedThumb(const std::string& key);
    void cacheThumb(const std::string& key, std::shared_ptr<const std::string> bytes);

  private:
    enum class Next { reply, verify, hash, run };
    struct Stage {
        Next next;
        WebReply reply;
    };
    const Route* match(Call& c, std::optional<WebReply>& refusal) const;
    Stage parse(Call& c, const Route*& route);
    // `reserve`: an attempt that needs Argon2 is counted by the throttle here; without it,
    // such an attempt returns Next::verify uncounted (for a caller that hands it on).
    Stage lookup(Call& c, const Route& route, bool reserve = true);
    // `cached`: the password matched the cache of verified ones (which keeps it on).
    Stage verified(Call& c, const Route& route, bool ok, bool cached = false);
    WebReply runRoute(Call& c, const Route& route);
    void runAfter(Call& c);
    // handleAsync's stages from parsing on, on the calling thread.
    void start(ApiRequest req, std::move_only_function<void(WebReply)> done);
    // Bodies up to this size are parsed on the network thread (the agent's parts are at
    // most 7,500 bytes).
    static constexpr std::size_t inlineBodyBytes = 64 * 1024;
    std::optional<WebReply> tryQuick(Call& c, const Route& route);
    // Hands a checkpoint of the write-ahead log to a worker when one is due.
    void checkpointSoon();

    ServiceConfig config_;
    std::shared_ptr<Store> store_;
    Passwords passwords_;
    Throttle throttle_;
    RateLimit registrations_;
    RateLimit resetRequests_;
    Mailer mailer_;
    std::vector<Route> routes_;

    std::mutex cacheMu_;
    std::int64_t listVersion_ = -1;
    std::shared_ptr<const std::string> list_;
    std::unordered_map<std::string, std::shared_ptr<const std::string>> thumbs_;
    std::int64_t totalsVersion_ = -1;
    std::unordered_map<std::string, std::int64_t> totals_;
    struct Fresh {
        std::shared_ptr<const std::string> body;
        std::shared_ptr<FileHandle> file;
        std::uint64_t size = 0;
        std::string contentType;
        std::chrono::steady_clock::time_point until;
    };
    std::unordered_map<std::string, Fresh> fresh_;
    std::size_t thumbBytes_ = 0;

    std::mutex healthMu_;
    bool healthy_ = true;  // the store opened
    bool healthPending_ = false;
    std::chrono::steady_clock::time_point healthChecked_{};

    std::mutex flightMu_;
    std::condition_variable flightCv_;
    int inFlight_ = 0;

    std::unique_ptr<UploadFiles> uploadFiles_;
    struct Pools;
    std::unique_ptr<Pools> pools_;
};

// Registers an account as the operator: checked as a registration is, but a moderator's
// reserved name is allowed and no address limit applies. The error is the refusal's text.
Status addAccount(Service& svc, const std::string& name, const std::string& password,
                  const std::string& email);

// Account reads shared by the routes.
std::optional<Account> findAccount(soci::session& s, std::string_view name);
// The account a password reset names: by user name, else by an email address that exactly
// one account has (compared without regard to ASCII case).
std::optional<Account> findAccountByNameOrEmail(soci::session& s, std::string_view text);
std::string nameKey(std::string_view name);
// At start: removes expired uploads with their spool files, spool files that no upload names
// (a minute old at least), and the folders of zip checks that a kill cut short.
void sweepUploadSpool(Service& svc);
// At stop: writes the rows of the uploads this process holds open and closes their files.
void closeUploadFiles(Service& svc);
// Bumps the catalog version in the request's transaction.
void touchCatalog(soci::session& s);
// The download cache ("cache/<sha256>.zip" in the data folder): removes the file of a zip
// that no panel names any more, after the panel that named it has gone.
void dropCachedZip(Service& svc, std::string_view sha);
// At start: removes cached zips that no panel names and files left by interrupted writes.
void pruneZipCache(Service& svc);
// The conf document as served: its "username" member (in any letter case) is the owner's
// account name, whatever the uploader wrote there. A body that is not a JSON object is
// returned as it is.
std::string confForOwner(std::string_view conf, std::string_view owner);

}  // namespace zolt::service
