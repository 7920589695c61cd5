// The programs as a Windows user has them: long paths, names outside the ANSI code page, files
// that another program holds open, a file's own access rules, what a killed run left, and "/?".
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "program_runner.h"
#include "tools.h"

namespace voxa::testing {
namespace {

std::string done(const std::string& shown) {
    return "Traitement de " + shown + "...termine.\n";
}

ProgramResult convert(const std::vector<std::string>& args, const std::string& cwd) {
    ProgramRun run;
    run.program = kDos2lat;
    run.args = args;
    run.no_input = true;
    run.cwd = cwd;
    return run_program(run);
}

ProgramResult unremark(const std::string& word_list) {
    ProgramRun run;
    run.program = kUnremark;
    run.input = "o\n";
    run.env = {{"VOXA", word_list}};
    return run_program(run);
}

void make_directory(const std::string& path) {
    ASSERT_TRUE(CreateDirectoryW(fs_path(path).c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS)
        << path;
}

void make_word_list(const std::string& dir) {
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        write_file(dir + "\\" + letter + ".dic", std::string("# note\n") + letter + "mot\n");
    }
}

void expect_word_list_cleaned(const std::string& dir) {
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        EXPECT_EQ(read_file(dir + "\\" + letter + ".dic"), std::string(1, letter) + "mot\n");
    }
    EXPECT_EQ(list_dir(dir).size(), 26u) << dir;
}

// A directory under `root` such that the path of `name` in it is `length` characters long, made
// of components of at most 100 characters.
std::string directory_for_path_length(const std::string& root, std::size_t length,
                                      const std::string& name) {
    std::string dir = root;
    std::size_t left = length - root.size() - 1 - name.size();
    char letter = 'a';
    while (left > 0) {
        std::size_t part = std::min<std::size_t>(100, left - 1);
        if (left - 1 - part == 1) {
            --part;  // a separator alone cannot be a component
        }
        dir += "\\" + std::string(part, letter++);
        make_directory(dir);
        left -= part + 1;
    }
    return dir;
}

// --- long paths -------------------------------------------------------------------------------

class LongPath : public ::testing::TestWithParam<std::size_t> {
  protected:
    // dir\t.txt, holding `before`, given as `given`: converted to `after`, alone in `dir`.
    void expect_converted(const std::string& dir, const std::string& given,
                          const std::string& before, const std::string& after) {
        write_file(dir + "\\t.txt", before);
        ProgramResult result = convert({given}, scratch_.path());
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, done(given));
        EXPECT_EQ(read_file(dir + "\\t.txt"), after);
        EXPECT_EQ(list_dir(dir), std::vector<std::string>{"t.txt"});
    }

    ScratchDir scratch_;
};

TEST_P(LongPath, TheConverterReplacesTheFile) {
    const std::string dir = directory_for_path_length(scratch_.path(), GetParam(), "t.txt");
    const std::string file = dir + "\\t.txt";
    ASSERT_EQ(file.size(), GetParam());
    expect_converted(dir, file, "\x82t\x82\r\n", "\xe9t\xe9\n");
}

// Relative, through "..": the program makes it absolute before it takes the long form.
TEST_P(LongPath, TheConverterTakesARelativePathThroughDotDot) {
    const std::string dir = directory_for_path_length(scratch_.path(), GetParam(), "t.txt");
    const std::string below = dir.substr(scratch_.path().size() + 1);
    const std::string first = below.substr(0, below.find('\\'));
    expect_converted(dir, first + "\\..\\" + below + "\\t.txt", "\x85\r\n", "\xe0\n");
}

// As GetFinalPathNameByHandle and other programs hand it on.
TEST_P(LongPath, TheConverterTakesAPathAlreadyInTheLongForm) {
    const std::string dir = directory_for_path_length(scratch_.path(), GetParam(), "t.txt");
    expect_converted(dir, "\\\\?\\" + dir + "\\t.txt", "\x94\r\n", "\xf6\n");
}

TEST_P(LongPath, ADictionaryToolRewritesTheWordList) {
    const std::string dir = directory_for_path_length(scratch_.path(), GetParam(), "a.dic");
    ASSERT_EQ((dir + "\\a.dic").size(), GetParam());
    make_word_list(dir);
    ProgramResult result = unremark(dir);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("dans le repertoire " + dir + ".\n"), std::string::npos);
    expect_word_list_cleaned(dir);
}

// Around the 260 of MAX_PATH, and well beyond it; a directory of 248 or more already took no
// temporary file in the plain form.
INSTANTIATE_TEST_SUITE_P(Lengths, LongPath, ::testing::Values(200, 259, 260, 300));

// --- names outside the ANSI code page -----------------------------------------------------------

struct NameCase {
    const char* label;
    const char* name;  // UTF-8
};

class UnicodeName : public ::testing::TestWithParam<NameCase> {
  protected:
    ScratchDir scratch_;
};

TEST_P(UnicodeName, TheConverterFindsAndReplacesTheFile) {
    const std::string name = std::string(GetParam().name) + ".txt";
    write_file(scratch_ / name, "\x87\r\n");
    ProgramResult result = convert({name}, scratch_.path());
    EXPECT_EQ(result.exit_status, 0);
    // shown as far as the console's code page can show it
    EXPECT_EQ(result.out, done(console_form(name)));
    EXPECT_EQ(read_file(scratch_ / name), "\xe7\n");
    EXPECT_EQ(list_dir(scratch_.path()), std::vector<std::string>{name});
}

TEST_P(UnicodeName, ADictionaryToolFindsTheWordListThroughVoxa) {
    const std::string dir = scratch_ / GetParam().name;
    make_directory(dir);
    make_word_list(dir);
    ProgramResult result = unremark(dir);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("dans le repertoire " + console_form(dir) + ".\n"), std::string::npos)
        << result.out;
    expect_word_list_cleaned(dir);
}

// A long name leaves room for its temporary file's suffix only once cut short, and the cut
// must fall between two characters: 82 ideographs are 246 bytes of UTF-8, and Wine's own file
// system, like ext4, takes no more than 255 bytes in a name.
TEST(UnicodeLongName, TheTemporaryNameIsCutBetweenCharacters) {
    ScratchDir scratch;
    std::string name;
    for (int i = 0; i < 82; ++i) {
        name += "\xe6\x97\xa5";
    }
    write_file(scratch / name, "\x87\r\n");
    ASSERT_EQ(read_file(scratch / name), "\x87\r\n");
    ProgramResult result = convert({name}, scratch.path());
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(read_file(scratch / name), "\xe7\n");
    EXPECT_EQ(list_dir(scratch.path()), std::vector<std::string>{name});
}

INSTANTIATE_TEST_SUITE_P(Names, UnicodeName,
                         ::testing::Values(NameCase{"Greek", "\xce\xa9mega"},
                                           NameCase{"Japanese", "\xe6\x97\xa5\xe6\x9c\xac"}),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                             return std::string(info.param.label);
                         });

// --- files that another program holds ----------------------------------------------------------

// The file open in this process, as an editor holds it: for reading and writing, sharing what
// `share` allows.
class HeldFile {
  public:
    HeldFile(const std::string& path, DWORD share)
        : handle_(CreateFileW(fs_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                              OPEN_EXISTING, 0, nullptr)) {}
    ~HeldFile() { release(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Every byte, as a program that writes the file in place locks it.
    bool lock() {
        OVERLAPPED whole = {};
        return LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                          MAXDWORD, &whole) != 0;
    }
    void release() {
        if (held()) {
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }

  private:
    HANDLE handle_;
};

constexpr const char* kInUse = " (fichier utilise par un autre programme)";

struct SharingCase {
    const char* label;
    DWORD share;
    const char* converter;  // the converter's message after "Traitement de t.txt..."
    const char* dictool;    // a dictionary tool's for f.dic, its directory before it
};

class SharedFile : public ::testing::TestWithParam<SharingCase> {
  protected:
    ScratchDir scratch_;
};

TEST_P(SharedFile, TheConverterSaysSoAndLosesNothing) {
    const std::string original = "\x82\r\n";
    write_file(scratch_ / "t.txt", original);
    HeldFile holder(scratch_ / "t.txt", GetParam().share);
    ASSERT_TRUE(holder.held());
    ProgramResult result = convert({"t.txt"}, scratch_.path());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out,
              "Traitement de t.txt..." + std::string(GetParam().converter) + kInUse + "\n");
    holder.release();
    EXPECT_EQ(read_file(scratch_ / "t.txt"), original);
    EXPECT_EQ(list_dir(scratch_.path()), std::vector<std::string>{"t.txt"});
    // once it is let go, the same run goes through
    result = convert({"t.txt"}, scratch_.path());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(scratch_ / "t.txt"), "\xe9\n");
}

TEST_P(SharedFile, ADictionaryToolSaysSoAndLosesNothing) {
    make_word_list(scratch_.path());
    HeldFile holder(scratch_ / "f.dic", GetParam().share);
    ASSERT_TRUE(holder.held());
    ProgramResult result = unremark(scratch_.path());
    EXPECT_EQ(result.exit_status, 1);
    std::string message = GetParam().dictool;
    message.replace(message.find("%s"), 2, scratch_ / "f.dic");
    EXPECT_EQ(result.err, message + kInUse + "\n");
    holder.release();
    // every letter's head is read before the first is rewritten: a letter that cannot even be
    // read stops the run before e.dic; one that can be read stops it at its own turn
    const bool readable = (GetParam().share & FILE_SHARE_READ) != 0;
    EXPECT_EQ(read_file(scratch_ / "e.dic"), readable ? "emot\n" : "# note\nemot\n");
    EXPECT_EQ(read_file(scratch_ / "f.dic"), "# note\nfmot\n");
    EXPECT_EQ(read_file(scratch_ / "g.dic"), "# note\ngmot\n");
    EXPECT_EQ(list_dir(scratch_.path()).size(), 26u);
}

// No sharing: it cannot even be read. Reading shared: it cannot be written. Writing shared too:
// it cannot be deleted, which the rename over it is. Deletion shared as well: Windows still
// refuses a rename over a file that is open, once the whole new file is made.
INSTANTIATE_TEST_SUITE_P(
    Modes, SharedFile,
    ::testing::Values(
        SharingCase{"None", 0, "Fichier t.txt pas trouve !", "Impossible de lire fichier %s"},
        SharingCase{"Read", FILE_SHARE_READ, "Impossible de reecrire le Fichier t.txt",
                    "Impossible de reecrire fichier %s"},
        SharingCase{"ReadWrite", FILE_SHARE_READ | FILE_SHARE_WRITE,
                    "Impossible de reecrire le Fichier t.txt", "Impossible de reecrire fichier %s"},
        SharingCase{"ReadWriteDelete", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    "Impossible de remplacer le Fichier t.txt, laisse intact !",
                    "Impossible de remplacer fichier %s, il reste intact !"}),
    [](const ::testing::TestParamInfo<SharingCase>& info) {
        return std::string(info.param.label);
    });

// A lock, with everything shared: Windows refuses the read of the locked bytes, Wine only the
// rename over the open file; either way the message says why and nothing changes.
TEST(LockedFile, TheToolsSaySoAndLoseNothing) {
    ScratchDir scratch;
    write_file(scratch / "t.txt", "\x82\r\n");
    make_directory(scratch / "lexique");
    make_word_list(scratch / "lexique");
    {
        HeldFile text(scratch / "t.txt", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        HeldFile letter(scratch / "lexique/c.dic",
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        ASSERT_TRUE(text.lock());
        ASSERT_TRUE(letter.lock());
        ProgramResult result = convert({"t.txt"}, scratch.path());
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(result.out.starts_with("Traitement de t.txt...")) << result.out;
        EXPECT_TRUE(result.out.ends_with(kInUse + std::string("\n"))) << result.out;
        result = unremark(scratch / "lexique");
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(
            result.err.ends_with(scratch / "lexique/c.dic" + ", il reste intact !" + kInUse + "\n"))
            << result.err;
    }
    EXPECT_EQ(read_file(scratch / "t.txt"), "\x82\r\n");
    EXPECT_EQ(read_file(scratch / "lexique/c.dic"), "# note\ncmot\n");
    EXPECT_EQ(list_dir(scratch.path()), (std::vector<std::string>{"lexique", "t.txt"}));
    EXPECT_EQ(list_dir(scratch / "lexique").size(), 26u);
}

// --- the file's own access rules ----------------------------------------------------------------

// The SID of the user running us, in SDDL.
std::wstring our_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return L"";
    }
    std::vector<unsigned char> user(256);
    DWORD size = 0;
    const bool known =
        GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
    CloseHandle(token);
    LPWSTR text = nullptr;
    if (!known ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
        return L"";
    }
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

// Protected, so that nothing comes from the directory: full control for us and the
// administrators, reading and writing for everyone, which no new file has.
bool give_explicit_rules(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring rules = L"D:P(A;;FA;;;" + our_sid() + L")(A;;FA;;;BA)(A;;FRFW;;;WD)";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return false;
    }
    const bool set =
        SetFileSecurityW(fs_path(path).c_str(), DACL_SECURITY_INFORMATION, descriptor) != 0;
    LocalFree(descriptor);
    return set;
}

TEST(AccessRules, AFileWithExplicitRulesKeepsThemExactly) {
    ScratchDir scratch;
    write_file(scratch / "t.txt", "\x82\r\n");
    const std::optional<std::string> inherited = security_text(scratch / "t.txt");
    ASSERT_TRUE(give_explicit_rules(scratch / "t.txt"));
    const std::optional<std::string> before = security_text(scratch / "t.txt");
    ASSERT_TRUE(before);
    if (before == inherited) {
        GTEST_SKIP() << "this Wine keeps no access rules of a file's own: " << *before;
    }
    ProgramResult result = convert({"t.txt"}, scratch.path());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(scratch / "t.txt"), "\xe9\n");
    // Wine keeps no list of its own, only what the Unix mode can say of one: the rules seen are
    // then the ones it makes of that mode, still those of the old file
    EXPECT_EQ(security_text(scratch / "t.txt"), before);
    EXPECT_EQ(list_dir(scratch.path()), std::vector<std::string>{"t.txt"});
}

// --- /? ---------------------------------------------------------------------------------------

TEST(HelpOption, SlashQuestionMarkAloneIsTheHelpOfEveryProgram) {
    for (const std::string& program : {kDos2lat, kLat2dos, kHeadmark, kNumstrip, kUnremark}) {
        ProgramRun run;
        run.program = program;
        run.no_input = true;
        run.args = {"--help"};
        const ProgramResult help = run_program(run);
        run.args = {"/?"};
        const ProgramResult asked = run_program(run);
        EXPECT_EQ(asked.exit_status, 0) << program;
        EXPECT_EQ(asked.out, help.out) << program;
        EXPECT_NE(asked.out.find("Usage: "), std::string::npos) << program;
        EXPECT_EQ(asked.err, "") << program;
    }
}

// With another argument it names a file, as any argument does.
TEST(HelpOption, SlashQuestionMarkAmongFilesIsAName) {
    ScratchDir scratch;
    write_file(scratch / "t.txt", "\x82\r\n");
    ProgramResult result = convert({"/?", "t.txt"}, scratch.path());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out.substr(0, done("t.txt").size()), done("t.txt"));
    EXPECT_NE(result.out.find("Traitement de /?...Fichier /? pas trouve !"), std::string::npos)
        << result.out;
}

// --- what a killed run left ------------------------------------------------------------------

// Sets the file's last write time `seconds` before now.
void make_older(const std::string& path, long long seconds) {
    HANDLE file = CreateFileW(fs_path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER when;
    when.LowPart = now.dwLowDateTime;
    when.HighPart = now.dwHighDateTime;
    when.QuadPart -= static_cast<ULONGLONG>(seconds) * 10000000ull;
    FILETIME then;
    then.dwLowDateTime = when.LowPart;
    then.dwHighDateTime = when.HighPart;
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &then));
    CloseHandle(file);
}

// The temporary file of a run that was killed is named once, after the file's line, and stays;
// one made after the run began is another run's.
TEST(Leftover, IsNamedOnceAndKept) {
    ScratchDir scratch;
    write_file(scratch / "t.txt", "\x82\r\n");
    write_file(scratch / "t.txt.tmp-AbC123", "reste\n");
    make_older(scratch / "t.txt.tmp-AbC123", 3600);
    write_file(scratch / "t.txt.tmp-Jeune1", "reste\n");
    make_older(scratch / "t.txt.tmp-Jeune1", -3600);
    const ProgramResult result = convert({"t.txt", "t.txt"}, scratch.path());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, done("t.txt") +
                              "Fichier t.txt.tmp-AbC123 laisse par une execution "
                              "interrompue, a examiner.\nTraitement de t.txt...Fichier "
                              "t.txt deja converti, laisse tel quel.\n");
    EXPECT_EQ(read_file(scratch / "t.txt.tmp-AbC123"), "reste\n");
    EXPECT_EQ(read_file(scratch / "t.txt.tmp-Jeune1"), "reste\n");
}

}  // namespace
}  // namespace voxa::testing
