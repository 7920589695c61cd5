// Death and interruption in the middle of a run: SIGKILL at random moments, which nothing can
// catch, and Ctrl-C, kill, a hang-up and a closed pipe, which the programs must clean up after
// before they end by that signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "case_label.h"
#include "child_process.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

using testing::PrintTo;

using Clock = std::chrono::steady_clock;

void pause_for(std::chrono::microseconds span) {
    struct timespec wait = {static_cast<time_t>(span.count() / 1000000),
                            static_cast<long>(span.count() % 1000000) * 1000};
    while (nanosleep(&wait, &wait) != 0) {
    }
}

// Watches `dir` until a new file is being written there, that is until a replacement is under
// way; false if the program ended first.
bool wait_for_temp_file(const ChildProgram& child, const std::string& dir) {
    while (!child.ended()) {
        if (new_file_under_way(child.pid(), dir)) {
            return true;
        }
        pause_for(std::chrono::microseconds(100));
    }
    return false;
}

// The files one run of a program rewrites, and the rules of what each must become.
struct Workload : RunFiles {
    std::string (*rules)(std::string_view before) = nullptr;

    // One run without faults tells what each file becomes, which the rules must confirm.
    void record_and_check_after() {
        record_after();
        for (std::size_t i = 0; i < after.size(); ++i) {
            ASSERT_TRUE(after[i] == rules(before[i])) << paths[i] << " is not what it should be";
        }
    }
};

// A large dictionary: 26 letter files of 512 KiB.
Workload large_dictionary(const ScratchDir& scratch) {
    std::vector<std::string> letters;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        letters.push_back(word_list_text(512 * kKiB, static_cast<unsigned>(letter)));
    }
    Workload load{word_list_files(scratch.path(), kUnremark, letters)};
    load.rules = [](std::string_view text) {
        return dictionary_output(text, LineRule::drop_comments_and_empty);
    };
    return load;
}

// Eight DOS text files of 2 MiB for one run of dos2lat.
Workload large_conversion(const ScratchDir& scratch) {
    std::vector<std::pair<std::string, std::string>> texts;
    for (int i = 0; i < 8; ++i) {
        texts.emplace_back("texte" + std::to_string(i) + ".txt",
                           word_list_text(2 * kMiB, static_cast<unsigned>(100 + i)));
    }
    Workload load{text_files(scratch.path(), texts)};
    load.rules = [](std::string_view text) { return converted(text, Direction::dos2lat); };
    return load;
}

struct LoadCase {
    const char* label;
    Workload (*make)(const ScratchDir&);
};

const LoadCase kLoads[] = {{"unremark", large_dictionary}, {"dos2lat", large_conversion}};

class KilledAtRandom : public ::testing::TestWithParam<LoadCase> {};

TEST_P(KilledAtRandom, EveryFileIsExactlyOldOrExactlyNew) {
    ScratchDir scratch;
    Workload load = GetParam().make(scratch);
    load.record_and_check_after();
    if (HasFatalFailure()) {
        return;
    }
    // The moments are drawn over the length of a whole run, measured here; a run that ends
    // before its moment shortens the span for the next ones.
    Clock::time_point start = Clock::now();
    ASSERT_EQ(run_measured(load.run).result.exit_status, 0);
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    load.restore();

    std::mt19937 random(20240604);
    int killed_before_the_end = 0;
    const int rounds = kSanitized ? 8 : 16;
    for (int round = 0; round < rounds; ++round) {
        const auto moment = std::chrono::microseconds(
            std::uniform_int_distribution<long long>(0, span.count())(random));
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " +
                     std::to_string(moment.count()) + " us");
        start = Clock::now();
        ChildProgram child(load.run);
        pause_for(moment);
        child.send(SIGKILL);
        const FinishedRun finished = child.wait();
        const std::size_t renewed = load.expect_each_old_or_new();
        if (finished.result.signal == SIGKILL) {
            killed_before_the_end += renewed < load.paths.size() ? 1 : 0;
            // one replacement at a time: at most its temporary file is left
            EXPECT_LE(temp_files(load.dir).size(), 1u);
            remove_temp_files(load.dir);
        } else {
            EXPECT_EQ(finished.result.exit_status, 0);
            EXPECT_EQ(renewed, load.paths.size());
            EXPECT_EQ(temp_files(load.dir), std::vector<std::string>{});
            span = std::min(
                span, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
        }
        load.restore();
    }
    EXPECT_GT(killed_before_the_end, 0) << "no kill came while the files were being rewritten";
}

INSTANTIATE_TEST_SUITE_P(Loads, KilledAtRandom, ::testing::ValuesIn(kLoads),
                         [](const auto& info) { return std::string(info.param.label); });

// --- signals the programs catch ---------------------------------------------------------------

struct SignalCase {
    const char* label;
    int signal;
    const std::string* program;
};

// A first file big enough that its rewrite is sure to be under way when the signal comes.
constexpr std::size_t kBigFirstFile = 48 * kMiB;

class InterruptedRewrite : public ::testing::TestWithParam<SignalCase> {};

TEST_P(InterruptedRewrite, RemovesTheTemporaryFileAndLeavesTheFileAsItWas) {
    const SignalCase& c = GetParam();
    ScratchDir scratch;
    const std::string big = word_list_text(kBigFirstFile, 7);
    const RunFiles files =
        c.program == &kDos2lat
            ? text_files(scratch.path(), {{"gros.txt", big}, {"petit.txt", "reste\r\n"}})
            : word_list_files(scratch.path(), *c.program, {big});
    const std::string& dir = files.dir;
    const std::vector<std::string> names = list_dir(dir);

    ChildProgram child(files.run);
    ASSERT_TRUE(wait_for_temp_file(child, dir)) << "the run ended before its first rewrite";
    child.send(c.signal);
    const ProgramResult result = child.wait().result;
    // ended by the signal itself, so that a calling script stops too
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(list_dir(dir), names) << "the temporary file must go";
    for (std::size_t i = 0; i < files.paths.size(); ++i) {
        EXPECT_FALSE(files.changed(i)) << files.paths[i] << " was changed";
    }
    EXPECT_EQ(result.out.find("termine."), std::string::npos);
    EXPECT_EQ(result.out.find("Hop, j'ai fini."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRewrite,
                         ::testing::Values(SignalCase{"unremark_SIGINT", SIGINT, &kUnremark},
                                           SignalCase{"unremark_SIGTERM", SIGTERM, &kUnremark},
                                           SignalCase{"headmark_SIGHUP", SIGHUP, &kHeadmark},
                                           SignalCase{"dos2lat_SIGINT", SIGINT, &kDos2lat},
                                           SignalCase{"dos2lat_SIGTERM", SIGTERM, &kDos2lat},
                                           SignalCase{"dos2lat_SIGHUP", SIGHUP, &kDos2lat}),
                         [](const auto& info) { return std::string(info.param.label); });

// Every signal sent from outside whose default ends the process, on a file system that makes
// the new file with a name from the start (FAT, FUSE), the run held while that named file is
// flushed: the name goes, and the run ends by that very signal, which a calling script sees.
std::vector<std::pair<std::string, int>> ending_signals() {
    std::vector<std::pair<std::string, int>> signals = {
        {"SIGINT", SIGINT},           {"SIGTERM", SIGTERM},   {"SIGHUP", SIGHUP},
        {"SIGPIPE", SIGPIPE},         {"SIGQUIT", SIGQUIT},   {"SIGUSR1", SIGUSR1},
        {"SIGUSR2", SIGUSR2},         {"SIGALRM", SIGALRM},   {"SIGVTALRM", SIGVTALRM},
        {"SIGPROF", SIGPROF},         {"SIGXCPU", SIGXCPU},   {"SIGSTKFLT", SIGSTKFLT},
        {"SIGPWR", SIGPWR},           {"SIGRTMIN", SIGRTMIN}, {"SIGRTMIN+1", SIGRTMIN + 1},
        {"SIGRTMAX-1", SIGRTMAX - 1}, {"SIGRTMAX", SIGRTMAX}};
    return signals;
}

class SignalWhileTheNewFileHasAName : public ::testing::TestWithParam<Tool> {
  protected:
    void SetUp() override {
        if (!can_stop_before_rename()) {
            GTEST_SKIP() << kCannotStop;
        }
        // SIGQUIT and SIGXCPU dump a core by default: none is written where the tests run
        struct rlimit core = {};
        ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
        core.rlim_cur = 0;
        ASSERT_EQ(setrlimit(RLIMIT_CORE, &core), 0);
    }

    RunFiles lay_out() {
        RunFiles files = GetParam() == Tool::unremark
                             ? word_list_files(scratch_.path(), kUnremark, {"# note\r\namot\r\n"})
                             : text_files(scratch_.path(), {{"un.txt", "\x82t\x82 un\r\n"},
                                                            {"deux.txt", "\x85 deux\r\n"}});
        files.run = offering(files.run, Offers::exchange_only);
        return files;
    }

    ScratchDir scratch_;
};

TEST_P(SignalWhileTheNewFileHasAName, RemovesItAndEndsByThatSignal) {
    for (const auto& [label, signal] : ending_signals()) {
        SCOPED_TRACE(label);
        RunFiles files = lay_out();
        ChildProgram child(stopping_before_flush(files.run));
        wait_until_stopped(child.pid());
        ASSERT_EQ(temp_files(files.dir).size(), 1u) << "the new file has a name while written";
        child.send(signal);
        child.send(SIGCONT);
        const ProgramResult result = child.wait().result;
        EXPECT_EQ(result.signal, signal) << result.err << result.out;
        files.expect_done_before(0);
        EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
        remove_temp_files(files.dir);  // the next signal's run starts clean all the same
        files.restore();
    }
}

// SIGIO is another program's, or the break of a lease we do not hold (a file on NFS, or one we
// do not own, takes none): it changes nothing, with or without a lease on the file.
TEST_P(SignalWhileTheNewFileHasAName, SigioIsNoInterruption) {
    for (const bool leased : {true, false}) {
        SCOPED_TRACE(leased ? "leased" : "no lease");
        RunFiles files = lay_out();
        files.record_after();
        ProgramRun run = stopping_before_flush(files.run);
        if (!leased) {
            run.env.push_back({"VOXA_TEST_NO_LEASE", "1"});
        }
        ChildProgram child(run);
        wait_until_stopped(child.pid());
        child.send(SIGIO);
        child.send(SIGCONT);
        const ProgramResult result = child.wait().result;
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_status, 0) << result.err << result.out;
        files.expect_done_before(files.paths.size());
        EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
        files.restore();
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, SignalWhileTheNewFileHasAName,
                         ::testing::Values(Tool::unremark, Tool::dos2lat),
                         [](const auto& info) { return std::string(tool_name(info.param)); });

// Ctrl-C at the first letter: once "Nettoie la lettre a..." is out the letter may be in place or
// not, and the line of the interruption says which, at each moment the run is stopped at.
TEST(InterruptedDictionaryTool, NamesTheLastLetterPutInPlace) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    const std::string none = "Interrompu : aucune lettre modifiee.\n";
    const std::string after_a = "Interrompu apres la lettre a : les suivantes restent intactes.\n";
    const struct {
        const char* label;
        ProgramRun (*stopping)(ProgramRun);
        bool announced;  // "Nettoie la lettre a..." is out
        std::size_t done;
        const std::string& said;
    } cases[] = {
        // the new files are flushed together before the first is announced
        {"BeforeTheFlush", stopping_before_flush, false, 0, none},
        // from the exchange on, the signal waits until the letter is in place
        {"BeforeTheExchange", stopping_before_exchange, true, 1, after_a},
        {"AfterTheRename", stopping_after_rename, true, 1, after_a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir scratch;
        RunFiles files =
            word_list_files(scratch.path(), kUnremark, {"# note\r\namot\r\n", "# b\nbmot\n"});
        files.record_after();
        ChildProgram child(c.stopping(files.run));
        wait_until_stopped(child.pid());
        child.send(SIGINT);
        child.send(SIGCONT);
        const ProgramResult result = child.wait().result;
        EXPECT_EQ(result.signal, SIGINT);
        EXPECT_EQ(result.out.ends_with("Nettoie la lettre a...\n"), c.announced) << result.out;
        EXPECT_EQ(result.out.find("lettre b"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, c.said);
        files.expect_done_before(c.done);
        EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
    }
}

// Started under nohup, or in the background by a shell without job control, a program has
// these signals ignored from the start; they must not stop it then.
TEST(IgnoredSignal, LeavesTheRunToFinish) {
    for (int sig : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        ScratchDir scratch;
        WordList words(scratch / "lexique");
        words.write('a', word_list_text(kBigFirstFile / 4, 8));
        ChildProgram child(dictionary_run(kUnremark, words.dir()), {sig});
        ASSERT_TRUE(wait_for_temp_file(child, words.dir()));
        child.send(sig);
        const ProgramResult result = child.wait().result;
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_TRUE(result.out.ends_with("Hop, j'ai fini.\n"));
        EXPECT_EQ(words.read('b'), "bmot\n");
        EXPECT_EQ(temp_files(words.dir()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace voxa::testing
