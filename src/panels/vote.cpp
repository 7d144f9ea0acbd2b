/*
 * Posts one vote with the user's credentials as JSON and returns the service's result text.
 * Failures are told apart in order: no transport, an unreadable reply, a status outside 200 to
 * 299, then a body without a result.
 */
#include "panels/vote.h"

#include <boost/json.hpp>

#include "auth/auth.h"
#include "auth/http.h"
#include "auth/reply.h"

namespace zolt {

bool decodeVoteReply(std::string_view body, std::string& result) {
    return decodeTextMembers(body, {{"result", &result}});
}

Result<std::string> votePanel(std::string_view zipName, std::string_view vote,
                              std::string_view username, std::string_view password) {
    boost::json::object o;
    o["username"] = username;
    o["password"] = password;
    o["vote"] = vote;
    httpClient client(voteTimeout);
    memorySink sink(voteReplyLimit);
    httpOutcome out = client.postJSON(serviceURL("/panels/" + escapePathSegment(zipName) + "/vote"),
                                      boost::json::serialize(o), sink);
    if (out.transportFailed())
        return fail("panel service: " + out.failure);
    if (out.readFailed())
        return fail(readFailureText(out.failure));
    if (out.status < 200 || out.status > 299)
        return fail(authDetail(sink.body, out.statusLine));
    std::string result;
    // An empty result counts as a bad reply, so a caller that gets a value has text to act on.
    if (!decodeVoteReply(sink.body, result) || result.empty())
        return fail("panel service returned an unexpected reply");
    return result;
}

}  // namespace zolt
