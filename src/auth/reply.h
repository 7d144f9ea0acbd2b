#pragma once
// Readers of the service's JSON replies. Each takes the reply body as it arrived (possibly
// cut at its size limit) and never fails loudly: a body that is not what the caller expects
// reads as false. Members the agent does not know are ignored; a known member that is null
// stays empty, one of the wrong type makes the reply not understood.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolt {

// One text member of a reply object and where its value goes.
struct textMember {
    std::string_view key;
    std::string* value;
};

// The body must be one JSON object (or null, which fills nothing). Members found before a
// wrongly typed one are filled even when the whole reads as false. With `anyCase`, keys match
// without regard to ASCII case, as conf files are read.
bool decodeTextMembers(std::string_view body, const std::vector<textMember>& members,
                       bool anyCase = false);

// The error text of a refused reply: its "detail" when that is a JSON string that is not
// blank (returned untrimmed), else "account service returned " and the status line.
std::string authDetail(std::string_view body, std::string_view statusLine);

}  // namespace zolt
