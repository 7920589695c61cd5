// The queue of replacements, the one way the tools put files in place: its order, when it
// gives way, and what it tells of each file, at both paces, on files in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "case_label.h"
#include "program_runner.h"
#include "safefile/safe_file.h"

namespace voxa::testing {
namespace {

using testing::PrintTo;

using Pace = ReplacementQueue::Pace;

// Writes each file's name in capitals after its old content, and keeps all it is told, in order.
struct RecordingRun : ReplacementRun {
    std::vector<std::string> names;                  // by ticket
    std::function<void(std::size_t)> while_writing;  // called as a file is written
    std::vector<std::string> events;                 // "announce 1", "write 0", "report 2 ..."
    std::vector<std::pair<std::size_t, Outcome>> outcomes;

    Written write(std::size_t ticket, FileReplacement& out) override {
        events.push_back("write " + std::to_string(ticket));
        char block[256];
        for (long got; (got = out.input().read(block, sizeof block)) > 0;) {
            out.write(block, static_cast<std::size_t>(got));
        }
        out.write("+" + names[ticket] + "\n");
        if (while_writing) {
            while_writing(ticket);
        }
        return Written::ready;
    }
    bool announce(std::size_t ticket) override {
        events.push_back("announce " + std::to_string(ticket));
        return true;
    }
    bool report(std::size_t ticket, const Outcome& outcome) override {
        events.push_back("report " + std::to_string(ticket) + (outcome.done() ? " done" : ""));
        outcomes.emplace_back(ticket, outcome);
        return true;
    }
};

std::string after(const std::string& before, const std::string& name) {
    return before + "+" + name + "\n";
}

// a, b and c, each holding its name, handed to the queue in that order.
bool hand_over_three(const ScratchDir& dir, RecordingRun& run, ReplacementQueue& queue) {
    for (const char* name : {"a", "b", "c"}) {
        write_file(dir / name, std::string(name) + "\n");
        run.names.push_back(name);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (!queue.replace(i, dir / run.names[i])) {
            return false;
        }
    }
    return true;
}

// Where new files need a name at once (Windows), each waits alone: there is no batch.
#ifdef _WIN32
constexpr bool kBatched = false;
#else
constexpr bool kBatched = true;
#endif
constexpr const char* kNoBatch = "new files need a name here, and each waits alone";

const char* pace_name(Pace pace) {
    return pace == Pace::together ? "together" : "one by one";
}

// `check` at each pace, on a fresh queue that a, b and c were handed over to.
template <typename Check>
void at_each_pace_with_three(Check check) {
    for (Pace pace : {Pace::together, Pace::one_by_one}) {
        SCOPED_TRACE(pace_name(pace));
        ScratchDir dir;
        RecordingRun run;
        ReplacementQueue queue(pace, run);
        ASSERT_TRUE(hand_over_three(dir, run, queue));
        check(pace, dir, run, queue);
    }
}

// Three files taken whole, in order, announced as each pace says.
TEST(ReplacementQueue, PutsFilesInPlaceInOrderAndTellsEach) {
    at_each_pace_with_three(
        [](Pace pace, const ScratchDir& dir, RecordingRun& run, ReplacementQueue& queue) {
            // nothing is in place before the end of the run
            if (kBatched) {
                EXPECT_EQ(read_file(dir / "a"), "a\n");
            }
            ASSERT_TRUE(queue.finish());
            for (const std::string& name : run.names) {
                EXPECT_EQ(read_file(dir / name), after(name + "\n", name));
            }
            const std::vector<std::string> expected =
                !kBatched ? std::vector<std::string>{"write 0", "announce 0", "report 0 done",
                                                     "write 1", "announce 1", "report 1 done",
                                                     "write 2", "announce 2", "report 2 done"}
                : pace == Pace::together
                    ? std::vector<std::string>{"write 0",      "write 1",       "write 2",
                                               "announce 0",   "report 0 done", "report 1 done",
                                               "report 2 done"}
                    : std::vector<std::string>{"write 0",       "write 1",       "write 2",
                                               "announce 0",    "report 0 done", "announce 1",
                                               "report 1 done", "announce 2",    "report 2 done"};
            EXPECT_EQ(run.events, expected);
            EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
        });
}

struct ChangeCase {
    const char* label;
    std::size_t changed;  // the file another writer changes while the others are written
};

class ChangeWhileWaiting : public ::testing::TestWithParam<ChangeCase> {};

// Another writer changes a file that waits: the files before it are done, it keeps the
// change, those after it stay as they were and are not told of, and the run stops.
TEST_P(ChangeWhileWaiting, StopsTheRunAtThatFile) {
    if (!kBatched) {
        GTEST_SKIP() << kNoBatch;
    }
    const std::size_t changed = GetParam().changed;
    at_each_pace_with_three(
        [changed](Pace, const ScratchDir& dir, RecordingRun& run, ReplacementQueue& queue) {
            write_file(dir / run.names[changed], "autre ecrivain\n");
            EXPECT_FALSE(queue.finish());
            for (std::size_t i = 0; i < 3; ++i) {
                const std::string& name = run.names[i];
                const std::string expected = i < changed    ? after(name + "\n", name)
                                             : i == changed ? "autre ecrivain\n"
                                                            : name + "\n";
                EXPECT_EQ(read_file(dir / name), expected) << name;
            }
            ASSERT_EQ(run.outcomes.size(), changed + 1);
            EXPECT_EQ(run.outcomes.back().first, changed);
            EXPECT_EQ(run.outcomes.back().second.status, ReplaceStatus::changed);
            EXPECT_FALSE(run.outcomes.back().second.run_goes_on());
            EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
            // the queue takes nothing more once the run stopped
            EXPECT_FALSE(queue.replace(3, dir / "a"));
        });
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeWhileWaiting,
                         ::testing::Values(ChangeCase{"First", 0}, ChangeCase{"Middle", 1},
                                           ChangeCase{"Last", 2}),
                         [](const auto& info) { return std::string(info.param.label); });

// A file named again, or through a link, while its new content waits: the files waiting go
// first, and it is read again from what they made.
TEST(ReplacementQueue, AFileAlreadyWaitingIsPutInPlaceBeforeItIsReadAgain) {
    for (Pace pace : {Pace::together, Pace::one_by_one}) {
        SCOPED_TRACE(pace_name(pace));
        ScratchDir dir;
        write_file(dir / "a", "a\n");
        std::vector<std::string> paths = {dir / "a", dir / "a"};
#ifndef _WIN32  // Wine makes no symbolic links
        std::filesystem::create_symlink("a", dir / "lien");
        paths.push_back(dir / "lien");
#endif
        RecordingRun run;
        ReplacementQueue queue(pace, run);
        std::string expected = "a\n";
        for (std::size_t i = 0; i < paths.size(); ++i) {
            run.names.push_back(std::to_string(i));
            ASSERT_TRUE(queue.replace(i, paths[i]));
            expected = after(expected, run.names[i]);
        }
        ASSERT_TRUE(queue.finish());
        EXPECT_EQ(read_file(dir / "a"), expected);
        ASSERT_EQ(run.outcomes.size(), paths.size());
        for (const auto& [ticket, outcome] : run.outcomes) {
            EXPECT_TRUE(outcome.done()) << ticket;
        }
    }
}

// A failure before a file's turn is told in its turn: after the files before it are in place,
// and the files after it are not touched.
TEST(ReplacementQueue, AFailureIsToldInItsTurnAndEndsTheRun) {
    for (Pace pace : {Pace::together, Pace::one_by_one}) {
        SCOPED_TRACE(pace_name(pace));
        ScratchDir dir;
        write_file(dir / "a", "a\n");
        write_file(dir / "c", "c\n");
        RecordingRun run;
        run.names = {"a", "absent", "c"};
        ReplacementQueue queue(pace, run);
        ASSERT_TRUE(queue.replace(0, dir / "a"));
        EXPECT_FALSE(queue.replace(1, dir / "absent"));
        EXPECT_FALSE(queue.replace(2, dir / "c"));
        EXPECT_FALSE(queue.finish());
        EXPECT_EQ(read_file(dir / "a"), after("a\n", "a"));
        EXPECT_EQ(read_file(dir / "c"), "c\n");
        ASSERT_EQ(run.outcomes.size(), 2u);
        EXPECT_TRUE(run.outcomes[0].second.done());
        EXPECT_EQ(run.outcomes[1].first, 1u);
        EXPECT_EQ(run.outcomes[1].second.step, Outcome::Step::open);
        EXPECT_EQ(run.outcomes[1].second.opened, OpenStatus::cannot_open);
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "c"}));
    }
}

// A file left as it is, on the run's word, is no failure: told in its turn, and the run goes on.
TEST(ReplacementQueue, AFileTheRunDoesNotWantIsLeftAndToldInItsTurn) {
    if (!kBatched) {
        GTEST_SKIP() << kNoBatch;
    }
    struct Picky : RecordingRun {
        bool wanted(std::size_t ticket, const InputFile&) override { return ticket != 1; }
    };
    ScratchDir dir;
    Picky run;
    run.names = {"a", "b", "c"};
    ReplacementQueue queue(Pace::together, run);
    for (std::size_t i = 0; i < 3; ++i) {
        write_file(dir / run.names[i], run.names[i] + "\n");
        ASSERT_TRUE(queue.replace(i, dir / run.names[i]));
    }
    ASSERT_TRUE(queue.finish());
    EXPECT_EQ(read_file(dir / "b"), "b\n");
    EXPECT_EQ(read_file(dir / "c"), after("c\n", "c"));
    ASSERT_EQ(run.outcomes.size(), 3u);
    EXPECT_EQ(run.outcomes[1].second.step, Outcome::Step::skipped);
    EXPECT_TRUE(run.outcomes[1].second.left);
    EXPECT_EQ(run.events, (std::vector<std::string>{"write 0", "write 2", "announce 0",
                                                    "report 0 done", "report 1", "report 2 done"}));
}

// More files than may wait at once: they go in turns of the queue's size.
TEST(ReplacementQueue, AFullQueueIsPutInPlaceBeforeTheNextFile) {
    if (!kBatched) {
        GTEST_SKIP() << kNoBatch;
    }
    ScratchDir dir;
    RecordingRun run;
    ReplacementQueue queue(Pace::together, run);
    const std::size_t count = ReplacementQueue::kMaxFiles + 1;
    for (std::size_t i = 0; i < count; ++i) {
        run.names.push_back("f" + std::to_string(i));
        write_file(dir / run.names[i], "x\n");
        ASSERT_TRUE(queue.replace(i, dir / run.names[i]));
    }
    // the first turn is in place; the last file still waits
    EXPECT_EQ(read_file(dir / run.names[0]), after("x\n", run.names[0]));
    EXPECT_EQ(read_file(dir / run.names[count - 1]), "x\n");
    ASSERT_TRUE(queue.finish());
    EXPECT_EQ(read_file(dir / run.names[count - 1]), after("x\n", run.names[count - 1]));
    std::vector<std::string> announced;
    for (const std::string& event : run.events) {
        if (event.starts_with("announce")) {
            announced.push_back(event);
        }
    }
    EXPECT_EQ(announced,
              (std::vector<std::string>{"announce 0", "announce " + std::to_string(count - 1)}));
}

// A large file goes alone: the files before it first; at the together pace it is announced
// before it is written, since its writing takes a while.
TEST(ReplacementQueue, ALargeFileGoesAloneAnnouncedFirst) {
    ScratchDir dir;
    write_file(dir / "petit", "p\n");
    const std::string large(ReplacementQueue::kMaxBytes + 1, 'g');
    write_file(dir / "grand", large);
    RecordingRun run;
    run.names = {"petit", "grand"};
    ReplacementQueue queue(Pace::together, run);
    ASSERT_TRUE(queue.replace(0, dir / "petit"));
    ASSERT_TRUE(queue.replace(1, dir / "grand"));
    // in place already, told and done: nothing of it waits
    EXPECT_TRUE(read_file(dir / "grand") == after(large, "grand"));
    ASSERT_TRUE(queue.finish());
    EXPECT_EQ(run.events, (std::vector<std::string>{"write 0", "announce 0", "report 0 done",
                                                    "announce 1", "write 1", "report 1 done"}));
}

}  // namespace
}  // namespace voxa::testing
