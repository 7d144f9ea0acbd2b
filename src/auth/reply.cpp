/*
 * Reads JSON replies without throwing on malformed text: parseJSON asks for an error code and both
 * public functions build on it. One fills caller-owned strings from the members of an object, the
 * other picks the message for a refused reply and falls back to the status line when the body
 * offers none.
 */
#include "auth/reply.h"

#include <boost/json.hpp>

#include "core/strings.h"

namespace zolt {

namespace {

bool parseJSON(std::string_view body, boost::json::value& out) {
    boost::system::error_code ec;
    out = boost::json::parse(body, ec);
    return !ec;
}

}  // namespace

bool decodeTextMembers(std::string_view body, const std::vector<textMember>& members,
                       bool anyCase) {
    boost::json::value doc;
    if (!parseJSON(body, doc))
        return false;
    if (doc.is_null())
        return true;
    if (!doc.is_object())
        return false;
    for (const auto& m : doc.as_object()) {
        std::string_view key = m.key();
        for (const auto& want : members) {
            if (!(anyCase ? equalFoldAscii(key, want.key) : key == want.key))
                continue;
            const boost::json::value& v = m.value();
            // Null leaves the target string as the caller set it.
            if (v.is_null())
                break;
            if (!v.is_string())
                return false;
            *want.value = std::string(v.get_string());
            // Ends the search for this key only. If two wanted entries match it, the first in
            // `members` gets the value.
            break;
        }
    }
    return true;
}

std::string authDetail(std::string_view body, std::string_view statusLine) {
    boost::json::value doc;
    if (parseJSON(body, doc) && doc.is_object()) {
        if (const boost::json::value* d = doc.as_object().if_contains("detail")) {
            if (d->is_string() && !trimUnicodeSpace(d->get_string()).empty())
                return std::string(d->get_string());
        }
    }
    return "account service returned " + std::string(statusLine);
}

}  // namespace zolt
