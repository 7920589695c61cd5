#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dictool/dictool.h"
#include "program_runner.h"

namespace voxa {
namespace {

using testing::ScratchDir;
using testing::write_file;

struct DirCase {
    const char* invocation;
    const char* directory;
};

class ProgramDir : public ::testing::TestWithParam<DirCase> {};

TEST_P(ProgramDir, IsTheDirectoryPartOfTheInvocationPath) {
    program_dir(GetParam().invocation);
    EXPECT_EQ(program_directory(), GetParam().directory);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramDir,
                         ::testing::Values(DirCase{"/usr/bin/unremark", "/usr/bin"},
                                           DirCase{"./unremark", "."}, DirCase{"/unremark", "/"},
                                           DirCase{"outils/bin/headmark", "outils/bin"},
                                           DirCase{"a/", "a"}));

TEST(ProgramDir, StartedThroughPathIsWhereTheExecutableLives) {
    program_dir("unit_tests");
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(program_directory(), self.parent_path().string());
}

class DictionaryLookup : public ::testing::Test {
  protected:
    void SetUp() override { unsetenv("VOXA"); }
    void TearDown() override { unsetenv("VOXA"); }
    ScratchDir scratch;
};

TEST_F(DictionaryLookup, VoxaIsTakenVerbatimEvenWhenEmpty) {
    setenv("VOXA", "/nulle/part/", 1);
    find_dictionary_dir("/usr/bin/unremark");
    EXPECT_EQ(dictionary_dir(), "/nulle/part/");
    EXPECT_EQ(letter_file_name('k'), "/nulle/part//k.dic");

    setenv("VOXA", "", 1);
    find_dictionary_dir("/usr/bin/unremark");
    EXPECT_EQ(dictionary_dir(), "");
    EXPECT_EQ(letter_file_name('a'), "/a.dic");
}

TEST_F(DictionaryLookup, VoxaWinsOverLexiqueBesideTheProgram) {
    std::filesystem::create_directory(scratch / "lexique");
    write_file(scratch / "lexique/a.dic", "a\n");
    setenv("VOXA", "ailleurs", 1);
    find_dictionary_dir((scratch / "unremark").c_str());
    EXPECT_EQ(dictionary_dir(), "ailleurs");
}

TEST_F(DictionaryLookup, LexiqueBesideTheProgramNeedsItsADotDic) {
    std::filesystem::create_directory(scratch / "lexique");
    write_file(scratch / "lexique/b.dic", "b\n");
    if (std::filesystem::exists("/usr/local/lib/voxa/a.dic")) {
        GTEST_SKIP() << "a system-wide word list is installed";
    }
    find_dictionary_dir((scratch / "unremark").c_str());
    EXPECT_EQ(dictionary_dir(), "");
    EXPECT_EQ(letter_file_name('b'), "b.dic");

    write_file(scratch / "lexique/a.dic", "a\n");
    find_dictionary_dir((scratch / "unremark").c_str());
    EXPECT_EQ(dictionary_dir(), scratch / "lexique");
    EXPECT_EQ(letter_file_name('z'), scratch / "lexique/z.dic");
}

}  // namespace
}  // namespace voxa
