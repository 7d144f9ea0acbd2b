#include "macros/macros.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/player.h"
#include "input/recording.h"
#include "log_capture.h"
#include "macros/run.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;

// Collects the command lines handed to the run starter.
class StarterSpy {
  public:
    // The starter holds a pointer to this spy and may run on several dispatching threads at once,
    // hence the mutex. A line is recorded before the failure check, so a failed start shows up in
    // lines() too.
    StarterSpy() {
        setRunStarter([this](const std::string& line) -> Status {
            std::lock_guard lock(mu_);
            lines_.push_back(line);
            if (fail_)
                return fail(*fail_);
            return {};
        });
    }
    // Takes the lambda out again; left in place it would refer to a destroyed spy in the next test
    // that dispatches a run entry.
    ~StarterSpy() { setRunStarter(nullptr); }
    // Returns a copy made under the lock, so the caller can compare it without holding off other
    // threads.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Takes no lock, so it must be called before another thread can dispatch.
    void failWith(std::string message) { fail_ = std::move(message); }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    // Unset means that starts succeed.
    std::optional<std::string> fail_;
};

Macro entry(std::int64_t n, std::string value, std::string description) {
    return Macro{n, std::move(value), std::move(description)};
}

// Tests that play no macro through the logging player pass a null executor.
std::shared_ptr<App> makeApp(std::shared_ptr<StepExecutor> executor) {
    auto app = std::make_shared<App>();
    app->FileID = "4F2A";
    // With both at zero a key tap is recorded as just a down and an up, which the step counts in
    // the tests below rely on.
    app->Hold = 0;
    app->Delay = 0;
    app->Macros[11] = entry(11, "a", "eleven");
    app->Macros[12] = entry(12, "b", "");
    // Blank though not empty: the no-break space counts as white space, as does the ideographic
    // space in run 6. Both must be refused as empty values.
    app->Macros[13] = entry(13, " \t\u00a0", "blank");
    // Passes the lookup and the blank check, then fails when its value is parsed.
    app->Macros[14] = entry(14, "{NOSUCHKEY}", "broken");
    // The run numbers do not occur among the macros, so a reply of "unknown macro:3" shows that
    // the two tables are searched separately.
    app->Runs[3] = entry(3, "  echo three ", "three");
    app->Runs[5] = entry(5, "true", "five");
    app->Runs[6] = entry(6, "\u3000", "blank run");
    app->Player = std::make_shared<loggingPlayer>(std::move(executor));
    return app;
}

TEST(ParseCommand, Forms) {
    struct Case {
        std::string text;
        bool recognised;
        // The kind is expected in lower case, while the file id keeps its bytes as written, even
        // one that is not valid UTF-8.
        std::string kind, fileID;
        std::int64_t number;
    };
    // "play" needs white space behind it, and the file-id form needs both "_" and the colon,
    // though plain "macro11" does without. Digits must be ASCII and the number must fit 64 bits
    // signed: 9223372036854775807 is accepted, one more is refused. Leading zeros are dropped, so
    // 011 gives 11.
    const Case cases[] = {
        {"macro:11", true, "macro", "", 11},
        {"MACRO:11", true, "macro", "", 11},
        {"macro11", true, "macro", "", 11},
        {"play macro:11", true, "macro", "", 11},
        {"Play  Macro:011", true, "macro", "", 11},
        {"play\t\r\n\fmacro:11 \t", true, "macro", "", 11},
        {"play run3", true, "run", "", 3},
        {"RUN:0", true, "run", "", 0},
        {"macro:9223372036854775807", true, "macro", "", INT64_MAX},
        {"fileid:4f2a_macro:11", true, "macro", "4f2a", 11},
        {"FILEID:4f2a_RUN:3", true, "run", "4f2a", 3},
        {"fileid:\u00e9\xff:x_macro:1\r\n", true, "macro", "\u00e9\xff:x", 1},
        {"fileid:a\vb_macro:1", true, "macro", "a\vb", 1},  // \v is not white space here
        {"play macro 11", false, "", "", 0},
        {"macro:11x", false, "", "", 0},
        {"macro::11", false, "", "", 0},
        {"macro:", false, "", "", 0},
        {"macro:-1", false, "", "", 0},
        {"macro:+1", false, "", "", 0},
        {"macro:\uff11", false, "", "", 0},
        {"macro:9223372036854775808", false, "", "", 0},
        {"fileid:4f2a_macro:99999999999999999999", false, "", "", 0},
        {"playmacro:1", false, "", "", 0},
        {"play\vmacro:1", false, "", "", 0},
        {"macro:1\v", false, "", "", 0},
        {"play macro:1 play", false, "", "", 0},
        {"fileid:_macro:1", false, "", "", 0},
        {"fileid:a b_macro:1", false, "", "", 0},
        {"fileid:a_b_macro:1", false, "", "", 0},
        {"fileid:4f2a_play macro:1", false, "", "", 0},
        {"fileid:4f2a macro:1", false, "", "", 0},
        {"fileid:4f2a_macro1", false, "", "", 0},
        {std::string("macro:1\0", 8), false, "", "", 0},
        {"", false, "", "", 0},
    };
    for (const Case& c : cases) {
        auto cmd = parseCommand(c.text);
        ASSERT_EQ(cmd.has_value(), c.recognised) << c.text;
        // Past the check above, an empty result is the refusal the case asked for.
        if (!cmd)
            continue;
        EXPECT_EQ(cmd->kind, c.kind) << c.text;
        EXPECT_EQ(cmd->fileID, c.fileID) << c.text;
        EXPECT_EQ(cmd->number, c.number) << c.text;
    }
}

TEST(EntryName, DropsLeadingZeros) {
    EXPECT_EQ(entryName("macro", 11), "macro:11");
    EXPECT_EQ(entryName("run", 0), "run:0");
    // The number is kept as an integer, so however many zeros the sender typed, the name built
    // from it is the same.
    auto cmd = parseCommand("macro0011");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(entryName(cmd->kind, cmd->number), "macro:11");
}

TEST(Dispatch, RepliesAndErrors) {
    testing::LogCapture quiet;
    StarterSpy spy;
    auto app = makeApp(std::make_shared<RecordingExecutor>());
    struct Case {
        std::string command;
        std::string reply;  // empty: an error is expected
        std::string error;
    };
    // Dispatch trims Unicode white space at the ends, \v included, before parsing; parseCommand on
    // its own refuses "macro:1\v". Errors quote the trimmed text with control characters, quotes
    // and backslashes escaped. A wrong file id is reported in the sender's spelling, an unknown
    // entry by its normalised name: run:011 comes back as run:11.
    const Case cases[] = {
        {"macro:11", "OK macro:11 eleven", ""},
        {"MACRO:11", "OK macro:11 eleven", ""},
        {"macro11", "OK macro:11 eleven", ""},
        {"play macro:11", "OK macro:11 eleven", ""},
        {"Play  Macro:011", "OK macro:11 eleven", ""},
        {"  macro:11 \t\r\n", "OK macro:11 eleven", ""},
        {"\u00a0\u3000macro:11\u2028\v", "OK macro:11 eleven", ""},
        {"fileid:4f2a_macro:11", "OK macro:11 eleven", ""},
        {"FILEID:4f2A_MACRO:0011", "OK macro:11 eleven", ""},
        {"macro:12", "OK macro:12 ", ""},  // an empty description leaves the blank
        {"run:3", "OK run:3 three", ""},
        {"play run5", "OK run:5 five", ""},
        {"fileid:4F2A_run:5", "OK run:5 five", ""},
        {"play macro 11", "", R"(unrecognized command "play macro 11")"},
        {"macro:11x", "", R"(unrecognized command "macro:11x")"},
        {"  hello\x01\"\\ ", "", R"(unrecognized command "hello\x01\"\\")"},
        {"", "", R"(unrecognized command "")"},
        {"macro:99999999999999999999", "", R"(unrecognized command "macro:99999999999999999999")"},
        {"fileid:9999_macro:11", "", "file id 9999 does not match loaded file 4F2A"},
        {"fileid:4f2a_macro:99", "", "unknown macro:99"},
        {"macro:3", "", "unknown macro:3"},
        {"macro:5", "", "unknown macro:5"},
        {"run:011", "", "unknown run:11"},
        {"macro:13", "", "macro:13 has an empty value"},
        {"run:6", "", "run:6 has an empty value"},
    };
    for (const Case& c : cases) {
        auto reply = app->Dispatch(c.command);
        // An accepted command's reply starts with "OK", so an empty field is free to mark the
        // error cases.
        if (c.reply.empty()) {
            ASSERT_FALSE(reply) << c.command;
            EXPECT_EQ(reply.error().message, c.error) << c.command;
        } else {
            ASSERT_TRUE(reply) << c.command << ": " << reply.error().message;
            EXPECT_EQ(*reply, c.reply) << c.command;
        }
    }
    // Run entries start their value exactly as stored, untrimmed.
    EXPECT_EQ(spy.lines(), (std::vector<std::string>{"  echo three ", "true", "true"}));
}

TEST(Dispatch, FileIDsCompareWithUnicodeCaseFolding) {
    testing::LogCapture quiet;
    auto app = makeApp(std::make_shared<RecordingExecutor>());
    // Matching this needs case folding beyond ASCII: the accented letters differ in case between
    // file and command.
    app->FileID = "\u00c9t\u00c9";
    EXPECT_EQ(app->Dispatch("fileid:\u00e9T\u00e9_macro:11").value(), "OK macro:11 eleven");
    // Folding evens out case but not accents, so plain "ete" is a different id.
    auto wrong = app->Dispatch("fileid:ete_macro:11");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "file id ete does not match loaded file \u00c9t\u00c9");

    // A file id with "_" or a blank cannot be named in the file-id form; the short form works.
    app->FileID = "a_b";
    EXPECT_EQ(app->Dispatch("fileid:a_b_macro:11").error().message,
              R"(unrecognized command "fileid:a_b_macro:11")");
    EXPECT_EQ(app->Dispatch("macro:11").value(), "OK macro:11 eleven");
}

TEST(Dispatch, LogsAndPlaysAMacro) {
    auto rec = std::make_shared<RecordingExecutor>();
    auto app = makeApp(rec);
    app->Macros[20] = entry(20, " ab ", "two keys");
    testing::LogCapture log;
    ASSERT_EQ(app->Dispatch("macro:20").value(), "OK macro:20 two keys");
    ASSERT_FALSE(log.messages().empty());
    // The description, two blanks, then the value as stored; the third blank before "ab" is the
    // value's own.
    EXPECT_EQ(log.messages()[0], "play macro:20 two keys   ab ");
    // The blanks around the value type nothing: two letters make four steps.
    EXPECT_EQ(rec->texts(), (std::vector<std::string>{"down A", "up A", "down B", "up B"}));
}

TEST(Dispatch, RunEntryLogsAndStarts) {
    StarterSpy spy;
    auto app = makeApp(nullptr);
    testing::LogCapture log;
    ASSERT_EQ(app->Dispatch("run:3").value(), "OK run:3 three");
    // Two separating blanks plus the value's own two make the four before "echo".
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"run run:3 three    echo three "}));
    EXPECT_EQ(spy.lines(), (std::vector<std::string>{"  echo three "}));
}

TEST(Dispatch, DryRunStartsNothing) {
    StarterSpy spy;
    auto app = makeApp(nullptr);
    app->Dry = true;
    testing::LogCapture log;
    // The reply is the same as for a real start; the difference shows in the log.
    ASSERT_EQ(app->Dispatch("run:5").value(), "OK run:5 five");
    EXPECT_TRUE(spy.lines().empty());
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"run run:5 five  true",
                                        "dry-run: command is printed, not started"}));
}

TEST(Dispatch, StarterErrorNamesTheEntry) {
    testing::LogCapture quiet;
    StarterSpy spy;
    spy.failWith("start /bin/sh: No such file or directory");
    auto app = makeApp(nullptr);
    auto reply = app->Dispatch("run:5");
    ASSERT_FALSE(reply);
    // The starter's message gets the entry's name in front, and the original error stays reachable
    // as the cause.
    EXPECT_EQ(reply.error().message, "run:5: start /bin/sh: No such file or directory");
    ASSERT_TRUE(reply.error().cause);
    EXPECT_EQ(reply.error().cause->message, "start /bin/sh: No such file or directory");
}

TEST(Dispatch, ParseErrorSendsNothing) {
    auto rec = std::make_shared<RecordingExecutor>();
    auto app = makeApp(rec);
    testing::LogCapture log;
    // The parse is kept, its error too: every dispatch reports it alike.
    for (int round = 0; round < 2; ++round) {
        auto reply = app->Dispatch("macro:14");
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message, "macro:14: unknown key {NOSUCHKEY}");
        ASSERT_TRUE(reply.error().cause);
        EXPECT_EQ(reply.error().cause->message, "unknown key {NOSUCHKEY}");
    }
    // The value is parsed before the play line is logged and before the player is called, so a
    // broken macro leaves no trace in either place.
    EXPECT_EQ(rec->calls(), 0u);
    EXPECT_TRUE(log.messages().empty());
}

TEST(Dispatch, EntriesParsedOnceServeConcurrentDispatches) {
    auto rec = std::make_shared<RecordingExecutor>();
    auto app = makeApp(rec);
    testing::LogCapture log;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // Both entries are first parsed while eight threads ask for them, so the kept parse
            // has to stand up to simultaneous first use. value_or turns a failed dispatch into a
            // plain mismatch, where value() would throw and end the thread.
            for (int n = 0; n < 20; ++n)
                EXPECT_EQ(app->Dispatch(n % 2 ? "macro:11" : "macro:12").value_or("error"),
                          n % 2 ? "OK macro:11 eleven" : "OK macro:12 ");
        });
    for (auto& t : threads)
        t.join();
    // 8 threads x 20 dispatches x 2 steps = 320; a lost or repeated tap would change the sum.
    EXPECT_EQ(rec->calls(), 8u * 20 * 2);
}

TEST(Dispatch, PlayerErrorReturnedUnchanged) {
    testing::LogCapture quiet;
    class FailingPlayer : public Player {
      public:
        Status Play(const StepList&) override {
            // An outer message with a separate cause, so the test can see that both come through.
            // Dispatch must not put "macro:11: " in front here, unlike for parse and starter
            // errors.
            return fail(wrapAs(makeError("access denied"), "SendInput: access denied"));
        }
    };
    auto app = makeApp(nullptr);
    app->Player = std::make_shared<FailingPlayer>();
    auto reply = app->Dispatch("macro:11");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "SendInput: access denied");
    ASSERT_TRUE(reply.error().cause);
    EXPECT_EQ(reply.error().cause->message, "access denied");

    // The real chain: the executor's failure stops the macro and comes back as it was.
    RecordingExecutor::Options opt;
    opt.failAt = 1;
    opt.failWith = makeError("SendInput inserted 0 events");
    auto rec = std::make_shared<RecordingExecutor>(opt);
    // A new App is needed because the earlier one holds the failing player.
    app = makeApp(rec);
    reply = app->Dispatch("macro:11");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "SendInput inserted 0 events");
    // The list ends at the first key press: after the failure nothing more of the macro is
    // recorded.
    EXPECT_EQ(rec->texts(), (std::vector<std::string>{"down A"}));
}

TEST(Dispatch, NoPlayerIsAnError) {
    testing::LogCapture quiet;
    auto app = makeApp(nullptr);
    app->Player = nullptr;
    auto reply = app->Dispatch("macro:11");
    ASSERT_FALSE(reply);
    // No player could give a message of its own here, so this error does carry the entry's name.
    EXPECT_EQ(reply.error().message, "macro:11: no input player is set");
}

// Two dispatches of macros at the same moment: every step of one comes before every step of
// the other, and the second starts only after the first's trailing gap.
TEST(Dispatch, ConcurrentMacrosNeverInterleave) {
    testing::LogCapture quiet;
    RecordingExecutor::Options opt;
    // Sleep steps really take their time, so the two macros overlap unless something keeps them
    // apart.
    opt.realSleep = true;
    auto rec = std::make_shared<RecordingExecutor>(opt);
    auto app = makeApp(rec);
    // Each key takes 15 ms held and 10 ms of gap, so a three-key macro lasts about 75 ms, long
    // enough for the other thread to arrive while it plays.
    app->Hold = 15;
    app->Delay = 10;
    app->Macros[1] = entry(1, "abc", "");
    app->Macros[2] = entry(2, "xyz", "");

    for (int round = 0; round < 3; ++round) {
        // Each round counts its own 24 steps, so those of the round before must go.
        rec->clear();
        // Holds both tasks back until set_value, so that neither gets a head start from being
        // launched first.
        std::promise<void> go;
        std::shared_future<void> ready = go.get_future().share();
        auto play = [&](const char* cmd) {
            // cmd is copied because it is a parameter of `play`, which returns before the task is
            // done; what is captured by reference lives until both futures have been read.
            return std::async(std::launch::async, [&, cmd] {
                ready.wait();
                return app->Dispatch(cmd);
            });
        };
        auto first = play("macro:1");
        auto second = play("macro:2");
        go.set_value();
        ASSERT_TRUE(first.get());
        ASSERT_TRUE(second.get());

        auto steps = rec->recorded();
        ASSERT_EQ(steps.size(), 24u);  // 3 keys x (down, hold, up, gap), twice
        // A sleep carries no key and cannot be assigned to a macro, so it gets 0 and is skipped
        // below. The two macros share no letters, which makes the key enough to tell them apart.
        auto owner = [](const RecordedStep& r) -> int {
            if (r.step.Kind == "sleep")
                return 0;
            return (r.step.Key == "A" || r.step.Key == "B" || r.step.Key == "C") ? 1 : 2;
        };
        // Either macro may win the lock. The first step is a key press, so this is 1 or 2 and 3 -
        // firstOwner names the other.
        int firstOwner = owner(steps[0]);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            int o = owner(steps[i]);
            if (o != 0) {
                EXPECT_EQ(o, i < 12 ? firstOwner : 3 - firstOwner) << "step " << i;
            }
        }
        // The first macro's last step is its 10 ms gap; the second waits for it to pass.
        EXPECT_EQ(steps[11].step.Kind, "sleep");
        // Step 11 is stamped as its gap begins and step 12 is the second macro's first press;
        // asking for 9 ms of the 10 leaves a little tolerance.
        EXPECT_GE(steps[12].at - steps[11].at, 9ms);
    }
}

// Plays nothing until opened, and notes which thread sent each step.
class GateExecutor : public StepExecutor {
  public:
    explicit GateExecutor(std::shared_future<void> open) : open_(std::move(open)) {}
    Status exec(const Step& step) override {
        ++entered;
        open_.wait();
        std::lock_guard lock(mu_);
        steps_.push_back(step.Key + " " + step.Kind);
        return {};
    }
    std::vector<std::string> steps() const {
        std::lock_guard lock(mu_);
        return steps_;
    }
    std::atomic<int> entered{0};

  private:
    std::shared_future<void> open_;
    mutable std::mutex mu_;
    std::vector<std::string> steps_;
};

// DispatchQueued never holds its caller: a macro whose turn is now plays in a job handed to
// the starter, one whose turn has not come is queued, and the thread playing the macro
// before it plays it next, in the order they came, and tells its reply. Errors and run
// entries are answered on the spot.
TEST(Dispatch, QueuedMacrosWaitWithoutAThreadAndPlayInTurn) {
    testing::LogCapture quiet;
    StarterSpy spy;
    std::promise<void> open;
    auto gate = std::make_shared<GateExecutor>(open.get_future().share());
    auto app = makeApp(gate);
    struct Told {
        std::string reply;
        std::thread::id on;
    };
    std::mutex mu;
    std::vector<Told> told;
    auto replyTo = [&](Result<std::string> r) {
        std::lock_guard lock(mu);
        told.push_back({r ? *r : "ERR " + r.error().message, std::this_thread::get_id()});
    };
    auto toldCount = [&] {
        std::lock_guard lock(mu);
        return told.size();
    };

    // The first macro's turn is now: it plays in the job handed to the starter, and the
    // call returns at once.
    std::thread::id playerThread;
    std::thread first;
    app->DispatchQueued("macro:11", replyTo, [&](std::move_only_function<void()> job) {
        first = std::thread([&playerThread, job = std::move(job)]() mutable {
            playerThread = std::this_thread::get_id();
            job();
        });
    });
    while (gate->entered.load() == 0)
        std::this_thread::yield();
    // Queued behind it from this thread: every call returns while macro:11 still plays.
    const char* queued[] = {"macro:12", "bogus", "macro:11", "run:5", "macro:12"};
    for (const char* c : queued)
        app->DispatchQueued(c, replyTo);
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(told.size(), 2u);  // only the error and the run entry so far
        EXPECT_EQ(told[0].reply, "ERR unrecognized command \"bogus\"");
        EXPECT_EQ(told[1].reply, "OK run:5 five");
    }
    open.set_value();
    first.join();
    for (int i = 0; i < 10000 && toldCount() < 6; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(toldCount(), 6u);
    std::lock_guard lock(mu);
    std::vector<std::string> replies;
    for (std::size_t i = 2; i < told.size(); ++i) {
        replies.push_back(told[i].reply);
        EXPECT_EQ(told[i].on, playerThread) << told[i].reply;
    }
    EXPECT_EQ(replies, (std::vector<std::string>{"OK macro:11 eleven", "OK macro:12 ",
                                                 "OK macro:11 eleven", "OK macro:12 "}));
    // One macro after the other, never interleaved.
    EXPECT_EQ(gate->steps(), (std::vector<std::string>{"A down", "A up", "B down", "B up", "A down",
                                                       "A up", "B down", "B up"}));
}

TEST(Dispatch, RunEntryStartsWhileAMacroPlays) {
    testing::LogCapture quiet;
    StarterSpy spy;
    RecordingExecutor::Options opt;
    opt.realSleep = true;
    auto rec = std::make_shared<RecordingExecutor>(opt);
    auto app = makeApp(rec);
    app->Macros[1] = entry(1, "a-2b", "long");  // a two-second pause in the middle

    // Declared before `macro`, whose destructor waits for the task, so the flag outlives the task
    // even when a failed ASSERT leaves the test early.
    std::atomic<bool> macroDone{false};
    auto macro = std::async(std::launch::async, [&] {
        auto r = app->Dispatch("macro:1");
        macroDone = true;
        return r;
    });
    // A recorded step proves that the macro is past the lock and playing; dispatching sooner could
    // miss the overlap under test.
    while (rec->calls() == 0)
        std::this_thread::sleep_for(1ms);  // the App's lock is held now

    auto run = app->Dispatch("run:5");
    ASSERT_TRUE(run) << run.error().message;
    // Started while the macro still pauses: it did not wait for the lock.
    EXPECT_FALSE(macroDone.load());
    EXPECT_EQ(spy.lines(), (std::vector<std::string>{"true"}));
    ASSERT_TRUE(macro.get());
}

// On a thread that must not wait: what needs no lock, and a dry run's macros, are served;
// a macro that plays for real is left untouched for Dispatch.
TEST(Dispatch, TryDispatchServesOnlyWhatNeverWaits) {
    StarterSpy spy;
    auto rec = std::make_shared<RecordingExecutor>();
    auto app = makeApp(rec);
    struct Case {
        const char* command;
        bool dry;
        bool lockHeld;
        // Errors are written with "ERR " in front, so one field covers a reply, an error and a
        // command left alone.
        std::optional<std::string> reply;  // nullopt: left for Dispatch
    };
    const Case cases[] = {
        {"macro:11", false, true, std::nullopt},
        {"macro:11", true, false, "OK macro:11 eleven"},
        {"run:5", false, true, "OK run:5 five"},
        {"bogus", false, true, "ERR unrecognized command \"bogus\""},
        {"macro:14", false, true, "ERR macro:14: unknown key {NOSUCHKEY}"},
        {"macro:99", true, true, "ERR unknown macro:99"},
    };
    for (const Case& c : cases) {
        testing::LogCapture capture;
        app->Dry = c.dry;
        // Holding the lock stands for a macro playing elsewhere: a case with lockHeld set must be
        // answered without taking it. Unknown entries and parse errors are among these, since both
        // are found before playing.
        std::unique_lock lock(app->mu, std::defer_lock);
        if (c.lockHeld)
            lock.lock();
        auto r = app->TryDispatch(c.command);
        if (c.lockHeld)
            lock.unlock();
        SCOPED_TRACE(c.command);
        if (!c.reply) {
            EXPECT_FALSE(r.has_value());
            EXPECT_TRUE(capture.lines().empty());  // nothing done, nothing logged
            continue;
        }
        ASSERT_TRUE(r.has_value());
        // The outer optional says whether the command was served, the inner result whether it
        // succeeded; **r is the reply text.
        EXPECT_EQ(*r ? **r : "ERR " + r->error().message, *c.reply);
    }
    // Dry lets TryDispatch serve the macro, but its steps still pass through the player to the
    // recorder.
    EXPECT_EQ(rec->calls(), 2u);  // only the one macro served: down and up
    EXPECT_EQ(spy.lines(), (std::vector<std::string>{"true"}));
}

TEST(Dispatch, ManyThreadsOneApp) {
    testing::LogCapture quiet;
    StarterSpy spy;
    auto rec = std::make_shared<RecordingExecutor>();
    auto app = makeApp(rec);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Two of the four commands succeed. Each thread starts at another place in the list,
            // and the 8 x 50 = 400 dispatches spread evenly, 100 to each command, which gives the
            // 200 successes expected below.
            const char* cmds[] = {"macro:11", "run:5", "bogus", "fileid:x_macro:1"};
            for (int i = 0; i < 50; ++i) {
                if (app->Dispatch(cmds[(t + i) % 4]))
                    ++ok;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(ok.load(), 200);
    EXPECT_EQ(rec->calls(), 100u * 2);  // down and up per tap, hold and gap 0
    // One start for each accepted run:5; a lost update in the spy or a start made twice would show
    // here.
    EXPECT_EQ(spy.lines().size(), 100u);
}

}  // namespace
}  // namespace zolt
