// Failures of the system that a replacement meets once the new content is written, each made to
// happen in that very call by strace's fault injection: the tool must say what became of the
// file, stop with status 1, and leave each file whole, old or new, with any stray name named.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fault_support.h"

namespace voxa::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNote = "user.voxa.note";
constexpr const char* kCapability = "security.capability";
const std::string kLetterBefore = "# note\r\namot\r\n";
const std::string kTextBefore = "\x82t\x82\r\n";

std::optional<std::string> strace_program() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/strace";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Why the injection cannot be had here, or "" when it can.
const std::string& why_no_injection() {
    static const std::string why = [] {
        if (programs_emulated()) {
            return std::string(
                "the programs run under an emulator, whose own calls strace "
                "would count");
        }
        const std::optional<std::string> strace = strace_program();
        if (!strace) {
            return std::string("strace is not installed (package strace)");
        }
        ProgramRun probe;
        probe.program = *strace;
        probe.args = {"-qq", "-o", "/dev/null", "-e", "inject=getpid:retval=1", "true"};
        probe.host_program = true;
        probe.no_input = true;
        if (run_program(probe).exit_status != 0) {
            return std::string("strace cannot trace programs here (ptrace refused)");
        }
        return std::string();
    }();
    return why;
}

// `run` under strace, which makes the calls its options name fail.
ProgramRun injecting(ProgramRun run, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"-f", "-qq", "-o", "/dev/null"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.push_back(run.program);
    args.insert(args.end(), run.args.begin(), run.args.end());
    run.program = *strace_program();
    run.args = args;
    run.host_program = true;
    return run;
}

// The directory's own flushes, the `when`-th of them (1 for each).
std::vector<std::string> failing_directory_flush(const std::string& dir, const std::string& error,
                                                 const std::string& when = "1+") {
    return {"-P", dir, "-e", "trace=fsync", "-e", "inject=fsync:error=" + error + ":when=" + when};
}

class DirectoryFlush : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!why_no_injection().empty()) {
            GTEST_SKIP() << why_no_injection();
        }
    }
    ScratchDir scratch_;
};

// h's directory flush fails: h is in place but not known to be on disk, so i is never begun.
TEST_F(DirectoryFlush, UnremarkStopsAtTheLetter) {
    RunFiles files = word_list_files(scratch_.path(), kUnremark, {});
    files.record_after();
    const ProgramResult result =
        run_program(injecting(files.run, failing_directory_flush(files.dir, "EIO", "8")));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Fichier " + files.dir +
                              "/h.dic remplace, mais pas ecrit sur le disque !"
                              " (erreur d'entree-sortie)\n");
    EXPECT_TRUE(result.out.ends_with("Nettoie la lettre h...\n")) << result.out;
    files.expect_done_before('h' - 'a' + 1);
    EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
}

// Three small files in one batch, two of them in a directory whose flush fails: each file put in
// place is reported as it is, and the large file named before them is never begun.
TEST_F(DirectoryFlush, TheConverterReportsEachFileOfTheBatch) {
    fs::create_directories(scratch_ / "A");
    fs::create_directories(scratch_ / "B");
    RunFiles files = text_files(scratch_.path(), {{"A/trois.txt", "\x85 trois\r\n"},
                                                  {"B/deux.txt", "\x85 deux\r\n"},
                                                  {"A/un.txt", "\x85 un\r\n"},
                                                  {"gros.txt", word_list_text(33 * MiB, 5)}});
    files.record_after();
    const ProgramResult result =
        run_program(injecting(files.run, failing_directory_flush(scratch_ / "A", "EIO")));
    EXPECT_EQ(result.exit_status, 1);
    const std::string not_on_disk =
        " remplace, mais pas ecrit sur le disque ! (erreur "
        "d'entree-sortie)\n";
    EXPECT_EQ(result.out, "Traitement de A/trois.txt...Fichier A/trois.txt" + not_on_disk +
                              "Traitement de B/deux.txt...termine.\n"
                              "Traitement de A/un.txt...Fichier A/un.txt" +
                              not_on_disk);
    files.expect_done_before(3);
    EXPECT_EQ(temp_files(scratch_ / "A"), std::vector<std::string>{});
}

// A file converted alone, as one larger than a batch is; and a file system that has no
// directory flush at all, which is no failure.
TEST_F(DirectoryFlush, TheConverterReportsAFileConvertedAlone) {
    const struct {
        const char* error;
        const char* said;  // after "Traitement de gros.txt..."; "" for termine.
    } cases[] = {{"EIO",
                  "Fichier gros.txt remplace, mais pas ecrit sur le disque ! (erreur "
                  "d'entree-sortie)\n"},
                 {"EINVAL", ""},
                 {"EOPNOTSUPP", ""}};
    RunFiles files = text_files(scratch_.path(), {{"gros.txt", word_list_text(33 * MiB, 6)}});
    files.record_after();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const ProgramResult result =
            run_program(injecting(files.run, failing_directory_flush(files.dir, c.error)));
        const bool failed = *c.said != '\0';
        EXPECT_EQ(result.exit_status, failed ? 1 : 0);
        EXPECT_EQ(result.out,
                  std::string("Traitement de gros.txt...") + (failed ? c.said : "termine.\n"));
        files.expect_done_before(1);
        files.restore();
    }
}

}  // namespace
}  // namespace voxa::testing
