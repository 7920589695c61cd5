// Another program that writes a file while a tool works on it: its change is never undone,
// however it writes. A file it holds open for writing or mapped writable is refused at once; a
// writer that comes later breaks the tool's lease and the file is left with the writer's change;
// a file another program holds a lease on is named as held, not as missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

constexpr const char* kInUse = " (fichier utilise par un autre programme)";

// The first file the run takes, for either tool.
struct Job {
    RunFiles files;
    bool dictionary;
    std::string shown;  // the first file as the messages name it
};

Job job_for(Tool tool, const ScratchDir& scratch) {
    if (tool == Tool::unremark) {
        RunFiles files = word_list_files(scratch.path(), kUnremark, {"# note\r\namot\r\n"});
        const std::string shown = files.paths[0];
        return {std::move(files), true, shown};
    }
    RunFiles files =
        text_files(scratch.path(), {{"un.txt", "caf\x82\r\n"}, {"deux.txt", "\x85\r\n"}});
    return {std::move(files), false, "un.txt"};
}

std::string said(const ProgramResult& result) {
    return result.out + result.err;
}

// Whether a program here gets a lease on a file of `dir`, as the tools ask for one; not, for
// instance, under an emulator that does not pass the call on.
bool leases_here(const ScratchDir& dir) {
    const std::string probe = dir / "bail";
    write_file(probe, "x");
    const int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    const bool leased =
        fd >= 0 && fcntl(fd, F_SETSIG, SIGRTMIN) == 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (fd >= 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        close(fd);
    }
    unlink(probe.c_str());
    return leased;
}

class OtherWriter : public ::testing::TestWithParam<Tool> {
  protected:
    void SetUp() override {
        if (!leases_here(scratch_)) {
            GTEST_SKIP() << "no lease can be had here: the tools fall back on the file's times";
        }
    }
    ScratchDir scratch_;
};

// A program that has the file mapped, shared and writable, with a page already written: the
// kernel would not even mark its next writes on the file's times. The file is refused at once,
// untouched, and the writer's next change stays.
TEST_P(OtherWriter, AFileMappedWritableIsRefusedAtOnce) {
    ScratchDir scratch;
    Job job = job_for(GetParam(), scratch);
    const std::string& path = job.files.paths[0];
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::size_t size = job.files.before[0].size();
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    close(fd);  // the mapping alone keeps it open for writing
    auto* bytes = static_cast<char*>(mapped);
    bytes[0] = 'X';
    const ProgramResult result = run_program(job.files.run);
    bytes[1] = 'Y';  // the writer goes on
    msync(mapped, size, MS_SYNC);
    munmap(mapped, size);
    EXPECT_EQ(result.exit_status, 1) << said(result);
    EXPECT_NE(said(result).find(job.shown + kInUse), std::string::npos) << said(result);
    std::string expected = job.files.before[0];
    expected[0] = 'X';
    expected[1] = 'Y';
    EXPECT_EQ(read_file(path), expected);
    for (std::size_t i = 1; i < job.files.paths.size(); ++i) {
        EXPECT_TRUE(read_file(job.files.paths[i]) == job.files.before[i]) << job.files.paths[i];
    }
    EXPECT_EQ(temp_files(job.files.dir), std::vector<std::string>{});
}

// A program that holds the file open for writing when the run starts.
TEST_P(OtherWriter, AFileOpenForWritingIsRefusedAtOnce) {
    ScratchDir scratch;
    Job job = job_for(GetParam(), scratch);
    const int fd = open(job.files.paths[0].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const ProgramResult result = run_program(job.files.run);
    ASSERT_EQ(write(fd, "fin\n", 4), 4);
    close(fd);
    EXPECT_EQ(result.exit_status, 1) << said(result);
    EXPECT_NE(said(result).find(job.shown + kInUse), std::string::npos) << said(result);
    EXPECT_EQ(read_file(job.files.paths[0]), job.files.before[0] + "fin\n");
}

// A writer that comes once the file is read, while the new content waits to be flushed: it does
// not wait for the run (the lease is given back at once), and its change stays.
TEST_P(OtherWriter, AWriterThatComesLaterKeepsItsChange) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    struct Way {
        const char* label;
        std::function<void(const std::string&)> write;
        std::function<std::string(const std::string&)> leaves;  // from the old content
    };
    const Way ways[] = {
        {"OpenedForWriting",
         [](const std::string& path) {
             const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
             EXPECT_GE(fd, 0);
             close(fd);
         },
         [](const std::string& old) { return old; }},
        {"OpenedAndTruncated",
         [](const std::string& path) {
             const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
             EXPECT_GE(fd, 0);
             close(fd);
         },
         [](const std::string&) { return std::string(); }},
        {"Truncated", [](const std::string& path) { EXPECT_EQ(truncate(path.c_str(), 1), 0); },
         [](const std::string& old) { return old.substr(0, 1); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.label);
        ScratchDir scratch;
        Job job = job_for(GetParam(), scratch);
        ChildProgram child(stopping_before_flush(job.files.run));
        wait_until_stopped(child.pid());
        // the writer waits on the stopped run's lease until the run gives it back
        std::thread writer(way.write, job.files.paths[0]);
        usleep(100 * 1000);  // long enough for the writer to meet the lease
        child.send(SIGCONT);
        writer.join();
        const ProgramResult result = child.wait().result;
        EXPECT_EQ(result.exit_status, 1) << said(result);
        EXPECT_NE(
            said(result).find(job.shown + (job.dictionary ? " a change pendant le traitement"
                                                          : " a change pendant le traitement")),
            std::string::npos)
            << said(result);
        EXPECT_EQ(read_file(job.files.paths[0]), way.leaves(job.files.before[0]));
        EXPECT_EQ(temp_files(job.files.dir), std::vector<std::string>{});
    }
}

// Each step of the commit at which a change through a handle held on the old file is tried: the
// run stops there, and takes the change as it goes on. Where names are swapped the change is
// kept; where the file read is renamed over (FUSE, NFS) it is told, and so it is once the file
// read is being closed, which only the lease's break can tell.
struct CommitStep {
    const char* label;
    ProgramRun (*stopping)(ProgramRun);
    Offers offers;
    bool kept;
    bool heard_only_by_a_lease = false;
};
const CommitStep kCommitSteps[] = {
    {"BeforeTheExchange", stopping_before_exchange, Offers::unnamed_and_exchange, true},
    {"AfterTheExchange", stopping_after_rename, Offers::unnamed_and_exchange, true},
    {"BeforeTheOldNameGoes", stopping_before_unlink, Offers::unnamed_and_exchange, true},
    {"AfterTheOldNameWent", stopping_after_unlink, Offers::unnamed_and_exchange, true},
    {"AsTheFileReadIsClosed", stopping_before_closing_nameless, Offers::unnamed_and_exchange, false,
     true},
    {"BeforeTheRename", stopping_before_rename, Offers::neither, false},
    {"AfterTheRename", stopping_after_rename, Offers::neither, false},
    {"AsTheFileReadIsClosedAfterTheRename", stopping_before_closing_nameless, Offers::neither,
     false, true},
};

// How another program changes the file through a handle of its own, which reaches the file read
// whatever name it has then, or none: the path of the handle under /proc.
struct HandleChange {
    const char* label;
    void (*change)(const std::string& handle_path);
    std::string (*leaves)(const std::string& old);
};
const HandleChange kHandleChanges[] = {
    {"Truncated", [](const std::string& handle) { EXPECT_EQ(truncate(handle.c_str(), 1), 0); },
     [](const std::string& old) { return old.substr(0, 1); }},
    {"Appended",
     [](const std::string& handle) {
         const int fd = open(handle.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         EXPECT_GE(fd, 0) << std::strerror(errno);
         EXPECT_EQ(write(fd, "fin\n", 4), 4);
         close(fd);
     },
     [](const std::string& old) { return old + "fin\n"; }},
    {"RewrittenToTheSameSize",
     [](const std::string& handle) {
         const int fd = open(handle.c_str(), O_WRONLY | O_CLOEXEC);
         EXPECT_GE(fd, 0) << std::strerror(errno);
         EXPECT_EQ(pwrite(fd, "ZZ", 2, 0), 2);
         close(fd);
     },
     [](const std::string& old) { return "ZZ" + old.substr(2); }},
};

// What the run must say of the first file: changed, and left as the other program made it.
void expect_told_changed(const Job& job, const ProgramResult& result) {
    EXPECT_EQ(result.exit_status, 1) << said(result);
    EXPECT_NE(said(result).find(job.shown + " a change pendant le traitement"), std::string::npos)
        << said(result);
    EXPECT_EQ(said(result).find("termine."), std::string::npos) << said(result);
}

// Where the file read was renamed over, or is being closed: the new content is in place, and
// said to be there in spite of another program.
void expect_told_replaced_anyway(const Job& job, const ProgramResult& result) {
    EXPECT_EQ(result.exit_status, 1) << said(result);
    EXPECT_NE(said(result).find(job.shown + " remplace malgre tout !" + kInUse), std::string::npos)
        << said(result);
    EXPECT_EQ(said(result).find("termine."), std::string::npos) << said(result);
}

// What a step of the commit leaves of the first file, changed by `way`.
void expect_left(const Job& job, const CommitStep& step, const HandleChange& way,
                 const ProgramResult& result) {
    if (step.kept) {
        expect_told_changed(job, result);
        EXPECT_EQ(read_file(job.files.paths[0]), way.leaves(job.files.before[0]));
    } else {
        expect_told_replaced_anyway(job, result);
        EXPECT_EQ(read_file(job.files.paths[0]), job.files.after[0]);
    }
    EXPECT_EQ(temp_files(job.files.dir), std::vector<std::string>{});
}

// The run stopped at `step`, the file changed through `handle_path` meanwhile: what the run said.
using ChangeDuring = ProgramResult (*)(const Job& job, const CommitStep& step,
                                       const HandleChange& way, const std::string& handle_path);

// The writer waits on the stopped run's lease until the run hears its break.
ProgramResult change_under_the_lease(const Job& job, const CommitStep& step,
                                     const HandleChange& way, const std::string& handle_path) {
    ChildProgram child(step.stopping(offering(job.files.run, step.offers)));
    wait_until_stopped(child.pid());
    std::thread writer(way.change, handle_path);
    wait_until_signal_pending(child.pid(), SIGIO);
    child.send(SIGCONT);
    writer.join();
    return child.wait().result;
}

ProgramResult change_without_a_lease(const Job& job, const CommitStep& step,
                                     const HandleChange& way, const std::string& handle_path) {
    ProgramRun run = offering(job.files.run, step.offers);
    run.env.emplace_back("VOXA_TEST_NO_LEASE", "1");
    ChildProgram child(step.stopping(run));
    wait_until_stopped(child.pid());
    way.change(handle_path);
    child.send(SIGCONT);
    return child.wait().result;
}

// Each way to change the first file through a handle held on it, at each step of the commit
// (`with_lease` false: not those only a lease hears), a fresh job each time; what is left checked.
void change_at_each_step(Tool tool, bool with_lease, ChangeDuring change_during) {
    for (const CommitStep& step : kCommitSteps) {
        if (step.heard_only_by_a_lease && !with_lease) {
            continue;  // a writer after the last look: what is left, said in the README
        }
        for (const HandleChange& way : kHandleChanges) {
            SCOPED_TRACE(std::string(step.label) + " " + way.label);
            ScratchDir scratch;
            Job job = job_for(tool, scratch);
            job.files.record_after();
            const int handle = open(job.files.paths[0].c_str(), O_PATH | O_CLOEXEC);
            ASSERT_GE(handle, 0);
            const ProgramResult result =
                change_during(job, step, way, "/proc/self/fd/" + std::to_string(handle));
            close(handle);
            expect_left(job, step, way, result);
        }
    }
}

// The change is tried at every step from the exchange or rename to the end of the commit, when
// the old file may already have no name: the lease's break is heard at each, and the file is
// left as the other program made it (swapped back, or its content put back), or, where it was
// renamed over, the change is told.
TEST_P(OtherWriter, AChangeThroughAHeldHandleAtAnyStepOfTheCommitIsKeptOrTold) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    change_at_each_step(GetParam(), true, change_under_the_lease);
}

// The same without a lease (another user's file, NFS): the old file is looked at once more once
// it has lost its name, and the change is kept or told.
TEST_P(OtherWriter, AChangeWithoutALeaseAtAnyStepOfTheCommitIsKeptOrTold) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    change_at_each_step(GetParam(), false, change_without_a_lease);
}

// A writer breaks the lease in the instant after it is granted, before the run has noted that it
// holds one: the break is heard all the same, and the writer's change stays.
TEST_P(OtherWriter, ABreakAsTheLeaseIsTakenIsHeard) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    ScratchDir scratch;
    Job job = job_for(GetParam(), scratch);
    ChildProgram child(stopping_after_lease(job.files.run));
    wait_until_stopped(child.pid());
    std::thread writer([&] {
        const int fd = open(job.files.paths[0].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(write(fd, "fin\n", 4), 4);
        close(fd);
    });
    wait_until_signal_pending(child.pid(), SIGIO);
    child.send(SIGCONT);
    writer.join();
    const ProgramResult result = child.wait().result;
    expect_told_changed(job, result);
    EXPECT_EQ(read_file(job.files.paths[0]), job.files.before[0] + "fin\n");
    EXPECT_EQ(temp_files(job.files.dir), std::vector<std::string>{});
}

// Where names cannot be swapped, a writer that opens the file between the last look at its name
// and the rename, and keeps it open, finds the very file it opened still under the name: what it
// writes after the run is there too.
TEST_P(OtherWriter, AWriterJustBeforeTheRenameKeepsTheVeryFile) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    ScratchDir scratch;
    Job job = job_for(GetParam(), scratch);
    const std::string& path = job.files.paths[0];
    struct stat before = {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const std::string name = path.substr(path.rfind('/') + 1);
    // its looks: when it is opened, then just before the rename; a dictionary tool looks at the
    // head of every letter first
    const int look_before_rename = job.dictionary ? 3 : 2;
    ChildProgram child(
        stopping_after_look(offering(job.files.run, Offers::neither), name, look_before_rename));
    wait_until_stopped(child.pid());
    int fd = -1;
    std::thread writer([&] {
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(write(fd, "un\n", 3), 3);
    });
    wait_until_signal_pending(child.pid(), SIGIO);
    child.send(SIGCONT);
    writer.join();
    const ProgramResult result = child.wait().result;
    EXPECT_EQ(write(fd, "deux\n", 5), 5);
    close(fd);
    expect_told_changed(job, result);
    EXPECT_EQ(read_file(path), job.files.before[0] + "un\ndeux\n");
    struct stat after = {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "another file took the name";
    EXPECT_EQ(temp_files(job.files.dir), std::vector<std::string>{});
}

// The owner of a file holds a lease on it: a run of root's is told the file is held, not that the
// word list is missing, and leaves it.
TEST_P(OtherWriter, AFileHeldByAnotherProgramIsNamedAsHeld) {
    ScratchDir scratch;
    Job job = job_for(GetParam(), scratch);
    const int fd = open(job.files.paths[0].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // the break of the lease would end this process by SIGIO
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before = {};
    ASSERT_EQ(sigaction(SIGIO, &ignore, &before), 0);
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        close(fd);
        sigaction(SIGIO, &before, nullptr);
        GTEST_SKIP() << "no lease on " << scratch.path() << ": " << std::strerror(errno);
    }
    const ProgramResult result = run_program(job.files.run);
    fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
    sigaction(SIGIO, &before, nullptr);
    EXPECT_EQ(result.exit_status, 1) << said(result);
    const std::string held = job.dictionary ? "Impossible de lire fichier " + job.shown + kInUse
                                            : "Fichier " + job.shown + " pas trouve !" + kInUse;
    EXPECT_NE(said(result).find(held), std::string::npos) << said(result);
    EXPECT_EQ(said(result).find("Le dictionnaire doit etre installe"), std::string::npos)
        << "the install help: " << said(result);
    EXPECT_TRUE(read_file(job.files.paths[0]) == job.files.before[0]);
}

// One file of the run gets no lease (it lies on NFS, say) and, each file being put in place before
// the next is opened, takes the descriptor number of the file before it, which had one. The
// signal of a lease break that comes while it is flushed, whoever's lease it was, says nothing
// of that file: it is converted as the others are.
TEST(LeaseRefused, AFileWithoutOneIsNotToldChangedByTheSignalOfABreak) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    ScratchDir scratch;
    if (!leases_here(scratch)) {
        GTEST_SKIP() << "no lease can be had here";
    }
    RunFiles files = text_files(scratch.path(), {{"un.txt", "\x82t\x82 un\r\n"},
                                                 {"deux.txt", "\x85 deux\r\n"},
                                                 {"trois.txt", "\x88tre trois\r\n"}});
    files.record_after();
    const ProgramRun run = signalling_lease_break_before_flush(
        no_lease_for(offering(files.run, Offers::exchange_only), "deux.txt"));
    const ProgramResult result = run_program(run);
    EXPECT_EQ(result.exit_status, 0) << said(result);
    EXPECT_EQ(result.out,
              "Traitement de un.txt...termine.\n"
              "Traitement de deux.txt...termine.\n"
              "Traitement de trois.txt...termine.\n");
    for (std::size_t i = 0; i < files.paths.size(); ++i) {
        EXPECT_TRUE(read_file(files.paths[i]) == files.after[i]) << files.paths[i];
    }
    EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Tools, OtherWriter, ::testing::Values(Tool::unremark, Tool::dos2lat),
                         [](const auto& info) { return std::string(tool_name(info.param)); });

}  // namespace
}  // namespace voxa::testing
