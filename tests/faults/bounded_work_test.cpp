// Work that stays bounded whatever the input and the machine: a full volume ends the reading at
// once, a file size limit that the output fits does not kill the run, Ctrl-C during the flush to
// disk is answered then, and a failure that is not what its message says names its cause.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

namespace fs = std::filesystem;

// A 1 TiB file with no data (all holes) on a volume of 32 MiB: the first write that finds no room
// ends the work, a few dozen reads in, instead of reading the whole terabyte first. Its NUL bytes
// are no text: the converter is forced to convert it.
TEST(BoundedWork, AFullVolumeEndsTheReadingAtOnce) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    ScratchDir scratch;
    const Tmpfs volume(scratch / "petit", "size=32m");
    if (!volume.mounted()) {
        GTEST_SKIP() << "needs root, to mount a small tmpfs";
    }
    const std::string path = volume.dir() + "/enorme.txt";
    write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), 1LL << 40), 0);
    const std::string counted = scratch / "lectures";
    const ProgramResult result = run_program(counting_reads(converter_run({"-f", path}), counted));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "Traitement de " + path + "...Plus de place sur le disque, Fichier " +
                              path + " laisse intact !\n");
    // 32 reads of 1 MiB fill the volume; the rest are the loader's and the system's
    EXPECT_LT(std::stol(read_file(counted)), 200) << "reads after the volume was full";
    EXPECT_EQ(fs::file_size(path), 1ull << 40);
    EXPECT_EQ(temp_files(volume.dir()), std::vector<std::string>{});
    fs::remove(path);

    // a letter file of one terabyte-long line, through a dictionary tool; it starts with letters,
    // so that its head is not taken for UTF-16
    WordList words(volume.dir() + "/lexique");
    words.write('a', std::string(4096, 'a'));
    ASSERT_EQ(truncate(words.path('a').c_str(), 1LL << 40), 0);
    const ProgramResult tool =
        run_program(counting_reads(dictionary_run(kUnremark, words.dir()), counted));
    EXPECT_EQ(tool.exit_status, 1);
    EXPECT_EQ(tool.err, "Plus de place sur le disque pour fichier " + words.path('a') +
                            ", il reste intact !\n");
    EXPECT_LT(std::stol(read_file(counted)), 400) << "reads after the volume was full";
    EXPECT_EQ(fs::file_size(words.path('a')), 1ull << 40);
    EXPECT_EQ(temp_files(words.dir()), std::vector<std::string>{});
}

// ulimit -f 1000 and a file of 950,000 bytes on tmpfs, which checks the limit even when room is
// only asked for ahead: the output fits, so the run succeeds.
TEST(BoundedWork, ASizeLimitThatTheOutputFitsDoesNotKill) {
    ScratchDir scratch;
    const Tmpfs volume(scratch / "shm", "size=64m");
    if (!volume.mounted()) {
        GTEST_SKIP() << "needs root, to mount a tmpfs";
    }
    const std::string text = word_list_text(950000, 31).substr(0, 950000);
    const std::string path = volume.dir() + "/a.txt";
    write_file(path, text);
    ProgramRun run = converter_run({path});
    run.file_size_limit = 1000 * 1024;
    ProgramResult result = run_program(run);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(read_file(path), converted(text, Direction::dos2lat));

    WordList words(volume.dir() + "/lexique");
    words.write('a', text);
    ProgramRun tool = dictionary_run(kUnremark, words.dir());
    tool.file_size_limit = 1000 * 1024;
    result = run_program(tool);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(words.read('a'), dictionary_output(text, LineRule::drop_comments_and_empty));
    EXPECT_EQ(temp_files(words.dir()), std::vector<std::string>{});
}

class BoundedTool : public ::testing::TestWithParam<Tool> {
  protected:
    bool dictionary() const { return GetParam() == Tool::unremark; }
    // The file the run takes first, old content, and the run.
    std::string first() const { return dictionary() ? words_.path('a') : words_.dir() + "/a.txt"; }
    ProgramRun run() const {
        return dictionary() ? dictionary_run(kUnremark, words_.dir()) : converter_run({first()});
    }
    std::string message(const ProgramResult& result) const {
        return dictionary() ? result.err : result.out;
    }

    ScratchDir scratch_;
    WordList words_{scratch_ / "lexique"};
};

// Ctrl-C while the new file is flushed to disk, which on a slow stick takes long: answered at
// once, the file kept as it was and no new file left.
TEST_P(BoundedTool, CtrlCDuringTheFlushIsAnsweredThen) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    const std::string before = "# note\r\n\x82t\x82\r\n";
    write_file(first(), before);
    ChildProgram child(stopping_before_flush(run()));
    wait_until_stopped(child.pid());
    child.send(SIGINT);
    child.send(SIGCONT);
    const ProgramResult result = child.wait().result;
    EXPECT_EQ(result.signal, SIGINT) << message(result);
    EXPECT_EQ(read_file(first()), before);
    EXPECT_EQ(temp_files(words_.dir()), std::vector<std::string>{});
}

// Failures whose message alone would blame the wrong thing say what it was.
TEST_P(BoundedTool, AFailureNamesItsCause) {
    if (programs_emulated()) {
        GTEST_SKIP() << "the emulator needs descriptors of its own";
    }
    write_file(first(), "mot\r\n");
    // One descriptor free: the directories on the way, one at a time, and then the file cannot
    // be opened. Two: the file opens beside its directory, and its new file cannot be made.
    const std::string temp = first().substr(0, first().rfind('.')) +
                             (dictionary() ? ".dic.tmp-XXXXXX" : ".txt.tmp-XXXXXX");
    const struct {
        int free;
        std::string message;
    } cases[] = {
        {1, dictionary() ? "Impossible de lire fichier " + first() + " (trop de fichiers ouverts)\n"
                         : "Traitement de " + first() + "...Fichier " + first() +
                               " pas trouve ! (trop de fichiers ouverts)\n"},
        {2, dictionary()
                ? "Fichier temporaire " + temp + " impossible ! (trop de fichiers ouverts)\n"
                : "Traitement de " + first() + "...Fichier " + temp +
                      " pas pu etre cree. (trop de fichiers ouverts)\n"},
    };
    ProgramResult result;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free);
        if (kSanitized) {
            continue;  // the sanitizers' own checks of memory take descriptors (a pipe)
        }
        ProgramRun few = run();
        few.free_descriptors = c.free;
        result = run_program(few);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(message(result), c.message);
        EXPECT_EQ(read_file(first()), "mot\r\n");
    }

    const Tmpfs volume(scratch_ / "sans-inode", "size=8m,nr_inodes=64");
    if (!volume.mounted()) {
        GTEST_SKIP() << "needs root, to mount a tmpfs with few inodes";
    }
    WordList full(volume.dir() + "/lexique");
    const std::string path = dictionary() ? full.path('a') : full.dir() + "/a.txt";
    write_file(path, "mot\r\n");
    for (int i = 0; creat((volume.dir() + "/" + std::to_string(i)).c_str(), 0600) >= 0; ++i) {
    }
    ProgramRun tool = dictionary() ? dictionary_run(kUnremark, full.dir()) : converter_run({path});
    result = run_program(tool);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(message(result), dictionary() ? "Fichier temporaire " + path +
                                                  ".tmp-XXXXXX impossible ! (plus d'inode libre)\n"
                                            : "Traitement de " + path + "...Fichier " + path +
                                                  ".tmp-XXXXXX pas pu etre cree. (plus d'inode "
                                                  "libre)\n");
    EXPECT_EQ(read_file(path), "mot\r\n");
}

INSTANTIATE_TEST_SUITE_P(Tools, BoundedTool, ::testing::Values(Tool::unremark, Tool::dos2lat),
                         [](const auto& info) { return std::string(tool_name(info.param)); });

}  // namespace
}  // namespace voxa::testing
