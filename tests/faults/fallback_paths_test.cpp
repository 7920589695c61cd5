// The paths a replacement takes where the file system lacks files without a name or an exchange
// of names (FAT, FUSE, NFS), tried as hard as the main one: each test runs once for every set of
// what a file system offers, the preloaded shim refusing what the set lacks, and stops the run at
// one exact moment to act there as another user, another writer or another run would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

namespace fs = std::filesystem;

using Param = std::tuple<Tool, Offers>;

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
    return std::string(tool_name(std::get<0>(info.param))) + "_" +
           offers_name(std::get<1>(info.param));
}

class Fallback : public ::testing::TestWithParam<Param> {
  protected:
    void SetUp() override {
        if (!can_stop_before_rename()) {
            GTEST_SKIP() << kCannotStop;
        }
    }

    Offers offers() const { return std::get<1>(GetParam()); }
    bool dictionary() const { return std::get<0>(GetParam()) == Tool::unremark; }

    // The letter files, the first two with comments to drop; or four small text files for the
    // converter, named by their names in their directory. Recorded: what a run without faults
    // makes of each is known.
    RunFiles lay_out() {
        RunFiles files = dictionary()
                             ? word_list_files(scratch_.path(), kUnremark,
                                               {"# note\r\namot\r\n", "# autre\r\nbmot\r\n"})
                             : text_files(scratch_.path(), {{"un.txt", "\x82t\x82 un\r\n"},
                                                            {"deux.txt", "\x85 deux\r\n"},
                                                            {"trois.txt", "\x88tre trois\r\n"},
                                                            {"quatre.txt",
                                                             "\x87"
                                                             "a quatre\r\n"}});
        files.record_after();
        files.run = offering(files.run, offers());
        return files;
    }

    // The file as the tool names it: the letter's path, or the converter's argument.
    std::string named(const RunFiles& files, std::size_t i) const {
        return dictionary() ? files.paths[i] : fs::path(files.paths[i]).filename().string();
    }
    // What the tool says of the first file when it finds it changed, on the stream it says it.
    std::string changed_message(const RunFiles& files) const {
        const std::string name = named(files, 0);
        return dictionary()
                   ? "Fichier " + name + " a change pendant le traitement, il reste intact !\n"
                   : "Traitement de " + name + "...Fichier " + name +
                         " a change pendant le traitement, laisse intact !\n";
    }
    const std::string& said(const ProgramResult& result) const {
        return dictionary() ? result.err : result.out;
    }

    // Stopped by `stopping`, the run finds its named new file moved away and another user's
    // file under that name: hers is neither put in place nor removed, and ours goes.
    void expect_swapped_temporary_file_kept(ProgramRun (*stopping)(ProgramRun run)) {
        const RunFiles files = lay_out();
        ChildProgram child(stopping(files.run));
        wait_until_stopped(child.pid());
        const std::vector<std::string> named_files = temp_files(files.dir);
        ASSERT_EQ(named_files.size(), 1u) << "the new file has a name here";
        const std::string temp = files.dir + "/" + named_files[0];
        ASSERT_EQ(rename(temp.c_str(), (files.dir + "/deplace").c_str()), 0);
        write_file(temp, "intrus\n");
        child.send(SIGCONT);
        const ProgramResult result = child.wait().result;
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(said(result).ends_with(changed_message(files))) << said(result);
        files.expect_done_before(0);
        EXPECT_EQ(read_file(temp), "intrus\n") << "her file is not ours to remove";
        EXPECT_EQ(temp_files(files.dir), named_files);
    }

    ScratchDir scratch_;
};

// --- where names cannot be swapped -----------------------------------------------------------

class RenamePath : public Fallback {};

// The same swap after the last look before the exchange was asked for: where the file system
// refuses it, the look of the rename path must see it.
TEST_P(RenamePath, ATemporaryFileSwappedBeforeTheRenameIsNeitherRenamedNorRemoved) {
    expect_swapped_temporary_file_kept(stopping_before_exchange);
}

INSTANTIATE_TEST_SUITE_P(Sets, RenamePath,
                         each_tool_with(::testing::Values(Offers::unnamed_only, Offers::neither)),
                         param_name);

// --- where the new file has a name from the start ------------------------------------------

class NamedNewFile : public Fallback {};

// Another user who may write the directory moves our named new file away while it is flushed
// and puts her own under its name: hers is not put in place, nor removed, and ours goes.
TEST_P(NamedNewFile, ATemporaryFileSwappedMeanwhileIsNeitherRenamedNorRemoved) {
    expect_swapped_temporary_file_kept(stopping_before_flush);
}

// Ctrl-C, kill or a hang-up while the named new file is flushed: the name goes with the run.
TEST_P(NamedNewFile, AnInterruptionRemovesIt) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        RunFiles files = lay_out();
        ChildProgram child(stopping_before_flush(files.run));
        wait_until_stopped(child.pid());
        ASSERT_EQ(temp_files(files.dir).size(), 1u)
            << "the new file has a name while it is written";
        child.send(signal);
        child.send(SIGCONT);
        const ProgramResult result = child.wait().result;
        EXPECT_EQ(result.signal, signal);
        files.expect_done_before(0);
        EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
        files.restore();
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, NamedNewFile,
                         each_tool_with(::testing::Values(Offers::exchange_only, Offers::neither)),
                         param_name);

// --- every set ------------------------------------------------------------------------------

class EverySet : public Fallback {};

// Root's set-uid file with a capability: at the last stop before the rename, the new file has a
// name someone could move away, so it carries neither yet; once in place it has both.
TEST_P(EverySet, NoNamedNewFileCarriesPrivilegesBeforeTheRename) {
    RunFiles files = lay_out();
    const std::string& path = files.paths[0];
    chmod(path.c_str(), 04755);
    const std::string capability = net_raw_capability();
    if (setxattr(path.c_str(), kCapability, capability.data(), capability.size(), 0) != 0) {
        GTEST_SKIP() << "no file capabilities on " << files.dir;
    }
    ChildProgram child(stopping_before_rename(files.run));
    wait_until_stopped(child.pid());
    const std::vector<std::string> named_files = temp_files(files.dir);
    ASSERT_EQ(named_files.size(), 1u) << "named just before the rename";
    const std::string temp = files.dir + "/" + named_files[0];
    EXPECT_EQ(mode_of(temp) & 06000, 0u) << "set-id bits on a name that can be moved away";
    EXPECT_EQ(attribute(temp, kCapability), std::nullopt) << "a capability on such a name";
    child.send(SIGCONT);
    const ProgramResult result = child.wait().result;
    EXPECT_EQ(result.exit_status, 0) << result.err << result.out;
    EXPECT_TRUE(read_file(path) == files.after[0]);
    EXPECT_EQ(mode_of(path), 04755u);
    EXPECT_EQ(attribute(path, kCapability), capability);
    EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
}

// The moment the run is stopped at, to let another writer or user act.
enum class Moment {
    before_flush,     // the flush of the new file to disk, before any check of the names
    before_exchange,  // the exchange of names asked for, made or refused: after the last look
                      // at the file's version, before the checks of the rename path
};

struct Meddling {
    const char* label;
    Moment moment;
    // Whether the rename path can still see it: a change of the content after the last look at
    // the file's version, where names cannot be swapped, cannot be told from none.
    bool seen_on_rename_path;
    // Changes the first file as the other writer or user does; returns what its name must hold
    // after, and where the file read must then be, if it moved.
    std::string (*meddle)(const std::string& path, std::string& parked);
};

std::string overwrite_same_size(const std::string& path, std::string&) {
    std::string content = read_file(path);
    for (char& c : content) {
        c = c == 'x' ? 'y' : 'x';
    }
    // written in place, as an editor that saves over the file does: same size, same file
    FILE* out = std::fopen(path.c_str(), "r+");
    EXPECT_NE(out, nullptr);
    if (out != nullptr) {
        std::fwrite(content.data(), 1, content.size(), out);
        std::fclose(out);
    }
    return content;
}

std::string rename_decoy_over(const std::string& path, std::string& parked) {
    parked = path + ".parque";
    EXPECT_EQ(link(path.c_str(), parked.c_str()), 0);
    const std::string decoy = path + ".leurre";
    write_file(decoy, "leurre\n");
    EXPECT_EQ(rename(decoy.c_str(), path.c_str()), 0);
    return "leurre\n";
}

// Another user's chmod of the file, its content left as it was: the new file would undo it.
std::string change_mode(const std::string& path, std::string&) {
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    return read_file(path);
}

const Meddling kMeddlings[] = {
    {"SameSizeOverwriteDuringTheFlush", Moment::before_flush, true, overwrite_same_size},
    {"SameSizeOverwriteBeforeTheExchange", Moment::before_exchange, false, overwrite_same_size},
    {"TargetRenamedOverDuringTheFlush", Moment::before_flush, true, rename_decoy_over},
    {"TargetRenamedOverBeforeTheExchange", Moment::before_exchange, true, rename_decoy_over},
    {"ModeChangedDuringTheFlush", Moment::before_flush, true, change_mode},
};

// Another writer's change, or another user's file put under the name: it stands, the file read
// is where she left it, and the run says the file changed.
TEST_P(EverySet, AChangeByAnotherIsNotUndone) {
    for (const Meddling& m : kMeddlings) {
        if (!m.seen_on_rename_path && !has_exchange(offers())) {
            continue;
        }
        SCOPED_TRACE(m.label);
        RunFiles files = lay_out();
        ChildProgram child(m.moment == Moment::before_flush ? stopping_before_flush(files.run)
                                                            : stopping_before_exchange(files.run));
        wait_until_stopped(child.pid());
        std::string parked;
        const std::string left = m.meddle(files.paths[0], parked);
        child.send(SIGCONT);
        const ProgramResult result = child.wait().result;
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(said(result).ends_with(changed_message(files))) << said(result);
        EXPECT_TRUE(read_file(files.paths[0]) == left);
        if (!parked.empty()) {
            EXPECT_TRUE(read_file(parked) == files.before[0]);
            unlink(parked.c_str());
        }
        for (std::size_t i = 1; i < files.paths.size(); ++i) {
            EXPECT_TRUE(read_file(files.paths[i]) == files.before[i]) << files.paths[i];
        }
        EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
        files.restore();
    }
}

// The volume has no room for the third new file: with the files before it waiting, what they
// hold may be what it lacks, so they are put in place first and it is tried again, as a run of
// one file at a time would have found room; a volume that stays full stops the run there, the
// files before it done and reported, those after it untouched.
TEST_P(EverySet, NoRoomForANewFileWhileOthersWait) {
    const struct {
        const char* label;
        bool until_placed;
    } cases[] = {{"RoomComesBackOncePlaced", true}, {"StaysFull", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RunFiles files = lay_out();
        const ProgramResult result =
            run_program(no_room_for_new_files(files.run, 3, c.until_placed));
        // only files that wait can give room back before the third is made
        const bool done = c.until_placed && has_unnamed_files(offers());
        EXPECT_EQ(result.exit_status, done ? 0 : 1) << result.err << result.out;
        files.expect_done_before(done ? files.paths.size() : 2);
        EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
        const std::string pattern =
            (dictionary() ? files.paths[2] : named(files, 2)) + ".tmp-XXXXXX";
        if (dictionary()) {
            EXPECT_EQ(result.err, done ? ""
                                       : "Fichier temporaire " + pattern +
                                             " impossible ! (plus de place sur le disque)\n");
            EXPECT_TRUE(
                result.out.ends_with(done ? "Hop, j'ai fini.\n" : "Nettoie la lettre b...\n"))
                << result.out;
        } else {
            std::string expected =
                "Traitement de un.txt...termine.\n"
                "Traitement de deux.txt...termine.\n"
                "Traitement de trois.txt...";
            expected +=
                done ? "termine.\nTraitement de quatre.txt...termine.\n"
                     : "Fichier " + pattern + " pas pu etre cree. (plus de place sur le disque)\n";
            EXPECT_TRUE(result.out == expected) << result.out;
        }
        files.restore();
    }
}

// A second run goes through the files while the first is stopped right after putting its first
// file in place, that new file still open for writing: the second refuses it at once, as it
// refuses any file another program writes (it could take no lease on it), and changes nothing;
// the first then ends as if it had run alone.
TEST_P(EverySet, TwoRunsAtOnceEachFileOneRunsWholeOutput) {
    RunFiles files = lay_out();
    files.record_after();
    ASSERT_FALSE(HasFatalFailure());
    ProgramRun second = files.run;
    second.program = dictionary() ? kNumstrip : kDos2lat;
    ChildProgram first(stopping_after_rename(files.run));
    wait_until_stopped(first.pid());
    const ProgramResult second_result = run_program(second);
    EXPECT_EQ(second_result.exit_status, 1) << second_result.err << second_result.out;
    EXPECT_NE((second_result.out + second_result.err)
                  .find(named(files, 0) + " (fichier utilise par un autre programme)"),
              std::string::npos)
        << second_result.err << second_result.out;
    first.send(SIGCONT);
    const ProgramResult result = first.wait().result;
    EXPECT_EQ(result.exit_status, 0) << result.err << result.out;
    for (std::size_t i = 0; i < files.paths.size(); ++i) {
        EXPECT_TRUE(read_file(files.paths[i]) == files.after[i]) << files.paths[i];
    }
    EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
}

// The new file cannot be put in place or looked at, and cannot be removed either (a volume
// going read-only): the message names what stays, and says nothing of a file not made that was.
TEST_P(EverySet, ANewFileThatStaysIsNamed) {
    const struct {
        const char* failing;  // the calls that fail with EIO, for VOXA_TEST_EIO_IN
        bool named_only;      // only where new files are made with a name
        bool stays;           // the new file stays, and holds the new content where it was written
    } cases[] = {
        {"renameat2,renameat,unlinkat", false, true},
        {"fstat", true, false},
        {"fstat,unlinkat", true, true},
    };
    for (const auto& c : cases) {
        if (c.named_only && has_unnamed_files(offers())) {
            continue;
        }
        SCOPED_TRACE(c.failing);
        RunFiles files = lay_out();
        const ProgramResult result = run_program(failing_with_eio(files.run, c.failing));
        EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
        const std::vector<std::string> left = temp_files(files.dir);
        ASSERT_EQ(left.size(), c.stays ? 1u : 0u);
        const std::string name = named(files, 0);
        std::string said_of_it =
            dictionary() ? "Impossible de remplacer fichier " + name +
                               ", il reste intact ! (erreur d'entree-sortie)\n"
                         : "Traitement de " + name + "...Impossible de remplacer le Fichier " +
                               name + ", laisse intact ! (erreur d'entree-sortie)\n";
        if (c.stays) {
            const std::string stray = dictionary() ? files.dir + "/" + left[0] : left[0];
            said_of_it +=
                dictionary()
                    ? "Fichier temporaire " + stray + " pas supprime ! (erreur d'entree-sortie)\n"
                    : "Fichier " + stray + " pas pu etre supprime. (erreur d'entree-sortie)\n";
            if (std::string(c.failing).starts_with("renameat")) {
                EXPECT_TRUE(read_file(files.dir + "/" + left[0]) == files.after[0]);
            }
            fs::remove(files.dir + "/" + left[0]);
        }
        EXPECT_TRUE(said(result).ends_with(said_of_it)) << said(result);
        for (std::size_t i = 0; i < files.paths.size(); ++i) {
            EXPECT_TRUE(read_file(files.paths[i]) == files.before[i]) << files.paths[i];
        }
        files.restore();
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, EverySet, each_tool_with(::testing::ValuesIn(kEveryOffer)),
                         param_name);

}  // namespace
}  // namespace voxa::testing
