/*
 * Pins where the tools look for their word lists and which directory they take as their own.
 * program_dir and find_dictionary_dir are given an invocation path and keep what they find, which
 * remembered_program_dir, dictionary_dir and letter_file_name then read, so a test has to call the
 * finder before it reads. VOXA comes first, then a lexique directory beside the program if it
 * holds a.dic; with neither, file names stand bare. The environment belongs to the whole process,
 * so the lookup fixture clears VOXA around each test.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dictool/dictool.h"
#include "program_runner.h"

namespace voxa {
namespace {

using testing::ScratchDir;
using testing::write_file;

// The variable as the C runtime sees it. Windows cannot hold an empty one there: setting it empty
// removes it.
void set_voxa(const char* value) {
#ifdef _WIN32
    _putenv_s("VOXA", value);
#else
    setenv("VOXA", value, 1);
#endif
}

void unset_voxa() {
#ifdef _WIN32
    _putenv_s("VOXA", "");
#else
    unsetenv("VOXA");
#endif
}

std::string running_executable() {
#ifdef _WIN32
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, length);
#else
    return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

struct DirCase {
    const char* invocation;
    const char* directory;
};

class ProgramDir : public ::testing::TestWithParam<DirCase> {};

TEST_P(ProgramDir, IsTheDirectoryPartOfTheInvocationPath) {
    program_dir(GetParam().invocation);
    EXPECT_EQ(remembered_program_dir(), GetParam().directory);
}

#ifdef _WIN32
// The DOS forms: the separator before the name goes too, a drive keeps its colon.
INSTANTIATE_TEST_SUITE_P(Cases, ProgramDir,
                         ::testing::Values(DirCase{"C:\\TOOLS\\HEADMARK.EXE", "C:\\TOOLS"},
                                           DirCase{"C:\\HEADMARK.EXE", "C:"},
                                           DirCase{"Z:\\tmp\\x\\HEADMARK.EXE", "Z:\\tmp\\x"},
                                           DirCase{".\\unremark", "."}, DirCase{"\\unremark", "\\"},
                                           DirCase{"outils\\bin\\headmark", "outils\\bin"},
                                           DirCase{"a\\", "a"}));
#else
// The last separator goes with the name unless nothing would be left: "/unremark" gives "/", not
// an empty string.
INSTANTIATE_TEST_SUITE_P(Cases, ProgramDir,
                         ::testing::Values(DirCase{"/usr/bin/unremark", "/usr/bin"},
                                           DirCase{"./unremark", "."}, DirCase{"/unremark", "/"},
                                           DirCase{"outils/bin/headmark", "outils/bin"},
                                           DirCase{"a/", "a"}));
#endif

TEST(ProgramDir, StartedThroughPathIsWhereTheExecutableLives) {
    // A name without a separator has no directory part to take, so the answer has to come from the
    // running executable.
    program_dir("unit_tests");
    std::filesystem::path self = running_executable();
    EXPECT_EQ(remembered_program_dir(), self.parent_path().string());
}

class DictionaryLookup : public ::testing::Test {
  protected:
    // A VOXA inherited from the shell would win over lexique, and one left by a test would reach
    // the next.
    void SetUp() override { unset_voxa(); }
    void TearDown() override { unset_voxa(); }
    ScratchDir scratch;
};

TEST_F(DictionaryLookup, VoxaIsTakenVerbatim) {
    set_voxa("/nulle/part/");
    find_dictionary_dir("/usr/bin/unremark");
    EXPECT_EQ(dictionary_dir(), "/nulle/part/");
    // The slash at the end of VOXA is kept and a separator still added: on POSIX the name is
    // /nulle/part//k.dic.
    EXPECT_EQ(letter_file_name('k'),
              "/nulle/part/" + (testing::kPathSeparator + std::string("k.dic")));
}

#ifndef _WIN32  // the program tests set it empty through the environment they start it with
TEST_F(DictionaryLookup, AnEmptyVoxaIsNotSet) {
    std::filesystem::create_directory(scratch / "lexique");
    write_file(scratch / "lexique/a.dic", "a\n");
    set_voxa("");
    find_dictionary_dir((scratch / "unremark").c_str());
    EXPECT_EQ(dictionary_dir(), scratch / "lexique");
    EXPECT_EQ(letter_file_name('a'), scratch / "lexique/a.dic");
}
#endif

TEST_F(DictionaryLookup, VoxaWinsOverLexiqueBesideTheProgram) {
    std::filesystem::create_directory(scratch / "lexique");
    write_file(scratch / "lexique/a.dic", "a\n");
    // The test makes no such directory: VOXA wins even with no a.dic behind it.
    set_voxa("ailleurs");
    find_dictionary_dir((scratch / "unremark").c_str());
    EXPECT_EQ(dictionary_dir(), "ailleurs");
}

TEST_F(DictionaryLookup, LexiqueBesideTheProgramNeedsItsADotDic) {
    std::filesystem::create_directory(scratch / "lexique");
    write_file(scratch / "lexique/b.dic", "b\n");
    // A system-wide list could be found once lexique is refused, and the empty result expected
    // below would not hold.
    if (std::filesystem::exists("/usr/local/lib/voxa/a.dic")) {
        GTEST_SKIP() << "a system-wide word list is installed";
    }
    find_dictionary_dir((scratch / "unremark").c_str());
    EXPECT_EQ(dictionary_dir(), "");
    // Without a directory the name gets no separator either, which would have pointed it at the
    // root.
    EXPECT_EQ(letter_file_name('b'), "b.dic");

    write_file(scratch / "lexique/a.dic", "a\n");
    // The same path is looked up afresh, so the earlier miss does not stick. a.dic alone decides:
    // the name for z is built though there is no z.dic.
    find_dictionary_dir((scratch / "unremark").c_str());
    EXPECT_EQ(dictionary_dir(), scratch / "lexique");
    EXPECT_EQ(letter_file_name('z'), scratch / "lexique/z.dic");
}

}  // namespace
}  // namespace voxa
