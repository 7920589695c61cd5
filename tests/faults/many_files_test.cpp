// Many files in one run of the converter, or the 26 letters of a dictionary tool: whatever they
// do to be quick about them, each file comes out, and is reported, as if it had been rewritten
// alone, one after the other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_support.h"

namespace voxa::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBefore = "caf\x82 \x85 la ligne\r\n";
const std::string kAfter = "caf\xe9 \xe0 la ligne\n";

std::string numbered(int i) {
    std::string digits = std::to_string(i);
    return "f" + std::string(3 - digits.size(), '0') + digits + ".txt";
}

// Three batches' worth of files and one missing among them: those taken before it are done and
// reported in order, it is reported, and those after it are untouched.
TEST(ManyFiles, AreConvertedAndReportedInTheirOrder) {
    ScratchDir scratch;
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i) {
        names.push_back(numbered(i));
        write_file(scratch / names.back(), kBefore);
    }
    const int missing = 89;  // the last argument is taken first: 60 files come before it
    fs::remove(scratch / names[missing]);
    const ProgramResult result = run_program(converter_run(names, scratch.path()));
    EXPECT_EQ(result.exit_status, 1);
    std::string expected;
    for (int i = 149; i > missing; --i) {
        expected += "Traitement de " + names[i] + "...termine.\n";
    }
    expected +=
        "Traitement de " + names[missing] + "...Fichier " + names[missing] + " pas trouve !\n";
    EXPECT_EQ(result.out, expected);
    for (int i = 0; i < 150; ++i) {
        if (i != missing) {
            EXPECT_EQ(read_file(scratch / names[i]), i > missing ? kAfter : kBefore) << names[i];
        }
    }
    EXPECT_EQ(temp_files(scratch.path()), std::vector<std::string>{});

    // once it is there, the same command again finishes the job
    write_file(scratch / names[missing], kBefore);
    const ProgramResult again = run_program(converter_run(names, scratch.path()));
    EXPECT_EQ(again.exit_status, 0) << again.out;
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(read_file(scratch / names[i]), kAfter) << names[i];
    }
}

// A file named twice, or once through a link: converted the first time it is taken, and found
// already converted the second time, as a run of one file at a time finds it.
TEST(ManyFiles, AFileNamedTwiceIsConvertedOnce) {
    ScratchDir scratch;
    write_file(scratch / "a.txt", kBefore);
    write_file(scratch / "b.txt", kBefore);
    fs::create_symlink("b.txt", scratch / "lien");
    const ProgramResult result =
        run_program(converter_run({"a.txt", "b.txt", "a.txt", "lien"}, scratch.path()));
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(result.out,
              "Traitement de lien...termine.\n"
              "Traitement de a.txt...termine.\n"
              "Traitement de b.txt...Fichier b.txt deja converti, laisse tel quel.\n"
              "Traitement de a.txt...Fichier a.txt deja converti, laisse tel quel.\n");
    EXPECT_EQ(read_file(scratch / "a.txt"), kAfter);
    EXPECT_EQ(read_file(scratch / "b.txt"), kAfter);
    EXPECT_TRUE(fs::is_symlink(scratch / "lien"));
}

// A large file among small ones is converted alone, in its place in the order.
TEST(ManyFiles, ALargeFileTakesItsTurn) {
    ScratchDir scratch;
    const std::string large = word_list_text(40 * kMiB, 41);
    write_file(scratch / "grand.txt", large);
    write_file(scratch / "a.txt", kBefore);
    write_file(scratch / "b.txt", kBefore);
    const ProgramResult result =
        run_program(converter_run({"a.txt", "grand.txt", "b.txt"}, scratch.path()));
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(result.out,
              "Traitement de b.txt...termine.\n"
              "Traitement de grand.txt...termine.\n"
              "Traitement de a.txt...termine.\n");
    EXPECT_TRUE(read_file(scratch / "grand.txt") == converted(large, Direction::dos2lat));
    EXPECT_EQ(read_file(scratch / "a.txt"), kAfter);
}

// Few descriptors (ulimit -n 25): the files that wait hold theirs, so once none is left, to open
// the next file or to make its new one, they are put in place first and it is tried again, as a
// run of one file at a time would have had descriptors enough.
TEST(ManyFiles, ShortOfDescriptorsTheyGoOneByOne) {
    if (programs_emulated() || kSanitized) {
        GTEST_SKIP() << "the emulator and the sanitizers need descriptors of their own";
    }
    // each count of its own: where the last descriptor goes, to an input or to a new file,
    // depends on how many each file takes
    for (int free = 6; free <= 24; ++free) {
        SCOPED_TRACE(std::to_string(free) + " descriptors free");
        ScratchDir scratch;
        std::vector<std::string> names;
        std::string expected;
        for (int i = 0; i < 40; ++i) {
            names.push_back(numbered(i));
            write_file(scratch / names.back(), kBefore);
            expected = "Traitement de " + names.back() + "...termine.\n" + expected;
        }
        ProgramRun run = converter_run(names, scratch.path());
        run.free_descriptors = free;
        const ProgramResult result = run_program(run);
        EXPECT_EQ(result.exit_status, 0) << result.out;
        EXPECT_EQ(result.out, expected);
        for (const std::string& name : names) {
            EXPECT_EQ(read_file(scratch / name), kAfter) << name;
        }
        EXPECT_EQ(temp_files(scratch.path()), std::vector<std::string>{});
    }
}

// A volume with room for one new file at a time but not for several: the files that wait give
// way, and the run does what converting one file after the other does.
TEST(ManyFiles, ShortOfRoomTheyGoOneByOne) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to mount a small tmpfs";
    }
    ScratchDir scratch;
    // 20 files of 200 KiB fill 4000 KiB: 600 KiB are left, room for two new ones
    const Tmpfs volume(scratch / "petit", "size=4600k");
    if (!volume.mounted()) {
        GTEST_SKIP() << "tmpfs could not be mounted";
    }
    const std::string& dir = volume.dir();
    std::string text;
    while (text.size() < 200 * kKiB) {
        text += kBefore;
    }
    text.resize(200 * kKiB - (200 * kKiB) % kBefore.size());
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        names.push_back(numbered(i));
        write_file(dir + "/" + names.back(), text);
    }
    const ProgramResult result = run_program(converter_run(names, dir));
    EXPECT_EQ(result.exit_status, 0) << result.out;
    for (const std::string& name : names) {
        // compared whole, not shown: 200 KiB each
        EXPECT_TRUE(read_file(dir + "/" + name) == converted(text, Direction::dos2lat)) << name;
    }
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

// The progress lines of unremark from letter a to `last`.
std::string progress_up_to(char last) {
    std::string lines;
    for (char letter = 'a'; letter <= last; ++letter) {
        lines += std::string("Nettoie la lettre ") + letter + "...\n";
    }
    return lines;
}

// A letter that is a link to one before it is read once that one is in place, as a run of one
// letter at a time reads it, and not found changed under its feet.
TEST(ManyFiles, ALetterLinkedToAnEarlierOneIsReadAfterIt) {
    ScratchDir scratch;
    WordList words(scratch / "lexique");
    words.write('a', "# note\r\nabricot\r\n");
    fs::remove(words.path('c'));
    fs::create_symlink("a.dic", words.path('c'));
    const ProgramResult result = run_program(dictionary_run(kUnremark, words.dir()));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.ends_with(progress_up_to('z') + "Hop, j'ai fini.\n")) << result.out;
    EXPECT_EQ(words.read('a'), "abricot\n");
    EXPECT_TRUE(fs::is_symlink(words.path('c')));
    EXPECT_EQ(temp_files(words.dir()), std::vector<std::string>{});
}

// A letter that cannot be read in the middle: the letters before it, written ahead of it, are
// put in place and announced first, and those after it are untouched.
TEST(ManyFiles, TheLettersBeforeAFailureAreDoneFirst) {
    ScratchDir scratch;
    WordList words(scratch / "lexique");
    const Letters before = words.snapshot();
    fs::remove(words.path('k'));
    fs::create_directory(words.path('k'));  // opens, and fails at the first read
    const ProgramResult result = run_program(dictionary_run(kUnremark, words.dir()));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.out.ends_with(progress_up_to('j'))) << result.out;
    EXPECT_EQ(result.err, "Fichier " + words.path('k') + " n'est pas un fichier ordinaire !\n");
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        if (letter != 'k') {
            EXPECT_EQ(words.read(letter), letter < 'k'
                                              ? dictionary_output(before[letter - 'a'],
                                                                  LineRule::drop_comments_and_empty)
                                              : before[letter - 'a'])
                << letter;
        }
    }
    EXPECT_EQ(temp_files(words.dir()), std::vector<std::string>{});
}

// Letters that fit on the volume one new file at a time, but not all written ahead together.
TEST(ManyFiles, ShortOfRoomTheLettersGoOneByOne) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to mount a small tmpfs";
    }
    ScratchDir scratch;
    // 26 letters of 150 KiB fill 3900 KiB: 500 KiB are left, room for three new ones
    const Tmpfs volume(scratch / "petit", "size=4400k");
    if (!volume.mounted()) {
        GTEST_SKIP() << "tmpfs could not be mounted";
    }
    const std::string& dir = volume.dir();
    WordList words(dir);
    Letters before;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        before[letter - 'a'] = word_list_text(150 * kKiB, 100 + letter);
        words.write(letter, before[letter - 'a']);
    }
    const ProgramResult result = run_program(dictionary_run(kUnremark, dir));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        EXPECT_TRUE(words.read(letter) ==
                    dictionary_output(before[letter - 'a'], LineRule::drop_comments_and_empty))
            << letter;
    }
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace voxa::testing
