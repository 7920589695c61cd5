// The faults of daily use: a reader of our output that goes away, output that cannot be written,
// a signal at the moment of the rename, a log that an interrupted run leaves, memory that runs
// out in the middle of a line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

// Where a test puts a pipe for the program's shell to take as its standard output: above any
// descriptor that the test itself holds.
constexpr int kOutputFd = 9;
constexpr const char* kOutputError = "Erreur d'ecriture sur la sortie standard !\n";
// the same on a full device, which says why
constexpr const char* kFullOutputError =
    "Erreur d'ecriture sur la sortie standard ! (plus de place sur le disque)\n";

// The run with its standard output sent where `redirect` says, by a shell that then becomes it.
ProgramRun redirected(ProgramRun run, const std::string& redirect) {
    // the program as it is started, under the emulator in a cross build; the shell is the host's
    const ExecCommand command = exec_command(run);
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + redirect, command.file};
    args.insert(args.end(), command.argv.begin() + 1, command.argv.end());
    run.program = "/bin/sh";
    run.args = args;
    run.host_program = true;
    return run;
}

// A word list or two text files, the first to be taken big enough to be under way for a while.
RunFiles daily_files(const ScratchDir& scratch, Tool tool) {
    if (tool == Tool::unremark) {
        return word_list_files(scratch.path(), kUnremark, {word_list_text(4 * kMiB, 1)});
    }
    return text_files(scratch.path(),
                      {{"a.txt", word_list_text(4 * kMiB, 2)}, {"b.txt", "\x82t\x82\r\n"}});
}

// What a run says as it begins its first file.
std::string first_announced(Tool tool) {
    return tool == Tool::unremark ? "Nettoie la lettre a...\n" : "Traitement de a.txt...";
}

class DailyFault : public ::testing::TestWithParam<Tool> {};

// Output to a full device: the dictionary tools ask nothing they could not show, the converter
// converts nothing it could not announce, and both say why on standard error.
TEST_P(DailyFault, OutputThatCannotBeWrittenStopsTheRun) {
    ScratchDir scratch;
    const RunFiles files = daily_files(scratch, GetParam());
    const ProgramResult result = run_program(redirected(files.run, ">/dev/full"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, kFullOutputError);
    files.expect_unchanged();
}

// The help, the version and the usage are all a run was asked for: when they cannot be written,
// the run says so where it still can.
TEST(AnswerThatCannotBeWritten, SaysSoOnStandardError) {
    struct Case {
        const std::string& program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {kUnremark, {"--help"}}, {kUnremark, {"--version"}},
        {kDos2lat, {"--help"}},  {kDos2lat, {"--version"}},
        {kDos2lat, {}},  // no file named: the usage
    };
    for (const Case& c : cases) {
        ProgramRun run;
        run.program = c.program;
        run.args = c.args;
        run.no_input = true;
        SCOPED_TRACE(c.program + " " + (c.args.empty() ? std::string("(usage)") : c.args[0]));
        const ProgramResult result = run_program(redirected(run, ">/dev/full"));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, kFullOutputError);
    }
}

// A reader that is gone before we write anything: the default action of SIGPIPE ends the run,
// or, where whoever started us ignores it, the failed write does.
TEST_P(DailyFault, AClosedPipeAsOutputChangesNothing) {
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE at its default");
        ScratchDir scratch;
        const RunFiles files = daily_files(scratch, GetParam());
        int pipe_ends[2];
        ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
        close(pipe_ends[0]);
        ASSERT_EQ(fcntl(pipe_ends[1], F_SETFD, 0), 0);  // inherited
        ASSERT_EQ(dup2(pipe_ends[1], kOutputFd), kOutputFd);
        close(pipe_ends[1]);
        ChildProgram child(redirected(files.run, ">&9"),
                           ignored ? std::vector<int>{SIGPIPE} : std::vector<int>{});
        close(kOutputFd);
        const ProgramResult result = child.wait().result;
        if (ignored) {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.err, kOutputError);
        } else {
            EXPECT_EQ(result.signal, SIGPIPE);
        }
        files.expect_unchanged();
    }
}

// `unremark | head -3`: the reader goes away once the first file is under way. The run ends by
// SIGPIPE at its next report, its temporary file gone; or, where the reader goes only after the
// run has written its last report (a loaded machine), the run ends as a whole run does.
TEST_P(DailyFault, AReaderThatGoesAwayMidRunLeavesNoTemporaryFile) {
    ScratchDir scratch;
    const RunFiles files = daily_files(scratch, GetParam());
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    ASSERT_EQ(dup2(pipe_ends[1], kOutputFd), kOutputFd);
    close(pipe_ends[1]);
    ChildProgram child(redirected(files.run, ">&9"));
    close(kOutputFd);
    std::string seen;
    char block[4096];
    while (seen.find(first_announced(GetParam())) == std::string::npos) {
        const ssize_t got = read(pipe_ends[0], block, sizeof block);
        ASSERT_GT(got, 0) << "the run ended before its first file: " << seen;
        seen.append(block, static_cast<std::size_t>(got));
    }
    close(pipe_ends[0]);
    const ProgramResult result = child.wait().result;
    if (result.signal != SIGPIPE) {
        EXPECT_EQ(result.signal, 0) << "neither SIGPIPE nor an end by itself";
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_TRUE(files.changed(0)) << "a run that ended by itself did its first file";
    }
    EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
}

// A signal that comes as the first file is being renamed waits until that file is reported: the
// file replaced is a file announced as done, and nothing else is touched.
TEST_P(DailyFault, ASignalDuringTheRenameWaitsForTheReport) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        ScratchDir scratch;
        const RunFiles files = daily_files(scratch, GetParam());
        ChildProgram child(stopping_before_rename(files.run));
        wait_until_stopped(child.pid());
        child.send(signal);
        child.send(SIGCONT);
        const ProgramResult result = child.wait().result;
        EXPECT_EQ(result.signal, signal);
        EXPECT_TRUE(files.changed(0)) << "the rename was under way: it is done";
        EXPECT_FALSE(files.changed(1));
        EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
        if (GetParam() == Tool::unremark) {
            EXPECT_TRUE(result.out.ends_with("Nettoie la lettre a...\n")) << result.out;
        } else {
            EXPECT_EQ(result.out, "Traitement de a.txt...termine.\n");
        }
    }
}

// `unremark > log` killed in the middle: the log shows how far it went.
TEST(InterruptedLog, ShowsEveryLetterBegun) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    ScratchDir scratch;
    const RunFiles files = daily_files(scratch, Tool::unremark);
    ChildProgram child(
        stopping_before_rename(redirected(files.run, ">'" + scratch / "journal" + "'")));
    wait_until_stopped(child.pid());
    child.send(SIGKILL);
    child.wait();
    EXPECT_TRUE(read_file(scratch / "journal").ends_with("Nettoie la lettre a...\n"))
        << read_file(scratch / "journal");
}

INSTANTIATE_TEST_SUITE_P(Tools, DailyFault, ::testing::Values(Tool::unremark, Tool::dos2lat),
                         [](const auto& info) { return std::string(tool_name(info.param)); });

// A line longer than the memory allowed, which once ended the letter with "Pas assez de memoire",
// is rewritten in the memory of any other: it is never held whole.
TEST(MemoryLimit, ALineLongerThanTheLimitIsRewrittenAll) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
    }
    if (programs_emulated()) {
        GTEST_SKIP() << "under qemu-user the address-space limit binds the emulator, which "
                        "reserves the program's memory in its own way";
    }
    ScratchDir scratch;
    WordList words(scratch / "lexique");
    words.write('c', std::string(40 * kMiB, 'x') + "\n");
    ProgramRun run = dictionary_run(kUnremark, words.dir());
    run.memory_limit = 120000LL * 1024;
    words.write('d', "# " + std::string(40 * kMiB, 'c') + "\r\ndmot\r\n");
    const ProgramResult result = run_measured(run).result;
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.ends_with("Hop, j'ai fini.\n")) << result.out;
    // not EXPECT_EQ: a failure would print mebibytes
    EXPECT_TRUE(words.read('c') == std::string(40 * kMiB, 'x') + "\n");
    EXPECT_TRUE(words.read('d') == "dmot\n");
    EXPECT_EQ(temp_files(words.dir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace voxa::testing
