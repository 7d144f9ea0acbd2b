#pragma once
// The account calls of the online service and what every call to it shares: the URL of a
// call, the one-segment escape of a zip name, the refusal text. All calls block; they are
// made from background tasks and never touch a window.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "auth/reply.h"
#include "core/error.h"

namespace zolt {

inline constexpr std::chrono::seconds accountTimeout{20};
inline constexpr std::uint64_t accountReplyLimit = 65'536;

inline constexpr std::string_view unexpectedAccountReply =
    "account service returned an unexpected reply";

// Reply of sign in, create account and set a new password.
struct authSession {
    std::string Username;
    // "moderator": whether the service counts the account as a moderator; unset when the
    // reply does not say (or says it in another type).
    std::optional<bool> Moderator;
};

struct accountProfile {
    std::string Username;
    std::string FirstName;
    std::string LastName;
    std::string Email;
    std::string Mobile;
    std::string PreferredOrgCode;
    std::string PreferredOrgName;

    bool operator==(const accountProfile&) const = default;
};

// The base URL followed by `path` (which begins with "/").
std::string serviceURL(std::string_view path);

// `name` as one URL path segment: letters, digits and - _ . ~ $ & + : = @ stay, every other
// byte becomes %XX (upper-case hexadecimal).
std::string escapePathSegment(std::string_view name);

// The reply readers of the account calls (see reply.h for the rules).
bool decodeAuthSession(std::string_view body, authSession& out);
bool decodeAccountProfile(std::string_view body, accountProfile& out);
bool decodeResetMessage(std::string_view body, std::string& message);

using accountBody = std::map<std::string, std::string>;
// Fills the caller's reply record from a 2xx body; false when the body is not understood.
using replyReader = std::function<bool(std::string_view body)>;

// POSTs `body` as a JSON object to the base URL + `path` (20 s, at most 65,536 reply bytes).
// A 2xx reply goes to `reader`; any other status becomes the authDetail text.
Status postAccount(std::string_view path, const accountBody& body, const replyReader& reader);

// A postAccount whose reply is an authSession; the account name as it came. What the reply
// says about the account being a moderator is noted for notedModerator.
Result<std::string> postAuth(std::string_view path, const accountBody& body);

// What the service said at the last sign-in of the account (the name compared trimmed and
// without regard to case) about it being a moderator; unset when it has not said. Any thread.
std::optional<bool> notedModerator(std::string_view username);
void noteModerator(std::string_view username, bool moderator);

Result<std::string> registerAccount(std::string_view username, std::string_view password,
                                    std::string_view firstName, std::string_view lastName,
                                    std::string_view email, std::string_view mobile);
// Sign in ("/auth/login") and set a new password with a reset code ("/auth/reset"), both
// through postAuth.
Result<std::string> signIn(std::string_view username, std::string_view password);
Result<std::string> resetPassword(std::string_view username, std::string_view code,
                                  std::string_view newPassword);
// The service's message, to be shown as it came.
Result<std::string> requestPasswordReset(std::string_view username);

// The profile read so far comes back with the error too; callers look at the error first.
struct profileOutcome {
    accountProfile profile;
    Status status;
};
profileOutcome fetchProfile(std::string_view username, std::string_view password);
// Sends the six editable members of `profile` with the signed-in account's credentials; the
// profile's own Username is never sent.
profileOutcome updateProfile(std::string_view username, std::string_view password,
                             const accountProfile& profile);

}  // namespace zolt
