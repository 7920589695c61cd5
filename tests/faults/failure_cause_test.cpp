// Messages that say why, where the message alone would mislead: a volume mounted read-only is
// not a write-protected file, and a disk that fails a call is not a full one or a refusal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fault_support.h"

namespace voxa::testing {
namespace {

constexpr const char* kReadOnly = " (systeme de fichiers en lecture seule)";
constexpr const char* kInputOutput = " (erreur d'entree-sortie)";

// Two small text files, or the 26 letters, the first taken holding a comment to drop.
RunFiles cause_files(const std::string& root, Tool tool) {
    if (tool == Tool::unremark) {
        return word_list_files(root, kUnremark, {"# note\namot\n"});
    }
    return text_files(root, {{"a.txt", "\x82t\x82\r\n"}, {"b.txt", "\x85 toi\r\n"}});
}

// `format` names the first file taken for its %s; the run stops there, on its line.
void expect_stopped_at_first_file(Tool tool, const RunFiles& files, const ProgramResult& result,
                                  const char* format, const char* cause) {
    EXPECT_EQ(result.exit_status, 1);
    const std::string name = tool == Tool::unremark ? files.paths[0] : "a.txt";
    char message[512];
    std::snprintf(message, sizeof message, format, name.c_str());
    if (tool == Tool::unremark) {
        EXPECT_EQ(result.err, message + std::string(cause) + "\n");
        // a letter that cannot be opened or read is found when the heads of all are looked at,
        // before any letter is begun
        const bool at_the_look = result.err.starts_with("Impossible de lire") ||
                                 result.err.starts_with("Erreur de lecture");
        EXPECT_TRUE(at_the_look ? !result.out.ends_with("...\n")
                                : result.out.ends_with("Nettoie la lettre a...\n"))
            << result.out;
    } else {
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "Traitement de a.txt..." + std::string(message) + cause + "\n");
    }
    files.expect_unchanged();
}

class CauseInMessage : public ::testing::TestWithParam<Tool> {};

// As on a volume that the kernel remounted read-only after an error: the files are still
// readable, and the message must not read as a write-protected file's.
TEST_P(CauseInMessage, AReadOnlyVolumeIsNamed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can mount a volume and make it read-only";
    }
    ScratchDir scratch;
    Tmpfs volume(scratch / "volume", "size=1m");
    if (!volume.mounted()) {
        GTEST_SKIP() << "no tmpfs could be mounted at " << volume.dir();
    }
    RunFiles files = cause_files(volume.dir(), GetParam());
    ASSERT_EQ(mount(nullptr, volume.dir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const ProgramResult result = run_program(files.run);
    expect_stopped_at_first_file(GetParam(), files, result,
                                 GetParam() == Tool::unremark
                                     ? "Impossible de reecrire fichier %s"
                                     : "Impossible de reecrire le Fichier %s",
                                 kReadOnly);
}

struct FailingCall {
    const char* call;
    const char* dictionary_message;
    const char* converter_message;
};

// One call a step: whether the file may be written, its reading, the writing of the new file,
// its flush to disk, the old file's rights given to it, its name, and the swap of names.
const FailingCall kFailingCalls[] = {
    {"faccessat", "Impossible de reecrire fichier %s", "Impossible de reecrire le Fichier %s"},
    {"read", "Erreur de lecture du fichier %s, il reste intact !",
     "Erreur de lecture, Fichier %s laisse intact !"},
    {"write", "Erreur d'ecriture pour fichier %s, il reste intact !",
     "Erreur d'ecriture, Fichier %s laisse intact !"},
    {"fsync", "Erreur d'ecriture pour fichier %s, il reste intact !",
     "Erreur d'ecriture, Fichier %s laisse intact !"},
    {"fchmod", "Impossible de remplacer fichier %s, il reste intact !",
     "Impossible de remplacer le Fichier %s, laisse intact !"},
    {"linkat", "Impossible de remplacer fichier %s, il reste intact !",
     "Impossible de remplacer le Fichier %s, laisse intact !"},
    {"renameat2", "Impossible de remplacer fichier %s, il reste intact !",
     "Impossible de remplacer le Fichier %s, laisse intact !"},
};

// Whether new files are made without a name in `dir`, so that they are linked to one at the end.
bool makes_unnamed_files(const std::string& dir) {
    const int probe = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe < 0) {
        return false;
    }
    close(probe);
    return true;
}

TEST_P(CauseInMessage, AnInputOutputErrorIsNamedAtEveryStep) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << "the programs are linked statically: LD_PRELOAD cannot fail their calls";
    }
    for (const FailingCall& c : kFailingCalls) {
        SCOPED_TRACE(c.call);
        ScratchDir scratch;
        const RunFiles files = cause_files(scratch.path(), GetParam());
        if (std::string(c.call) == "linkat" && !makes_unnamed_files(files.dir)) {
            continue;  // the new file is made with its name: nothing is linked
        }
        // a mode that the new file cannot be made with: it is given afterwards
        for (const std::string& path : files.paths) {
            ASSERT_EQ(chmod(path.c_str(), 0664), 0);
        }
        ProgramRun run = failing_with_eio(files.run, c.call);
        run.file_creation_mask = 022;
        const ProgramResult result = run_program(run);
        expect_stopped_at_first_file(
            GetParam(), files, result,
            GetParam() == Tool::unremark ? c.dictionary_message : c.converter_message,
            kInputOutput);
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, CauseInMessage, ::testing::Values(Tool::unremark, Tool::dos2lat),
                         [](const auto& info) { return std::string(tool_name(info.param)); });

// A file too large to wait with others is flushed and put in place alone: its flush says why too.
TEST(CauseInMessageAlone, AFlushThatFailsSaysWhy) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << "the programs are linked statically: LD_PRELOAD cannot fail their calls";
    }
    ScratchDir scratch;
    const RunFiles files = text_files(scratch.path(), {{"gros.txt", word_list_text(33 * kMiB, 5)}});
    const ProgramResult result = run_program(failing_with_eio(files.run, "fsync"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out,
              "Traitement de gros.txt...Erreur d'ecriture, Fichier gros.txt laisse "
              "intact ! (erreur d'entree-sortie)\n");
    files.expect_unchanged();
}

}  // namespace
}  // namespace voxa::testing
