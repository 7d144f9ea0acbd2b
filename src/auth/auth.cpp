#include "auth/auth.h"

#include <boost/json.hpp>
#include <mutex>

#include "auth/http.h"
#include "auth/service_config.h"
#include "core/strings.h"

namespace zolt {

// The path is appended exactly as given, with no slash added and nothing escaped, so a free-form
// name in it has to go through escapePathSegment first.
std::string serviceURL(std::string_view path) {
    return serviceBaseURL() + std::string(path);
}

// A space (0x20) becomes %20 and a slash (0x2F) becomes %2F, so a name containing slashes still
// fills a single path segment.
std::string escapePathSegment(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    // Bytes are read as unsigned so that the shift and mask below give indexes from 0 to 15. The
    // UTF-8 byte 0xC3 gives 12 and 3, hence %C3; as a negative signed char it would index before
    // the table.
    for (unsigned char c : name) {
        bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool decodeAuthSession(std::string_view body, authSession& out) {
    if (!decodeTextMembers(body, {{"username", &out.Username}}))
        return false;
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(body, ec);
    if (!ec && doc.is_object()) {
        if (const auto* m = doc.get_object().if_contains("moderator"); m && m->is_bool())
            out.Moderator = m->get_bool();
    }
    return true;
}

namespace {

std::mutex moderatorsMu;
std::map<std::string, bool, std::less<>>& notedModerators() {
    static std::map<std::string, bool, std::less<>> noted;
    return noted;
}

std::string moderatorKey(std::string_view name) {
    return toLowerAscii(trimUnicodeSpace(name));
}

}  // namespace

std::optional<bool> notedModerator(std::string_view username) {
    std::lock_guard lock(moderatorsMu);
    auto& noted = notedModerators();
    if (auto it = noted.find(moderatorKey(username)); it != noted.end())
        return it->second;
    return std::nullopt;
}

void noteModerator(std::string_view username, bool moderator) {
    std::lock_guard lock(moderatorsMu);
    notedModerators()[moderatorKey(username)] = moderator;
}

bool decodeAccountProfile(std::string_view body, accountProfile& p) {
    return decodeTextMembers(body, {{"username", &p.Username},
                                    {"first_name", &p.FirstName},
                                    {"last_name", &p.LastName},
                                    {"email", &p.Email},
                                    {"mobile", &p.Mobile},
                                    {"preferred_org_code", &p.PreferredOrgCode},
                                    {"preferred_org_name", &p.PreferredOrgName}});
}

bool decodeResetMessage(std::string_view body, std::string& message) {
    return decodeTextMembers(body, {{"message", &message}});
}

Status postAccount(std::string_view path, const accountBody& body, const replyReader& reader) {
    boost::json::object obj;
    for (const auto& [k, v] : body)
        obj[k] = v;
    std::string json = boost::json::serialize(obj);

    httpClient client(accountTimeout);
    memorySink sink(accountReplyLimit);
    httpOutcome out = client.postJSON(serviceURL(path), json, sink);
    // Both failure tests come before the status test, because a reply that broke off while its
    // body was read still carries its status. A 200 with half a body must not reach the reader.
    if (out.transportFailed())
        return fail("account service: " + out.failure);
    if (out.readFailed())
        return fail(readFailureText(out.failure));
    if (out.status >= 200 && out.status <= 299) {
        if (!reader(sink.body))
            return fail(std::string(unexpectedAccountReply));
        return {};
    }
    // Redirects end here too: the client does not ask libcurl to follow them, so a 302 is reported
    // as an error.
    return fail(authDetail(sink.body, out.statusLine));
}

Result<std::string> postAuth(std::string_view path, const accountBody& body) {
    authSession session;
    if (auto s = postAccount(path, body,
                             [&](std::string_view b) { return decodeAuthSession(b, session); });
        !s)
        return fail(s.error());
    if (trimUnicodeSpace(session.Username).empty())
        return fail(std::string(unexpectedAccountReply));
    if (session.Moderator)
        noteModerator(session.Username, *session.Moderator);
    return session.Username;
}

Result<std::string> registerAccount(std::string_view username, std::string_view password,
                                    std::string_view firstName, std::string_view lastName,
                                    std::string_view email, std::string_view mobile) {
    return postAuth("/auth/register", {{"username", std::string(username)},
                                       {"password", std::string(password)},
                                       {"first_name", std::string(firstName)},
                                       {"last_name", std::string(lastName)},
                                       {"email", std::string(email)},
                                       {"mobile", std::string(mobile)}});
}

Result<std::string> signIn(std::string_view username, std::string_view password) {
    return postAuth("/auth/login",
                    {{"username", std::string(username)}, {"password", std::string(password)}});
}

Result<std::string> resetPassword(std::string_view username, std::string_view code,
                                  std::string_view newPassword) {
    return postAuth("/auth/reset", {{"username", std::string(username)},
                                    {"code", std::string(code)},
                                    {"password", std::string(newPassword)}});
}

Result<std::string> requestPasswordReset(std::string_view username) {
    std::string message;
    if (auto s = postAccount("/auth/forgot", {{"username", std::string(username)}},
                             [&](std::string_view b) { return decodeResetMessage(b, message); });
        !s)
        return fail(s.error());
    if (trimUnicodeSpace(message).empty())
        return fail(std::string(unexpectedAccountReply));
    return message;
}

namespace {

profileOutcome profileCall(std::string_view path, const accountBody& body) {
    profileOutcome out;
    // The reader writes directly into out.profile, which is how members decoded before an error
    // can reach the caller beside the failed status.
    out.status = postAccount(
        path, body, [&](std::string_view b) { return decodeAccountProfile(b, out.profile); });
    // The status is tested first so that an earlier error, such as a failed connection, keeps its
    // own text although the profile is empty then as well.
    if (out.status && trimUnicodeSpace(out.profile.Username).empty())
        out.status = fail(std::string(unexpectedAccountReply));
    return out;
}

}  // namespace

profileOutcome fetchProfile(std::string_view username, std::string_view password) {
    return profileCall("/auth/profile",
                       {{"username", std::string(username)}, {"password", std::string(password)}});
}

profileOutcome updateProfile(std::string_view username, std::string_view password,
                             const accountProfile& p) {
    // All six members go out on each call; one that is empty in the profile is sent as an empty
    // string, not left out.
    return profileCall("/auth/profile/update", {{"username", std::string(username)},
                                                {"password", std::string(password)},
                                                {"first_name", p.FirstName},
                                                {"last_name", p.LastName},
                                                {"email", p.Email},
                                                {"mobile", p.Mobile},
                                                {"preferred_org_code", p.PreferredOrgCode},
                                                {"preferred_org_name", p.PreferredOrgName}});
}

}  // namespace zolt
