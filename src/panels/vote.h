#pragma once
// A review vote on a panel under review: "approve", "reject" (ordinary users), "elevate",
// "delete" (moderators).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zolt {

inline constexpr std::chrono::seconds voteTimeout{20};
inline constexpr std::uint64_t voteReplyLimit = 65'536;

// The service's "result" as it came: "deleted", "promoted", or any other text for a vote
// that was recorded.
Result<std::string> votePanel(std::string_view zipName, std::string_view vote,
                              std::string_view username, std::string_view password);

bool decodeVoteReply(std::string_view body, std::string& result);

// The author withdraws a panel of their own, live or under review.
Status withdrawPanel(std::string_view zipName, std::string_view username,
                     std::string_view password);
// A signed-in user reports a live panel; the service's "result" ("recorded", or "reviewing"
// when the panel went back to review).
Result<std::string> reportPanel(std::string_view zipName, std::string_view reason,
                                std::string_view username, std::string_view password);

}  // namespace zolt
