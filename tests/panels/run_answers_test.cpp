#include "panels/run_answers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "process.h"

namespace zolt {
namespace {

std::map<std::int64_t, Macro> runs(std::initializer_list<std::pair<std::int64_t, const char*>> l) {
    std::map<std::int64_t, Macro> out;
    for (auto [n, v] : l)
        out[n] = Macro{n, v, "described"};
    return out;
}

TEST(RunAnswers, RecalledOnlyForTheSamePanelWithTheSameCommands) {
    testing::TempDir home;
    settingsPlace place{home.path(), ""};
    std::string file = runAnswersPath(place);
    EXPECT_EQ(std::filesystem::path(file).parent_path(),
              std::filesystem::path(*settingsPath(place)).parent_path());

    auto echo = runs({{1, "echo started"}, {2, "notepad"}});
    EXPECT_FALSE(recalledRunAnswer(file, "a.zip", echo));  // no file yet
    ASSERT_TRUE(rememberRunAnswer(file, "a.zip", echo, true));
    ASSERT_TRUE(rememberRunAnswer(file, "b.zip", echo, false));
    EXPECT_EQ(recalledRunAnswer(file, "a.zip", echo), std::optional<bool>(true));
    EXPECT_EQ(recalledRunAnswer(file, "b.zip", echo), std::optional<bool>(false));
    struct stat sb {};
    ASSERT_EQ(::stat(file.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    // Any change to the commands asks again: a changed, added, removed or renumbered entry.
    for (const auto& changed :
         {runs({{1, "echo started"}, {2, "notepad "}}),
          runs({{1, "echo started"}, {2, "notepad"}, {3, "x"}}), runs({{1, "echo started"}}),
          runs({{1, "echo started"}, {3, "notepad"}})})
        EXPECT_FALSE(recalledRunAnswer(file, "a.zip", changed));
    EXPECT_FALSE(recalledRunAnswer(file, "A.ZIP", echo));
    // The description is no command: it does not count.
    auto described = echo;
    described[1].Description = "other";
    EXPECT_TRUE(recalledRunAnswer(file, "a.zip", described));

    // A new answer replaces the old one.
    ASSERT_TRUE(rememberRunAnswer(file, "a.zip", echo, false));
    EXPECT_EQ(recalledRunAnswer(file, "a.zip", echo), std::optional<bool>(false));
    EXPECT_EQ(recalledRunAnswer(file, "b.zip", echo), std::optional<bool>(false));

    // A damaged file counts as no answers and is replaced by the next one.
    for (std::string bad : {"{", "[]", R"({"panels": 5})",
                            R"({"panels": {"a.zip": {"allowed": "yes", "runs": {}}}})"}) {
        home.write("Quenmora-ZOLT/run-answers.json", bad);
        EXPECT_FALSE(recalledRunAnswer(file, "a.zip", runs({}))) << bad;
    }
    ASSERT_TRUE(rememberRunAnswer(file, "a.zip", echo, true));
    EXPECT_TRUE(recalledRunAnswer(file, "a.zip", echo));

    // No file, nothing remembered.
    EXPECT_TRUE(rememberRunAnswer("", "a.zip", echo, true));
    EXPECT_FALSE(recalledRunAnswer("", "a.zip", echo));
}

}  // namespace
}  // namespace zolt
