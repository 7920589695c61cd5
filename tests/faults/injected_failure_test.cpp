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

#include "case_label.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

using testing::PrintTo;

namespace fs = std::filesystem;

constexpr const char* kNote = "user.voxa.note";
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
    if (kSanitized) {
        // LeakSanitizer cannot work under ptrace; AddressSanitizer still does
        run.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0");
    }
    return run;
}

// The directory's own flushes, the `when`-th of them (1 for each).
std::vector<std::string> failing_directory_flush(const std::string& dir, const std::string& error,
                                                 const std::string& when = "1+") {
    return {"-P", dir, "-e", "trace=fsync", "-e", "inject=fsync:error=" + error + ":when=" + when};
}

ProgramRun one_flushing_thread(ProgramRun run) {
    run.env.push_back({"VOXA_FLUSH_THREADS", "1"});
    return run;
}

struct stat stat_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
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
                                                  {"gros.txt", word_list_text(33 * kMiB, 5)}});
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
    RunFiles files = text_files(scratch_.path(), {{"gros.txt", word_list_text(33 * kMiB, 6)}});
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

// The flush to disk of the second file of a batch fails: the first is put in place and reported
// done, the second is reported as not written, and those after it are neither touched nor
// reported, as a run of one file at a time would have stopped there. strace counts each
// thread's calls apart, so "the second flush" names a file only where one thread flushes them
// all; the threads that flush a batch at once meet the same failure in batch_flush_test.cpp.
TEST_F(DirectoryFlush, AFlushThatFailsInTheMiddleOfABatchStopsThere) {
    const std::vector<std::string> second_flush_fails = {"-e", "trace=fsync", "-e",
                                                         "inject=fsync:error=EIO:when=2"};
    {
        SCOPED_TRACE("unremark");
        RunFiles files = word_list_files(scratch_ / "mots", kUnremark, {});
        files.record_after();
        const ProgramResult result =
            run_program(injecting(one_flushing_thread(files.run), second_flush_fails));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "Erreur d'ecriture pour fichier " + files.paths[1] +
                                  ", il reste intact ! (erreur d'entree-sortie)\n");
        EXPECT_TRUE(result.out.ends_with("Nettoie la lettre a...\nNettoie la lettre b...\n"))
            << result.out;
        files.expect_done_before(1);
        EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("dos2lat");
        fs::create_directories(scratch_ / "textes");
        RunFiles files = text_files(scratch_ / "textes", {{"un.txt", "\x85 un\r\n"},
                                                          {"deux.txt", "\x85 deux\r\n"},
                                                          {"trois.txt", "\x85 trois\r\n"},
                                                          {"quatre.txt", "\x85 quatre\r\n"}});
        files.record_after();
        const ProgramResult result =
            run_program(injecting(one_flushing_thread(files.run), second_flush_fails));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(result.out ==
                    "Traitement de un.txt...termine.\n"
                    "Traitement de deux.txt...Erreur d'ecriture, Fichier deux.txt laisse intact ! "
                    "(erreur d'entree-sortie)\n")
            << result.out;
        files.expect_done_before(1);
        EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
    }
}

// A failure in the replacement of the first file that a run takes.
struct InjectedCase {
    const char* label;
    bool needs_root;  // to give the file to another user, or a capability
    std::vector<std::string> options;
    // Gives the file what the case needs; false when the file system cannot hold it.
    std::function<bool(const std::string& path)> prepare;
    bool rewritten;      // the file holds the new content after
    bool old_name_left;  // a stray name beside it holds the old content
    int exit_status;
    // What the tool says of the file, after its progress line, in the words of `tool`. Unused
    // when the run succeeds.
    std::function<std::string(Tool tool, const std::string& path, const std::string& stray)>
        message;
    std::function<void(const std::string& path)> check = [](const std::string&) {};
};

bool nothing_to_prepare(const std::string&) {
    return true;
}

std::string not_replaced(Tool tool, const std::string& path, const std::string& cause) {
    return tool == Tool::unremark
               ? "Impossible de remplacer fichier " + path + ", il reste intact !" + cause
               : "Impossible de remplacer le Fichier " + path + ", laisse intact !" + cause;
}

// Another user's file, rewritten by root: it must keep her as its owner, or stay as it is.
bool give_to_her(const std::string& path) {
    const uid_t her = *unprivileged_user();
    return chown(path.c_str(), her, her) == 0 && chmod(path.c_str(), 0664) == 0;
}

void expect_still_hers(const std::string& path) {
    const struct stat st = stat_of(path);
    EXPECT_EQ(st.st_uid, *unprivileged_user());
    EXPECT_EQ(st.st_gid, *unprivileged_user());
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// An access list that gives the group's members less than its mask, and the mode's group bits
// show the mask: user::rw-, user:65534:rwx, group::r--, mask::rwx, other::---.
std::string narrow_group_acl() {
    std::string value;
    auto put = [&value](std::uint32_t word, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            value += static_cast<char>((word >> (8 * i)) & 0xff);
        }
    };
    put(2, 4);
    const std::uint32_t none = 0xffffffffu;
    const std::uint32_t entries[][3] = {
        {0x01, 6, none}, {0x02, 7, 65534}, {0x04, 4, none}, {0x10, 7, none}, {0x20, 0, none}};
    for (const auto& e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
    }
    return value;
}

bool give_a_narrow_group_acl(const std::string& path) {
    const std::string acl = narrow_group_acl();
    return setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0 &&
           (stat_of(path).st_mode & 0777) == 0670;
}

bool give_a_note(const std::string& path) {
    return setxattr(path.c_str(), kNote, "lu", 2, 0) == 0;
}

void expect_note(const std::string& path) {
    EXPECT_EQ(attribute(path, kNote), "lu");
}

// Root's file with a capability, which is given only after the names are swapped: the second
// fsetxattr of a run, when the first is its check that it can be.
bool give_a_capability(const std::string& path) {
    const std::string capability = net_raw_capability();
    return setxattr(path.c_str(), kCapability, capability.data(), capability.size(), 0) == 0;
}

// fchown, or fchown32 where a 32-bit x86 program calls it so
const std::string kFchown = "fchown,fchown32";

const std::vector<std::string> kCapabilityFails = {"-e", "trace=fsetxattr,renameat2", "-e",
                                                   "inject=fsetxattr:error=EIO:when=2"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const InjectedCase kInjectedCases[] = {
    {"OldNameCannotBeRemoved",
     false,
     {"-e", "trace=unlinkat", "-e", "inject=unlinkat:error=EIO:when=1"},
     nothing_to_prepare,
     true,
     true,
     1,
     [](Tool, const std::string& path, const std::string& stray) {
         return "Fichier " + path + " remplace, l'ancien reste sous le nom " + stray +
                " ! (erreur d'entree-sortie)";
     }},
    // her group would gain write on a file of root's
    {"OwnerCannotBeKept",
     true,
     {"-e", "trace=" + kFchown, "-e", "inject=" + kFchown + ":error=EIO"},
     give_to_her,
     false,
     false,
     1,
     [](Tool tool, const std::string& path, const std::string&) {
         return not_replaced(tool, path, " (erreur d'entree-sortie)");
     },
     expect_still_hers},
    // as a file system that maps root to nobody answers
    {"OwnerRefusedToRoot",
     true,
     {"-e", "trace=" + kFchown, "-e", "inject=" + kFchown + ":error=EPERM"},
     give_to_her,
     false,
     false,
     1,
     [](Tool tool, const std::string& path, const std::string&) {
         return not_replaced(tool, path, " (permission refusee)");
     },
     expect_still_hers},
    {"AttributeCannotBeSet",
     false,
     {"-e", "trace=fsetxattr", "-e", "inject=fsetxattr:error=EIO"},
     give_a_note,
     false,
     false,
     1,
     [](Tool tool, const std::string& path, const std::string&) {
         return not_replaced(tool, path, " (erreur d'entree-sortie)");
     },
     expect_note},
    // a file system that stores no attributes: there is nothing to keep
    {"NoAttributesThere",
     false,
     {"-e", "trace=fsetxattr", "-e", "inject=fsetxattr:error=EOPNOTSUPP"},
     give_a_note,
     true,
     false,
     0,
     {},
     [](const std::string& path) { EXPECT_EQ(attribute(path, kNote), std::nullopt); }},
    // a file system that takes no access list: the group gets what its own entry gave, not the
    // mask's wider rights
    {"AccessListCannotBeSet",
     false,
     {"-e", "trace=fsetxattr", "-e", "inject=fsetxattr:error=EOPNOTSUPP"},
     give_a_narrow_group_acl,
     true,
     false,
     0,
     {},
     [](const std::string& path) {
         EXPECT_EQ(attribute(path, "system.posix_acl_access"), std::nullopt);
         EXPECT_EQ(stat_of(path).st_mode & 07777, 0640u);
     }},
    // the capability cannot be given once the names are swapped: they are swapped back
    {"SwapBack", true, kCapabilityFails, give_a_capability, false, false, 1,
     [](Tool tool, const std::string& path, const std::string&) {
         return not_replaced(tool, path, " (erreur d'entree-sortie)");
     },
     [](const std::string& path) {
         EXPECT_EQ(attribute(path, kCapability), net_raw_capability());
     }},
    // and the swap back fails: the new content is in place all the same, without the capability
    {"SwapBackFails", true, plus(kCapabilityFails, {"-e", "inject=renameat2:error=EIO:when=2"}),
     give_a_capability, true, true, 1,
     [](Tool, const std::string& path, const std::string& stray) {
         return "Fichier " + path + " remplace malgre tout, l'ancien reste sous le nom " + stray +
                " ! (erreur d'entree-sortie)";
     },
     [](const std::string& path) { EXPECT_EQ(attribute(path, kCapability), std::nullopt); }},
};

class InjectedFailure : public ::testing::TestWithParam<std::tuple<Tool, InjectedCase>> {};

TEST_P(InjectedFailure, IsReportedAndTheFilesAreAsSaid) {
    const auto& [tool, c] = GetParam();
    if (!why_no_injection().empty()) {
        GTEST_SKIP() << why_no_injection();
    }
    if (c.needs_root && !unprivileged_user()) {
        GTEST_SKIP() << "needs root, to give the file to another user or a capability";
    }
    ScratchDir scratch;
    const bool dictionary = tool == Tool::unremark;
    RunFiles files = dictionary ? word_list_files(scratch.path(), kUnremark, {kLetterBefore})
                                : text_files(scratch.path(),
                                             {{"un.txt", kTextBefore}, {"deux.txt", "\x85\r\n"}});
    files.record_after();
    const std::string& path = files.paths[0];
    if (!c.prepare(path)) {
        GTEST_SKIP() << "the file system of " << files.dir << " cannot hold what " << c.label
                     << " needs";
    }
    const struct stat before = stat_of(path);

    const ProgramResult result = run_program(injecting(files.run, c.options));
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err << result.out;
    const std::vector<std::string> strays = temp_files(files.dir);
    std::string stray;
    if (c.old_name_left) {
        ASSERT_EQ(strays.size(), 1u) << "one stray name, holding the old content";
        EXPECT_TRUE(read_file(files.dir + "/" + strays[0]) == files.before[0]);
        stray = (dictionary ? files.dir + "/" : "") + strays[0];
    } else {
        EXPECT_EQ(strays, std::vector<std::string>{});
    }
    // the file as the tool names it: the letter's path, or the converter's argument
    const std::string named = dictionary ? path : "un.txt";
    const bool failed = c.exit_status != 0;
    if (dictionary) {
        EXPECT_EQ(result.err, failed ? c.message(tool, named, stray) + "\n" : "");
        EXPECT_TRUE(result.out.ends_with(failed ? "Nettoie la lettre a...\n" : "Hop, j'ai fini.\n"))
            << result.out;
    } else {
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "Traitement de un.txt..." +
                                  (failed ? c.message(tool, named, stray) + "\n"
                                          : "termine.\nTraitement de deux.txt...termine.\n"));
    }
    // the first file as said, the others untouched unless the run went on
    EXPECT_TRUE(read_file(path) == (c.rewritten ? files.after[0] : files.before[0]));
    for (std::size_t i = 1; i < files.paths.size(); ++i) {
        EXPECT_TRUE(read_file(files.paths[i]) == (failed ? files.before[i] : files.after[i]))
            << files.paths[i];
    }
    if (!c.rewritten) {
        EXPECT_EQ(stat_of(path).st_ino, before.st_ino) << "the file read is where it was";
    }
    c.check(path);
}

INSTANTIATE_TEST_SUITE_P(Cases, InjectedFailure,
                         each_tool_with(::testing::ValuesIn(kInjectedCases)), tool_and_label);

}  // namespace
}  // namespace voxa::testing
