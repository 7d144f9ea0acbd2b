// Review votes: one vote per account and panel, five approvals make a panel live, ten
// rejects remove it, and moderators elevate or delete at once.

#include <soci/soci.h>

#include <boost/json/object.hpp>

#include "core/format.h"
#include "core/log.h"
#include "core/strings.h"
#include "service/catalog.h"
#include "service/service.h"

namespace zolt::service {

namespace json = boost::json;

namespace {

constexpr long long approvalsToPromote = 5;
constexpr long long rejectsToDelete = 10;

// Runs from parse, before the sign-in stages, so a misspelt vote is refused without an account
// lookup or an Argon2 run.
std::optional<WebReply> prepareVote(Service&, Call& c) {
    std::string vote;
    if (auto e = textMember(c, "vote", vote, true))
        return e;
    if (vote != "approve" && vote != "reject" && vote != "elevate" && vote != "delete")
        return detailReply(400, "\"vote\" must be approve, reject, elevate or delete");
    return std::nullopt;
}

// prepareVote has accepted the member already, so textMember's result is not looked at again. One
// transaction decides the outcome and fills reply; the cache drops and the log line wait until it
// has succeeded.
WebReply runVote(Service& svc, Call& c) {
    std::string vote;
    textMember(c, "vote", vote, true);
    const bool moderator = svc.moderator(c.account->name);
    if ((vote == "elevate" || vote == "delete") && !moderator)
        return detailReply(403, "only moderators can elevate or delete a panel");
    // For /qzapis/panels/Foo.zip/vote the segments are panels, Foo.zip and vote, so the key
    // becomes foo.zip; zip_key is compared with this lower-case form.
    std::string key = toLowerAscii(c.segments[1]);
    std::optional<WebReply> reply;
    std::string note, sha, replacedSha;
    bool removed = false;
    auto st = svc.store().transact([&](soci::session& s) {
        // These outputs live outside the lambda. Resetting them first keeps a repeated run of the
        // body from passing on the reply, note or replaced hash of the run before.
        reply.reset();
        note.clear();
        replacedSha.clear();
        removed = false;
        long long id = 0, owner = 0, approvals = 0, rejects = 0;
        std::string name, status;
        s << "SELECT id, zip_filename, owner_id, status, approvals, rejects, sha256 FROM panels "
             "WHERE zip_key = :k",
            soci::into(id), soci::into(name), soci::into(owner), soci::into(status),
            soci::into(approvals), soci::into(rejects), soci::into(sha), soci::use(key);
        if (!s.got_data()) {
            reply = detailReply(404, "no such panel");
            return;
        }
        // Reads the counts by reference, so a moderator's action reports the stored counts and a
        // vote reports the recounted ones.
        auto result = [&](std::string_view r) {
            reply = jsonReply(
                200, json::object{{"result", r}, {"approvals", approvals}, {"rejects", rejects}});
        };
        if (vote == "delete") {
            removePanel(s, id);
            removed = true;
            note = fmt::format("panel {} deleted by moderator {}", name, c.account->name);
            result("deleted");
            return;
        }
        if (vote == "elevate") {
            // Elevating a live panel changes no row and is still answered as promoted, so the
            // request can be repeated.
            if (status != "live") {
                name = promotePanel(s, id, &replacedSha);
            }
            note = fmt::format("panel {} elevated by moderator {}", name, c.account->name);
            result("promoted");
            return;
        }
        if (owner == c.account->id) {
            reply = detailReply(403, "you cannot vote on your own panel");
            return;
        }
        if (status != "reviewing") {
            reply = detailReply(409, "this panel is live already; votes are for panels in review");
            return;
        }
        // Deleting before inserting lets an account's second vote replace its first instead of
        // adding to it.
        s << "DELETE FROM votes WHERE panel_id = :p AND account_id = :a", soci::use(id),
            soci::use(c.account->id);
        s << "INSERT INTO votes (panel_id, account_id, vote) VALUES (:p, :a, :v)", soci::use(id),
            soci::use(c.account->id), soci::use(vote);
        // Recounted from the rows, since a changed vote moves both numbers: with 4 approvals and 1
        // reject, the rejecting account switching to approve gives 5 and 0, and the panel is
        // promoted below.
        s << "SELECT COUNT(*) FROM votes WHERE panel_id = :p AND vote = 'approve'",
            soci::into(approvals), soci::use(id);
        s << "SELECT COUNT(*) FROM votes WHERE panel_id = :p AND vote = 'reject'",
            soci::into(rejects), soci::use(id);
        // Tested before approvals, so removal wins when both limits are reached.
        if (rejects >= rejectsToDelete) {
            removePanel(s, id);
            removed = true;
            note = fmt::format("panel {} was rejected and removed", name);
            result("deleted");
            return;
        }
        if (approvals >= approvalsToPromote) {
            // This branch returns before the update further down, so it stores the counts itself.
            s << "UPDATE panels SET approvals = :a, rejects = :r WHERE id = :i",
                soci::use(approvals), soci::use(rejects), soci::use(id);
            name = promotePanel(s, id, &replacedSha);
            note = fmt::format("panel {} is live", name);
            result("promoted");
            return;
        }
        s << "UPDATE panels SET approvals = :a, rejects = :r WHERE id = :i", soci::use(approvals),
            soci::use(rejects), soci::use(id);
        touchCatalog(s);
        result("recorded");
    });
    if (!st)
        return storeFailure(st.error());
    // Done after the transaction has succeeded: dropped any earlier, an entry could be filled
    // again from the old rows.
    svc.dropFresh();
    if (removed)
        dropCachedZip(svc, sha);
    if (!replacedSha.empty())
        dropCachedZip(svc, replacedSha);
    if (!note.empty())
        zolt::logLine(note);
    return std::move(*reply);
}

}  // namespace

std::vector<Route> voteRoutes() {
    std::vector<Route> r;
    r.push_back({"POST", {"panels", "*", "vote"}, true, true, false, prepareVote, runVote});
    return r;
}

}  // namespace zolt::service
