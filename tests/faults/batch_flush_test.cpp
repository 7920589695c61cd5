// The files of a batch are flushed to disk by several threads at once: whichever thread flushes
// a file and in whatever order, each file is flushed once, a failed flush stops the run before
// any file of the batch takes its place and names that file with its cause, and an interruption
// while the threads flush ends the run with every file as it was. Each case runs with the
// threads (VOXA_FLUSH_THREADS=8) and without them (1), which must agree.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kThreadCounts[] = {"8", "1"};

ProgramRun with_flush_threads(ProgramRun run, const std::string& count) {
    run.env.push_back({"VOXA_FLUSH_THREADS", count});
    return run;
}

// Files enough for every thread of a batch, each with content of its own.
RunFiles lay_out(Tool tool, const std::string& root) {
    if (tool == Tool::unremark) {
        return word_list_files(root, kUnremark, {});
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 12; ++i) {
        files.push_back(
            {"f" + std::to_string(i) + ".txt",
             std::to_string(i) + " caf\x82 \x85 la ligne " + std::string(i, 'x') + "\r\n"});
    }
    return text_files(root, files);
}

// The beginning of what file `k` becomes, which no other file's new content begins with.
std::string own_start(const RunFiles& files, std::size_t k) {
    const std::string start = files.after[k].substr(0, 48);
    for (std::size_t i = 0; i < files.after.size(); ++i) {
        EXPECT_TRUE(i == k || !files.after[i].starts_with(start)) << files.paths[i];
    }
    return start;
}

std::string file_name(const std::string& path) {
    return fs::path(path).filename().string();
}

struct FailingCase {
    const char* label;
    Tool tool;
    bool last;  // the batch's last file fails, else its second
};

void PrintTo(const FailingCase& c, std::ostream* os) {
    *os << c.label;
}

const FailingCase kFailingCases[] = {
    {"unremark_second", Tool::unremark, false},
    {"unremark_last", Tool::unremark, true},
    {"dos2lat_second", Tool::dos2lat, false},
    {"dos2lat_last", Tool::dos2lat, true},
};

class FailedFlushInABatch : public ::testing::TestWithParam<FailingCase> {
  protected:
    void SetUp() override {
        if (!can_stop_before_rename()) {
            GTEST_SKIP() << kCannotStop;
        }
    }
    ScratchDir scratch_;
};

// The files before the one whose flush fails are done and reported, that one is named with the
// cause, and the files after it are neither touched nor reported.
TEST_P(FailedFlushInABatch, StopsBeforeAnyLaterFileTakesItsPlace) {
    const FailingCase& c = GetParam();
    RunFiles files = lay_out(c.tool, scratch_.path());
    files.record_after();
    const std::size_t failing = c.last ? files.paths.size() - 1 : 1;
    for (const char* threads : kThreadCounts) {
        SCOPED_TRACE(std::string("VOXA_FLUSH_THREADS=") + threads);
        ProgramRun run = with_flush_threads(files.run, threads);
        run.env.push_back({"LD_PRELOAD", PRELOAD_SHIM_PATH});
        run.env.push_back({"VOXA_TEST_EIO_IN_FLUSH_OF", own_start(files, failing)});
        run.env.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0"});
        const ProgramResult result = run_program(run);
        EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
        const std::string name = file_name(files.paths[failing]);
        if (c.tool == Tool::unremark) {
            EXPECT_EQ(result.err, "Erreur d'ecriture pour fichier " + files.paths[failing] +
                                      ", il reste intact ! (erreur d'entree-sortie)\n");
            EXPECT_TRUE(result.out.ends_with("Nettoie la lettre " + name.substr(0, 1) + "...\n"))
                << result.out;
        } else {
            std::string expected;
            for (std::size_t i = 0; i < failing; ++i) {
                expected += "Traitement de " + file_name(files.paths[i]) + "...termine.\n";
            }
            expected += "Traitement de " + name + "...Erreur d'ecriture, Fichier " + name +
                        " laisse intact ! (erreur d'entree-sortie)\n";
            EXPECT_EQ(result.out, expected);
        }
        files.expect_done_before(failing);
        EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
        files.restore();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedFlushInABatch, ::testing::ValuesIn(kFailingCases),
                         [](const auto& info) { return std::string(info.param.label); });

class BatchFlush : public ::testing::TestWithParam<Tool> {
  protected:
    void SetUp() override {
        if (!can_stop_before_rename()) {
            GTEST_SKIP() << kCannotStop;
        }
    }
    ScratchDir scratch_;
};

// The flushes of files and of directories, "<files> <directories>", and what each file became.
struct Flushed {
    std::string counts;
    std::vector<std::string> contents;
};

// Every file flushed exactly once, and the directory as often, with the threads as without, to
// the same bytes.
TEST_P(BatchFlush, FlushesEachFileOnceToTheSameBytes) {
    RunFiles files = lay_out(GetParam(), scratch_.path());
    std::vector<Flushed> runs;
    for (const char* threads : kThreadCounts) {
        SCOPED_TRACE(std::string("VOXA_FLUSH_THREADS=") + threads);
        const std::string count_file = scratch_ / "flushes";
        ProgramRun run = with_flush_threads(files.run, threads);
        run.env.push_back({"LD_PRELOAD", PRELOAD_SHIM_PATH});
        run.env.push_back({"VOXA_TEST_COUNT_FLUSHES", count_file});
        run.env.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0"});
        const ProgramResult result = run_program(run);
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        Flushed flushed{read_file(count_file), {}};
        for (const std::string& path : files.paths) {
            flushed.contents.push_back(read_file(path));
        }
        runs.push_back(flushed);
        files.restore();
    }
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].counts, runs[1].counts);
    EXPECT_TRUE(runs[0].counts.starts_with(std::to_string(files.paths.size()) + " "))
        << runs[0].counts;
    EXPECT_TRUE(runs[0].contents == runs[1].contents);
    for (std::size_t i = 0; i < files.paths.size(); ++i) {
        EXPECT_NE(runs[0].contents[i], files.before[i]) << files.paths[i];
    }
}

// How many threads process `pid` has.
std::size_t thread_count(pid_t pid) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// SIGINT or SIGTERM while a thread of the batch is held in its flush: the run ends by that
// signal, every file as it was and nothing left beside them.
TEST_P(BatchFlush, AnInterruptionWhileTheThreadsFlushLeavesEveryFile) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        RunFiles files = lay_out(GetParam(), scratch_.path());
        ChildProgram child(stopping_before_flush(with_flush_threads(files.run, "8")));
        wait_until_stopped(child.pid());
        EXPECT_GT(thread_count(child.pid()), 1u) << "the flush is the threads'";
        child.send(signal);
        child.send(SIGCONT);
        const ProgramResult result = child.wait().result;
        EXPECT_EQ(result.signal, signal) << result.err << result.out;
        files.expect_done_before(0);
        EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
        files.restore();
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, BatchFlush, ::testing::Values(Tool::unremark, Tool::dos2lat),
                         [](const auto& info) { return std::string(tool_name(info.param)); });

}  // namespace
}  // namespace voxa::testing
