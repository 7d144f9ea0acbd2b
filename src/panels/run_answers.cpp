#include "panels/run_answers.h"

#include <boost/json.hpp>
#include <mutex>

#include "settings/files.h"

namespace zolt {

namespace {

// Read, change, write: one at a time within the process.
std::mutex fileMu;

boost::json::object runsJson(const std::map<std::int64_t, Macro>& runs) {
    boost::json::object o;
    for (const auto& [number, entry] : runs)
        o[std::to_string(number)] = entry.Value;
    return o;
}

// The file's panels; an empty object for a missing, unreadable or damaged file.
boost::json::object readAnswers(const std::string& file) {
    auto text = readSmallFile(file, runAnswersFileLimit);
    if (!text)
        return {};
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(*text, ec);
    if (ec || !doc.is_object())
        return {};
    auto* panels = doc.get_object().if_contains("panels");
    if (!panels || !panels->is_object())
        return {};
    return std::move(panels->get_object());
}

std::pair<std::string, std::string> splitPath(const std::string& file) {
    auto cut = file.find_last_of("/\\");
    if (cut == std::string::npos)
        return {".", file};
    return {file.substr(0, cut), file.substr(cut + 1)};
}

}  // namespace

std::string runAnswersPath(const settingsPlace& place) {
    auto settings = settingsPath(place);
    if (!settings)
        return {};
    return joinPath(splitPath(*settings).first, runAnswersFileName);
}

std::optional<bool> recalledRunAnswer(const std::string& file, std::string_view zip,
                                      const std::map<std::int64_t, Macro>& runs) {
    if (file.empty())
        return std::nullopt;
    std::lock_guard lock(fileMu);
    boost::json::object panels = readAnswers(file);
    auto* entry = panels.if_contains(zip);
    if (!entry || !entry->is_object())
        return std::nullopt;
    const auto& e = entry->get_object();
    auto* allowed = e.if_contains("allowed");
    auto* commands = e.if_contains("runs");
    if (!allowed || !allowed->is_bool() || !commands || !commands->is_object() ||
        commands->get_object() != runsJson(runs))
        return std::nullopt;
    return allowed->get_bool();
}

Status rememberRunAnswer(const std::string& file, std::string_view zip,
                         const std::map<std::int64_t, Macro>& runs, bool allowed) {
    if (file.empty())
        return {};
    std::lock_guard lock(fileMu);
    boost::json::object panels = readAnswers(file);
    panels[zip] = boost::json::object{{"allowed", allowed}, {"runs", runsJson(runs)}};
    std::string text = boost::json::serialize(boost::json::object{{"panels", std::move(panels)}});
    if (text.size() > runAnswersFileLimit)
        return fail("run-entry answers: too many panels to remember");
    auto [folder, name] = splitPath(file);
    if (auto made = makeFolders(folder); !made)
        return made;
    return replaceFile(folder, name, text);
}

}  // namespace zolt
