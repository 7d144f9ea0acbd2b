#include "panels/vote.h"

#include <boost/json.hpp>

#include "auth/auth.h"
#include "auth/http.h"
#include "auth/reply.h"

namespace zolt {

bool decodeVoteReply(std::string_view body, std::string& result) {
    return decodeTextMembers(body, {{"result", &result}});
}

namespace {

// POSTs `o` with the credentials to "/panels/NAME/`action`"; the reply's "result".
Result<std::string> panelAction(std::string_view zipName, std::string_view action,
                                boost::json::object o, std::string_view username,
                                std::string_view password) {
    o["username"] = username;
    o["password"] = password;
    httpClient client(voteTimeout);
    memorySink sink(voteReplyLimit);
    httpOutcome out = client.postJSON(
        serviceURL("/panels/" + escapePathSegment(zipName) + "/" + std::string(action)),
        boost::json::serialize(o), sink);
    if (out.transportFailed())
        return fail("panel service: " + out.failure);
    if (out.readFailed())
        return fail(readFailureText(out.failure));
    if (out.status < 200 || out.status > 299)
        return fail(authDetail(sink.body, out.statusLine));
    std::string result;
    if (!decodeVoteReply(sink.body, result) || result.empty())
        return fail("panel service returned an unexpected reply");
    return result;
}

}  // namespace

Result<std::string> votePanel(std::string_view zipName, std::string_view vote,
                              std::string_view username, std::string_view password) {
    return panelAction(zipName, "vote", {{"vote", vote}}, username, password);
}

Status withdrawPanel(std::string_view zipName, std::string_view username,
                     std::string_view password) {
    auto r = panelAction(zipName, "withdraw", {}, username, password);
    if (!r)
        return fail(r.error());
    return {};
}

Result<std::string> reportPanel(std::string_view zipName, std::string_view reason,
                                std::string_view username, std::string_view password) {
    return panelAction(zipName, "report", {{"reason", reason}}, username, password);
}

}  // namespace zolt
