// Accounts: register, sign in, reset codes, profile.

#include <soci/soci.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/format.h"
#include "core/log.h"
#include "core/strings.h"
#include "service/codec.h"
#include "service/service.h"

namespace zolt::service {

namespace json = boost::json;

namespace {

// The 52 letters and 10 digits must stay in front: checkUsername and checkOrgCode take substr(0,
// 62) as the letters-and-digits part. A character inserted before the punctuation would push "9"
// out of that prefix.
constexpr std::string_view nameAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";

// The validators here share one convention: nullopt means the value passed, anything else is the
// finished 400 reply, which the caller returns as it is.
std::optional<WebReply> checkUsername(std::string_view name) {
    if (name.size() < 3 || name.size() > 32)
        return detailReply(400, "user name must be 3 to 32 characters long");
    if (name.find_first_not_of(nameAlphabet) != std::string_view::npos)
        return detailReply(400,
                           "user name may contain only letters, digits, \".\", \"_\" and \"-\"");
    // front() needs a non-empty name, which the length check above guarantees, so this test cannot
    // move ahead of it. "_ann" passes the alphabet test and fails here, while "a_nn" passes both.
    if (nameAlphabet.substr(0, 62).find(name.front()) == std::string_view::npos)
        return detailReply(400, "user name must start with a letter or a digit");
    return std::nullopt;
}

std::optional<WebReply> checkPassword(std::string_view pw) {
    if (pw.size() < minPasswordBytes)
        return detailReply(
            400, fmt::format("password must be at least {} characters long", minPasswordBytes));
    if (pw.size() > maxPasswordBytes)
        return detailReply(400,
                           fmt::format("password must be at most {} bytes long", maxPasswordBytes));
    return std::nullopt;
}

// Counts UTF-8 code points (the body parser has already checked the encoding).
std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the top bits 10, so counting the other bytes counts code
    // points. "é" is C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, which gives 1.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// The length limit is in code points, so accented or non-Latin text gets the same room as ASCII.
// An empty value passes, which lets the optional fields be left out.
std::optional<WebReply> checkField(std::string_view label, std::string_view value) {
    if (characters(value) > maxFieldChars)
        return detailReply(
            400, fmt::format("{} must be at most {} characters long", label, maxFieldChars));
    // The loop reads unsigned bytes: with a signed char, the bytes of multi-byte characters would
    // be negative and fall below 0x20.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F)
            return detailReply(400, fmt::format("{} must not contain control characters", label));
    return std::nullopt;
}

std::optional<WebReply> checkEmail(std::string_view email) {
    if (auto r = checkField("email", email))
        return r;
    // An empty email is accepted, both as an omitted field at registration and as a way to clear a
    // stored address.
    if (email.empty())
        return std::nullopt;
    // A shape check that asks for something on both sides of the first "@". "a@b" passes with at =
    // 1; "@b" fails with at = 0, and "a@" fails because at + 1 equals the size, 2. The npos test
    // comes before at + 1, which would otherwise wrap to 0.
    std::size_t at = email.find('@');
    if (at == 0 || at == std::string_view::npos || at + 1 == email.size() ||
        email.find_first_of(" <>,;\"") != std::string_view::npos)
        return detailReply(400, "email is not a valid address");
    return std::nullopt;
}

std::optional<WebReply> checkOrgCode(std::string_view code) {
    if (code.empty())
        return std::nullopt;
    // Exactly three characters from the alphanumeric prefix, in either case; the code is stored as
    // typed. Empty has already passed above and means no preferred organisation.
    if (code.size() != 3 || code.find_first_not_of(nameAlphabet.substr(0, 62)) != std::string::npos)
        return detailReply(400, "organisation code must be 3 letters or digits");
    return std::nullopt;
}

// Shared by runProfile and runProfileUpdate so that both answer with the same shape. The password
// hash and the account id are left out.
json::object profileJson(const Account& a) {
    return json::object{{"username", a.name},
                        {"first_name", a.firstName},
                        {"last_name", a.lastName},
                        {"email", a.email},
                        {"mobile", a.mobile},
                        {"preferred_org_code", a.orgCode},
                        {"preferred_org_name", a.orgName}};
}

// The client offers moderators their own review buttons when its settings name none.
json::object session(const Service& svc, const Account& a) {
    return json::object{{"username", a.name}, {"moderator", svc.moderator(a.name)}};
}

// The account id is part of the hashed text, so one code gives different hashes for two accounts:
// code 01234567 is hashed as "7:01234567" for account 7. makeResetCode and runReset must build
// this text the same way, or no stored code would match.
std::string codeHash(std::int64_t account, std::string_view code) {
    return sha256Hex(fmt::format("{}:{}", account, code));
}

// The wording depends on whether the service can send mail, not on the account, so it tells the
// caller nothing about whether the name exists.
std::string resetMessage(Service& svc) {
    return svc.mailer().smtp()
               ? fmt::format(
                     "If that account exists, a reset code was sent to its email "
                     "address. It is valid for {} minutes.",
                     resetCodeLife / 60)
               : fmt::format(
                     "If that account exists, a reset code was made for it; ask the "
                     "service's operator for it. It is valid for {} minutes.",
                     resetCodeLife / 60);
}

// Register ---------------------------------------------------------------------------

struct Registration {
    std::string username, password, firstName, lastName, email, mobile;
};

// Stops at the first member that textMember refuses and returns that reply. The pointers in the
// table refer to r, so each value lands directly in its field. prepareRegister calls this to
// validate and runRegister calls it again to get the values.
std::optional<WebReply> readRegistration(const Call& c, Registration& r) {
    for (auto [key, out, required] :
         {std::tuple{"username", &r.username, true}, std::tuple{"password", &r.password, true},
          std::tuple{"first_name", &r.firstName, false},
          std::tuple{"last_name", &r.lastName, false}, std::tuple{"email", &r.email, false},
          std::tuple{"mobile", &r.mobile, false}})
        if (auto e = textMember(c, key, *out, required))
            return e;
    return std::nullopt;
}

// 429 when the client's address has used up its requests of this kind.
std::optional<WebReply> limited(Service& svc, const Call& c, RateLimit& limit,
                                std::string_view what) {
    // take() both counts this request and returns the wait in seconds, 0 meaning that it may go
    // on. Calling this function twice for one request would therefore count it twice.
    std::int64_t wait = limit.take(c.req.peer, svc.now());
    if (wait == 0)
        return std::nullopt;
    WebReply r = detailReply(
        429, fmt::format("too many {} from this address; try again in {} seconds", what, wait));
    r.setHeader("Retry-After", std::to_string(wait));
    return r;
}

// The cheap checks that run before the password is hashed. Nothing is written to the database
// here; whether the name is free is settled in runRegister, inside its transaction.
std::optional<WebReply> prepareRegister(Service& svc, Call& c) {
    Registration r;
    if (auto e = readRegistration(c, r))
        return e;
    if (auto e = checkUsername(r.username))
        return e;
    if (auto e = checkPassword(r.password))
        return e;
    if (auto e = checkField("first name", r.firstName))
        return e;
    if (auto e = checkField("last name", r.lastName))
        return e;
    if (auto e = checkEmail(r.email))
        return e;
    if (auto e = checkField("mobile", r.mobile))
        return e;
    // Moderators' names are the operator's to give (add-account): nobody may take one first.
    if (svc.moderator(r.username))
        return detailReply(409, "that user name is reserved");
    // Counted once the request is well formed, before its Argon2 run.
    if (auto e = limited(svc, c, svc.registrations(), "registrations"))
        return e;
    // Hands the plain password on for hashing; runRegister expects the result in c.newHash.
    c.password = r.password;
    return std::nullopt;
}

// Needs c.newHash to be filled and the body to have passed validation already. There are two ways
// in: the register route, by way of prepareRegister, and addAccount, which does its own checks and
// hashing.
WebReply runRegister(Service& svc, Call& c) {
    Registration r;
    // The result is ignored because the same body has been read successfully before, or was built
    // by addAccount with the required members.
    readRegistration(c, r);
    std::optional<WebReply> reply;
    auto insert = [&](soci::session& s) {
        // Clears what an earlier run of this lambda may have left, so that the reply belongs to
        // the run whose work is kept.
        reply.reset();
        if (findAccount(s, r.username)) {
            reply = detailReply(409, "that user name is already taken");
            return;
        }
        // The row holds the name twice: as typed, for display, and as nameKey gives it. These are
        // named variables because soci::use binds by reference and must not be given a temporary
        // that dies early.
        std::string key = nameKey(r.username);
        long long created = svc.now();
        s << "INSERT INTO accounts (name, name_key, pwhash, first_name, last_name, email, mobile, "
             "created) VALUES (:n, :k, :h, :f, :l, :e, :m, :c)",
            soci::use(r.username), soci::use(key), soci::use(c.newHash), soci::use(r.firstName),
            soci::use(r.lastName), soci::use(r.email), soci::use(r.mobile), soci::use(created);
        // session() reads nothing but the name, so a bare Account is enough and the new row need
        // not be read back.
        Account a;
        a.name = r.username;
        reply = jsonReply(200, session(svc, a));
    };
    auto st = svc.store().transact(insert);
    if (!st) {
        // Two registrations of one name at once: the loser sees the unique key.
        bool taken = false;
        // The failed insert ended its transaction, so the name is looked up in a new one. If that
        // lookup fails too, or does not find the name, the first error is the one reported.
        auto again = svc.store().transact(
            [&](soci::session& s) { taken = findAccount(s, r.username).has_value(); }, false);
        if (again && taken)
            return detailReply(409, "that user name is already taken");
        return storeFailure(st.error());
    }
    if (reply->status == 200)
        logf("account {} registered", r.username);
    return std::move(*reply);
}

// Sign in and profile ------------------------------------------------------------------

WebReply runLogin(Service& svc, Call& c) {
    // The handler has no credentials to check: it relies on c.account being set before it runs, as
    // its route asks for.
    return jsonReply(200, session(svc, *c.account));
}

WebReply runProfile(Service&, Call& c) {
    return jsonReply(200, profileJson(*c.account));
}

struct ProfileUpdate {
    std::string firstName, lastName, email, mobile, orgCode, orgName;
};

// Starts from the values in base and overwrites them with members of the body, so a field that is
// not sent keeps its old value. The merged result is then validated as a whole, including the
// fields taken from base.
std::optional<WebReply> readProfileUpdate(const Call& c, const Account& base, ProfileUpdate& u) {
    u = {base.firstName, base.lastName, base.email, base.mobile, base.orgCode, base.orgName};
    for (auto [key, out] :
         {std::pair{"first_name", &u.firstName}, std::pair{"last_name", &u.lastName},
          std::pair{"email", &u.email}, std::pair{"mobile", &u.mobile},
          std::pair{"preferred_org_code", &u.orgCode}, std::pair{"preferred_org_name", &u.orgName}})
        if (auto e = textMember(c, key, *out, false))
            return e;
    if (auto e = checkField("first name", u.firstName))
        return e;
    if (auto e = checkField("last name", u.lastName))
        return e;
    if (auto e = checkEmail(u.email))
        return e;
    if (auto e = checkField("mobile", u.mobile))
        return e;
    if (auto e = checkOrgCode(u.orgCode))
        return e;
    if (auto e = checkField("organisation name", u.orgName))
        return e;
    return std::nullopt;
}

// Validates against an empty Account, so bad input is refused before a transaction starts. The
// values are thrown away; runProfileUpdate reads them again on top of the stored row.
std::optional<WebReply> prepareProfileUpdate(Service&, Call& c) {
    ProfileUpdate u;
    return readProfileUpdate(c, Account{}, u);
}

WebReply runProfileUpdate(Service& svc, Call& c) {
    std::optional<WebReply> reply;
    auto st = svc.store().transact([&](soci::session& s) {
        reply.reset();
        auto a = findAccount(s, c.account->name);
        // The account was authenticated before this transaction began. Comparing the id catches a
        // name that now belongs to another row, and comparing the hash catches a password changed
        // in between; either way the old credentials no longer entitle the caller to write.
        if (!a || a->id != c.account->id || a->pwhash != c.account->pwhash) {
            reply = detailReply(401, "wrong user name or password");
            return;
        }
        // Merges onto the row just read, not onto c.account, so that a field changed by another
        // request since sign-in is not put back to its older value.
        ProfileUpdate u;
        if (auto e = readProfileUpdate(c, *a, u)) {
            reply = std::move(e);
            return;
        }
        s << "UPDATE accounts SET first_name = :f, last_name = :l, email = :e, mobile = :m, "
             "org_code = :oc, org_name = :on WHERE id = :id",
            soci::use(u.firstName), soci::use(u.lastName), soci::use(u.email), soci::use(u.mobile),
            soci::use(u.orgCode), soci::use(u.orgName), soci::use(a->id);
        // Brings the in-memory copy in line with the row, so that the reply shows the stored
        // values without another SELECT.
        a->firstName = u.firstName;
        a->lastName = u.lastName;
        a->email = u.email;
        a->mobile = u.mobile;
        a->orgCode = u.orgCode;
        a->orgName = u.orgName;
        reply = jsonReply(200, profileJson(*a));
    });
    if (!st)
        return storeFailure(st.error());
    return std::move(*reply);
}

// Reset codes ----------------------------------------------------------------------------

std::optional<WebReply> prepareForgot(Service& svc, Call& c) {
    std::string name;
    if (auto e = textMember(c, "username", name, true))
        return e;
    // The limit is counted after the name has been read, so a malformed request does not use up
    // one of the address's requests.
    return limited(svc, c, svc.resetRequests(), "password reset requests");
}

// Makes a code for the account the request names, unless it has one from the last minute
// (which stays: a stranger asking again must not void the code its owner was just sent),
// and mails it.
void makeResetCode(Service& svc, const std::string& name) {
    std::optional<Account> account;
    bool kept = false;
    // Made outside the transaction so that the code stored and the code mailed below are the same
    // even if the lambda runs again. It stays a string because a leading zero is part of the code.
    std::string code = randomText(8, "0123456789");
    const std::int64_t now = svc.now();
    auto st = svc.store().transact([&](soci::session& s) {
        kept = false;
        account = findAccountByNameOrEmail(s, name);
        if (!account)
            return;
        long long expires = 0, attempts = 0;
        s << "SELECT expires, attempts FROM reset_codes WHERE account_id = :a", soci::into(expires),
            soci::into(attempts), soci::use(account->id);
        // expires - resetCodeLife is the time the code was made. With resetCodeKeep at 60, a code
        // made at 1000 is kept at 1030, since 1000 > 970, and replaced at 1060, since 1000 > 1000
        // is false. A code whose attempts are used up is replaced at any age.
        if (s.got_data() && expires - resetCodeLife > now - resetCodeKeep &&
            attempts < resetCodeAttempts) {
            kept = true;
            return;
        }
        std::string hash = codeHash(account->id, code);
        long long until = now + resetCodeLife;
        // Deleting first leaves the account with one code at most: a new code voids the older one
        // and starts again with zero attempts.
        s << "DELETE FROM reset_codes WHERE account_id = :a", soci::use(account->id);
        s << "INSERT INTO reset_codes (account_id, code_hash, expires, attempts) "
             "VALUES (:a, :h, :e, 0)",
            soci::use(account->id), soci::use(hash), soci::use(until);
    });
    if (!st) {
        logf("database failure: {}", st.error().message);
        return;
    }
    // Mail goes out after the transaction has succeeded, so a mailed code is one that is stored,
    // and a slow mail server does not hold the transaction open.
    if (!account || kept)
        return;
    auto sent = svc.mailer().sendResetCode(account->name, account->email, code, resetCodeLife / 60);
    if (!sent)
        logf("reset code for {} was not sent: {}", account->name, sent.error().message);
}

// The reply goes before any lookup: whether the account exists shows neither in the answer
// nor in its time.
WebReply runForgot(Service& svc, Call& c) {
    std::string name;
    textMember(c, "username", name, true);
    // The lambda owns its copy of the name, because it runs after this function's locals are gone.
    // The service is captured by reference and must outlive it.
    c.after = [&svc, name = std::move(name)] { makeResetCode(svc, name); };
    return jsonReply(200, json::object{{"message", resetMessage(svc)}});
}

struct ResetRequest {
    std::string username, code, password;
};

std::optional<WebReply> readReset(const Call& c, ResetRequest& r) {
    if (auto e = textMember(c, "username", r.username, true))
        return e;
    if (auto e = textMember(c, "code", r.code, true))
        return e;
    if (auto e = textMember(c, "password", r.password, true))
        return e;
    return std::nullopt;
}

// The form of the request is checked before an attempt is reserved, so a missing member or a too
// short password does not count as a guess.
std::optional<WebReply> prepareReset(Service& svc, Call& c) {
    ResetRequest r;
    if (auto e = readReset(c, r))
        return e;
    if (auto e = checkPassword(r.password))
        return e;
    // Counted as failed until it succeeds, so that parallel guesses cannot all pass the
    // check before any of them has failed.
    if (std::int64_t wait = svc.throttle().reserve(r.username, c.req.peer, svc.now()); wait > 0)
        return detailReply(429,
                           fmt::format("too many failed attempts; try again in {} seconds", wait));
    // Records that this call holds a reservation in the throttle. runReset turns it into a success
    // with succeededReserved(); on a wrong code it is left standing as a failure.
    c.reserved = true;
    c.password = r.password;
    return std::nullopt;
}

WebReply runReset(Service& svc, Call& c) {
    ResetRequest r;
    readReset(c, r);
    // One text for an unknown account, a missing or expired code and a wrong guess, so the answer
    // does not tell which of them it was.
    const std::string_view wrong = "the reset code is wrong or has expired";
    std::optional<WebReply> reply;
    std::optional<Account> account;
    bool failedAttempt = false;
    auto st = svc.store().transact([&](soci::session& s) {
        reply.reset();
        failedAttempt = false;
        account = findAccountByNameOrEmail(s, r.username);
        if (!account) {
            failedAttempt = true;
            reply = detailReply(400, wrong);
            return;
        }
        std::string hash;
        long long expires = 0, attempts = 0;
        s << "SELECT code_hash, expires, attempts FROM reset_codes WHERE account_id = :a",
            soci::into(hash), soci::into(expires), soci::into(attempts), soci::use(account->id);
        // A code is valid while now is less than expires; at the very second of expiry it is
        // refused. A row that is expired or used up is deleted on the way out.
        if (!s.got_data() || expires <= svc.now() || attempts >= resetCodeAttempts) {
            if (s.got_data())
                s << "DELETE FROM reset_codes WHERE account_id = :a", soci::use(account->id);
            failedAttempt = true;
            reply = detailReply(400, wrong);
            return;
        }
        // The submitted code is trimmed, so a pasted space does no harm, then hashed with the
        // account id and compared in constant time, so that timing does not show how much of the
        // hash matched.
        if (!equalConstantTime(hash, codeHash(account->id, trimSpace(r.code)))) {
            // Wrong guesses are counted in the row, and the one that reaches the limit deletes it.
            // With a limit of 5, guesses one to four store 1 to 4, and the fifth finds attempts at
            // 4 and removes the code. The lambda returns normally, so the count is committed along
            // with the refusal.
            if (attempts + 1 >= resetCodeAttempts)
                s << "DELETE FROM reset_codes WHERE account_id = :a", soci::use(account->id);
            else
                s << "UPDATE reset_codes SET attempts = attempts + 1 WHERE account_id = :a",
                    soci::use(account->id);
            failedAttempt = true;
            reply = detailReply(400, wrong);
            return;
        }
        // Deleting the code and setting the password share one transaction: the code works once,
        // and it is not lost if the password update fails.
        s << "DELETE FROM reset_codes WHERE account_id = :a", soci::use(account->id);
        s << "UPDATE accounts SET pwhash = :h WHERE id = :a", soci::use(c.newHash),
            soci::use(account->id);
        reply = jsonReply(200, session(svc, *account));
    });
    if (!st)
        return storeFailure(st.error());
    // These follow the commit, since a rolled-back reset must neither clear the throttle nor be
    // logged as done. forget() drops the account's cached credentials, which were verified against
    // the old hash.
    if (!failedAttempt && account) {
        svc.passwords().forget(account->id);
        svc.throttle().succeededReserved(r.username, c.req.peer);
        logf("account {} set a new password", account->name);
    }
    return std::move(*reply);
}

}  // namespace

// Creates an account without a request, using the same validators and insert as the register
// route. It bypasses prepareRegister, so the reserved-name check and the per-address limit do not
// apply, which is how a moderator's account can be made.
Status addAccount(Service& svc, const std::string& name, const std::string& password,
                  const std::string& email) {
    Call c;
    // The keys must be those readRegistration looks for, because runRegister reads its values from
    // this body.
    c.body = json::object{{"username", name}, {"password", password}, {"email", email}};
    // Turns a WebReply into a plain error by taking the "detail" text out of its JSON. If there is
    // none, the status stands in, for example "refused (500)".
    auto refused = [](const WebReply& r) -> Status {
        boost::system::error_code ec;
        json::value v = json::parse(r.memory, ec);
        if (!ec && v.is_object() && v.as_object().contains("detail") &&
            v.as_object().at("detail").is_string())
            return fail(std::string(v.as_object().at("detail").get_string()));
        return failf("refused ({})", r.status);
    };
    if (auto e = checkUsername(name))
        return refused(*e);
    if (auto e = checkPassword(password))
        return refused(*e);
    if (auto e = checkEmail(email))
        return refused(*e);
    auto h = svc.passwords().hash(password);
    if (!h)
        return fail(h.error());
    c.newHash = std::move(*h);
    WebReply r = runRegister(svc, c);
    if (r.status != 200)
        return refused(r);
    return {};
}

// After the path come three flags, the prepare step and the run step. The second flag is set where
// the handler uses c.account; the third where prepare sets c.password and run needs c.newHash. A
// new route must set them to match what its handler reads.
std::vector<Route> accountRoutes() {
    std::vector<Route> r;
    r.push_back({"POST", {"auth", "register"}, true, false, true, prepareRegister, runRegister});
    r.push_back({"POST", {"auth", "login"}, true, true, false, nullptr, runLogin});
    r.push_back({"POST", {"auth", "forgot"}, true, false, false, prepareForgot, runForgot});
    r.push_back({"POST", {"auth", "reset"}, true, false, true, prepareReset, runReset});
    r.push_back({"POST", {"auth", "profile"}, true, true, false, nullptr, runProfile});
    r.push_back({"POST",
                 {"auth", "profile", "update"},
                 true,
                 true,
                 false,
                 prepareProfileUpdate,
                 runProfileUpdate});
    // The trivial query makes the answer depend on the database being reachable, not just on the
    // process running.
    r.push_back({"GET", {"health"}, false, false, false, nullptr, [](Service& svc, Call&) {
                     auto st =
                         svc.store().transact([](soci::session& s) { s << "SELECT 1"; }, false);
                     if (!st)
                         return storeFailure(st.error());
                     return jsonReply(200, json::object{{"status", "ok"}});
                 }});
    // back() is the health route pushed just above, so this line must stay directly after it.
    r.back().atOnce = [](Service& svc) { return svc.health(); };
    return r;
}

}  // namespace zolt::service
