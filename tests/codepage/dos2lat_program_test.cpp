// dos2lat and lat2dos run as a user runs them: own process, files on disk, in scratch directories.
#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "case_label.h"
#include "program_runner.h"
#include "safefile/safe_file.h"
#include "tools.h"

namespace voxa {
namespace {

using testing::PrintTo;

using testing::converted;
using testing::converter_run;
using testing::Direction;
using testing::kDos2lat;
using testing::kExeSuffix;
using testing::kLat2dos;
using testing::list_dir;
using testing::ProgramResult;
using testing::ProgramRun;
using testing::read_file;
using testing::run_program;
using testing::ScratchDir;
using testing::see_manual;
using testing::write_file;

// the second line of --version, after the program's name and the package's version
const std::string kLicenceLine =
    "Licence GPLv2+ (GPL version 2 ou ulterieure), SANS AUCUNE GARANTIE.\n";

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string usage_text(const std::string& lowered_name, Direction direction) {
    return "DOS2LAT / LAT2DOS\n\n\nUsage: " + lowered_name + " file1 file2 file...\n\n" +
           (direction == Direction::dos2lat
                ? "       Passe un fichier texte MSDOS au format UNIX \n"
                : "       Passe un fichier texte UNIX au format MSDOS \n") +
           "\n Les caracteres accentues IBM sont traduits en ISO 8859-1.\n\n";
}

#ifndef _WIN32  // Windows names hold no control characters
// What the messages show of a name: its control characters as '?', as terminal tools show them.
std::string shown(std::string name) {
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return name;
}
#endif

std::string done(const std::string& name) {
    return "Traitement de " + name + "...termine.\n";
}

// What the programs say they saw of a file already in the form they give, after "deja".
constexpr const char* kUnixForm = "au format UNIX";
constexpr const char* kLatin1 = "au format UNIX (ISO 8859-1)";
constexpr const char* kDosForm = "au format MSDOS";
constexpr const char* kDosCp437 = "au format MSDOS (code page 437)";
constexpr const char* kCp437 = "en code page 437";

// A file already in the form the direction gives, left as it is.
std::string left_as_is(const std::string& name, const std::string& seen) {
    return "Traitement de " + name + "...Fichier " + name + " deja " + seen +
           ", laisse tel quel.\n";
}

ProgramResult run_in(const std::string& dir, const std::string& program,
                     std::vector<std::string> args, std::optional<uid_t> as_user = std::nullopt) {
    ProgramRun run = converter_run(std::move(args), dir, program);
    run.as_user = as_user;
    return run_program(run);
}

mode_t mode_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// --- the invocation name chooses the direction ------------------------------------------------

struct NameCase {
    const char* label;
    std::string argv0;
    Direction direction;
};

class InvocationName : public ::testing::TestWithParam<NameCase> {};

// Code page 437 with CR LF, which dos2lat converts and lat2dos leaves as it is, its form being
// lat2dos's own.
TEST_P(InvocationName, ChoosesTheDirection) {
    const NameCase& c = GetParam();
    ScratchDir dir;
    write_file(dir / "t.txt", "\x82l\x82\r\nfin\x1a\r\n");
    ProgramRun run = converter_run({"t.txt"}, dir.path());
    run.argv0 = c.argv0;
    ProgramResult result = run_program(run);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out,
              c.direction == Direction::dos2lat ? done("t.txt") : left_as_is("t.txt", kDosCp437));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir / "t.txt"), c.direction == Direction::dos2lat
                                            ? "\xe9l\xe9\nfin\x1a\n"
                                            : "\x82l\x82\r\nfin\x1a\r\n");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"t.txt"});

    run.args.clear();
    ProgramResult usage = run_program(run);
    EXPECT_EQ(usage.exit_status, 1);
#ifdef _WIN32  // shown in the console's code page
    EXPECT_EQ(usage.out, usage_text(testing::console_form(lower_ascii(c.argv0)), c.direction));
#else
    EXPECT_EQ(usage.out, usage_text(shown(lower_ascii(c.argv0)), c.direction));
#endif
    EXPECT_EQ(usage.err, "");
}

// On Windows the UTF-8 of a name that reaches the program as wide characters.
#ifdef _WIN32
constexpr const char* kNonAsciiName = "DOS2LAT\xc3\x89";
#else
constexpr const char* kNonAsciiName = "DOS2LAT\xc9";
#endif

const NameCase kInvocationNames[] = {
    NameCase{"DosUpperCase", "LAT2DOS.EXE", Direction::lat2dos},
    NameCase{"DosFullPath", "C:\\BIN\\DOS2LAT.EXE", Direction::dos2lat},
    NameCase{"UnixFullPath", "/usr/bin/dos2lat", Direction::dos2lat},
    NameCase{"Lat2dos", "lat2dos", Direction::lat2dos},
    NameCase{"AnyOtherName", "x", Direction::lat2dos},
    NameCase{"EmptyName", "", Direction::lat2dos},
    NameCase{"MixedCase", "./DoS2LaT", Direction::dos2lat},
    NameCase{"AlmostDos2lat", "dos2la", Direction::lat2dos},
    NameCase{"InsideALongerName", "mydos2lat2", Direction::dos2lat},
// a title-setting sequence must not reach the terminal; Windows names hold no control characters
#ifndef _WIN32
    NameCase{"ControlCharactersShown", "DOS2LAT\x1b]0;x\x07", Direction::dos2lat},
#endif
    // the program's own name counts, not the directory it is kept in
    NameCase{"Dos2latInTheDirectory", "/opt/dos2lat/bin/lat2dos", Direction::lat2dos},
    NameCase{"Dos2latInAVersionedDirectory", "dos2lat-1.0/lat2dos", Direction::lat2dos},
    NameCase{"Dos2latInADosDirectory", "C:\\DOS2LAT\\LAT2DOS.EXE", Direction::lat2dos},
    // bytes beyond A to Z are left as they are
    NameCase{"NonAsciiKept", kNonAsciiName, Direction::dos2lat},
};

INSTANTIATE_TEST_SUITE_P(Cases, InvocationName, ::testing::ValuesIn(kInvocationNames),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                             return std::string(info.param.label);
                         });

TEST(Dos2latProgram, InstalledNamesShowTheirUsage) {
    for (auto [program, direction] :
         {std::pair{kDos2lat, Direction::dos2lat}, {kLat2dos, Direction::lat2dos}}) {
        ProgramResult result = run_program(converter_run({}, "", program));
        EXPECT_EQ(result.exit_status, 1) << program;
        EXPECT_EQ(result.out, usage_text(lower_ascii(program), direction));
        EXPECT_EQ(result.err, "");
    }
}

// VOXA_KERNEL forces one implementation of the kernels; a name this processor does not run stops
// the run before the first file, which stays as it was.
TEST(Dos2latProgram, AKernelNotRunHereIsRefusedAndNothingIsConverted) {
    ScratchDir dir;
    for (auto [program, text] : {std::pair{kDos2lat, "mot\r\n"}, {kLat2dos, "mot\n"}}) {
        write_file(dir / "f.txt", text);
        // the copier's name for its plain loops is not one of the converter's
        for (const std::string name : {"no-such-kernel", "baseline"}) {
            ProgramRun run = converter_run({"f.txt"}, dir.path(), program);
            run.env.emplace_back("VOXA_KERNEL", name);
            ProgramResult result = run_program(run);
            EXPECT_EQ(result.exit_status, 1) << program << " " << name;
            EXPECT_EQ(result.out, "") << program << " " << name;
            EXPECT_TRUE(result.err.starts_with("VOXA_KERNEL=" + name + " : ")) << result.err;
            EXPECT_NE(result.err.find("reference"), std::string::npos) << result.err;
            EXPECT_EQ(read_file(dir / "f.txt"), text) << program << " " << name;
        }
    }
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"f.txt"});
}

// --- --help and --version ----------------------------------------------------------------------

// A lone --help or --version is answered and converts nothing, not even a file of that name.
TEST(Dos2latProgram, HelpAndVersionAnswerAndConvertNothing) {
    ScratchDir dir;
    write_file(dir / "--help", "aide\n");
    write_file(dir / "--version", "version\n");
    for (auto [program, direction] :
         {std::pair{kDos2lat, Direction::dos2lat}, {kLat2dos, Direction::lat2dos}}) {
        const std::string page = direction == Direction::dos2lat ? "dos2lat" : "lat2dos";
        ProgramResult version = run_in(dir.path(), program, {"--version"});
        EXPECT_EQ(version.exit_status, 0) << program;
        EXPECT_EQ(version.out, page + " (voxa-tools) " PROJECT_VERSION "\n" + kLicenceLine);
        EXPECT_EQ(version.err, "");

        ProgramResult help = run_in(dir.path(), program, {"--help"});
        EXPECT_EQ(help.exit_status, 0) << program;
        EXPECT_EQ(help.err, "");
        const std::string name = page + kExeSuffix;
        EXPECT_TRUE(
            help.out.starts_with("DOS2LAT / LAT2DOS\n\nUsage: " + name + " file1 file2 file...\n"))
            << help.out;
        const std::string direction_line = direction == Direction::dos2lat
                                               ? "Passe un fichier texte MSDOS au format UNIX"
                                               : "Passe un fichier texte UNIX au format MSDOS";
        for (const std::string& part :
             {direction_line, std::string("./--help"), std::string("-- -f"),
              std::string("Code de sortie: 0 "), std::string("Laisse tel quel, sans erreur"),
              std::string("Refuse, fichier intact: l'UTF-8, l'UTF-16 et l'UTF-32"),
              std::string("-f ou --force"), std::string("iconv -f UTF-8 -t ISO-8859-1")}) {
            EXPECT_NE(help.out.find(part), std::string::npos) << program << ": " << part;
        }
        // only dos2lat refuses Latin text for its line ends
        EXPECT_EQ(help.out.find("seules ses fins de ligne sont MSDOS") != std::string::npos,
                  direction == Direction::dos2lat)
            << help.out;
        EXPECT_TRUE(help.out.ends_with(see_manual(page))) << help.out;
    }
    EXPECT_EQ(read_file(dir / "--help"), "aide\n");
    EXPECT_EQ(read_file(dir / "--version"), "version\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"--help", "--version"}));
}

// --help names the program by its file name alone, lower-cased as the direction is read,
// whatever directory it was started from.
TEST(Dos2latProgram, HelpNamesTheProgramWithoutItsDirectory) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/dos2lat", "dos2lat"},
        {"/opt/dos2lat/bin/lat2dos", "lat2dos"},
        {"C:\\BIN\\DOS2LAT.EXE", "dos2lat.exe"},
        {"./DoS2LaT", "dos2lat"},
        {"lat2dos", "lat2dos"},
#ifndef _WIN32
        {"/usr/bin/dos2lat\x1b[2J", "dos2lat?[2j"},
#endif
    };
    for (const auto& [argv0, name] : cases) {
        ProgramRun run = converter_run({"--help"});
        run.argv0 = argv0;
        ProgramResult help = run_program(run);
        EXPECT_EQ(help.exit_status, 0) << argv0;
        EXPECT_TRUE(
            help.out.starts_with("DOS2LAT / LAT2DOS\n\nUsage: " + name + " file1 file2 file...\n"))
            << argv0 << ":\n"
            << help.out;
    }
}

// Any other command line names files, taken literally.
TEST(Dos2latProgram, NamesThatLookLikeOptionsAreFiles) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> converted;  // in the order they are done
    };
    const Case cases[] = {
        {{"./--help"}, {"./--help"}},
        {{"--help", "--version"}, {"--version", "--help"}},
        {{"--version", "-h"}, {"-h", "--version"}},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        for (const char* name : {"--help", "--version", "-h"}) {
            write_file(dir / name, "\xe9t\xe9\n");
        }
        ProgramResult result = run_in(dir.path(), kLat2dos, c.args);
        EXPECT_EQ(result.exit_status, 0) << c.args[0];
        std::string expected;
        for (const std::string& name : c.converted) {
            expected += done(name);
            EXPECT_EQ(read_file(dir / name), "\x82t\x82\r\n") << name;
        }
        EXPECT_EQ(result.out, expected);
    }
}

// --- converting files ---------------------------------------------------------------------------

TEST(Dos2latProgram, ConvertsTheLastArgumentFirst) {
    ScratchDir dir;
    write_file(dir / "x", "un\n");
    write_file(dir / "y", "");
    write_file(dir / "z", "tr\xe8s\n");
    ProgramResult result = run_in(dir.path(), kLat2dos, {"x", "y", "z"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, done("z") + done("y") + done("x"));
    EXPECT_EQ(read_file(dir / "x"), "un\r\n");
    EXPECT_EQ(read_file(dir / "y"), "");
    EXPECT_EQ(read_file(dir / "z"), "tr\x8as\r\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"x", "y", "z"}));
}

// Larger than the program's blocks, and not a multiple of them, so every block boundary of the
// reading and of the doubled output of lat2dos is crossed. Forced, since runs of every byte are
// no text of either code page; only NUL is left out, which no force converts.
TEST(Dos2latProgram, EveryByteValueOfALargeFile) {
    std::string text;
    for (int i = 0; i < 1500; ++i) {
        for (int byte = 0; byte < 256; ++byte) {
            text += static_cast<char>(std::max(1, (byte + i) % 256));
        }
        for (int word = 0; word < 16; ++word) {
            text += "\xe9t\xe9 ";
        }
    }
    text += "\r\n\x1a tail after a Ctrl-Z\r";
    for (auto [program, direction] :
         {std::pair{kDos2lat, Direction::dos2lat}, {kLat2dos, Direction::lat2dos}}) {
        ScratchDir dir;
        write_file(dir / "big.txt", text);
        ProgramResult result = run_in(dir.path(), program, {"-f", "big.txt"});
        EXPECT_EQ(result.exit_status, 0) << program;
        EXPECT_EQ(result.out, done("big.txt"));
        EXPECT_TRUE(read_file(dir / "big.txt") == converted(text, direction)) << program;
    }
}

TEST(Dos2latProgram, SharedCharactersSurviveTheRoundTrip) {
    const std::string latin =
        "No\xebl \xe0 l'\xe9t\xe9, ma\xeftre, c\x9cur : \xab \xc7"
        "a co\xfbte 3 \xa3 \xbb\n"
        "\xe1\xe2\xe4\xe5\xe7\xe8\xea\xee\xef\xf1\xf4\xf6\xf9\xfb\xfc\xff\xc9\xd1\xd6\xdc\xdf"
        "\xb0\xb1\xb2\xb5\xb7\xbd\xa7\n";
    ScratchDir dir;
    write_file(dir / "texte", latin);
    EXPECT_EQ(run_in(dir.path(), kLat2dos, {"texte"}).exit_status, 0);
    EXPECT_NE(read_file(dir / "texte"), latin);
    EXPECT_EQ(run_in(dir.path(), kDos2lat, {"texte"}).exit_status, 0);
    // \x9c is no character of ISO 8859-1; it comes back as the neutral middle dot
    std::string expected = latin;
    expected[expected.find('\x9c')] = '\xb7';
    EXPECT_EQ(read_file(dir / "texte"), expected);
}

// --- a second run converts nothing twice --------------------------------------------------------

struct DirectionCase {
    const std::string* program;  // the table of the tools is filled when the tests start
    Direction direction;
    std::string original;    // text in the form the program converts from
    const char* seen_after;  // what the program says of its own output
};

const DirectionCase kDirectionCases[] = {
    {&kDos2lat, Direction::dos2lat, "caf\x82\r\nd\x82j\x85\r\n", kLatin1},
    {&kLat2dos, Direction::lat2dos, "caf\xe9\nd\xe9j\xe0\n", kDosCp437},
};

// A run stopped by a missing file is done again once the file is there: the files done the first
// time are left as they are, the rest converted, and the run ends well.
TEST(SecondRun, FinishesTheJobAndSpoilsNothing) {
    for (const DirectionCase& d : kDirectionCases) {
        ScratchDir dir;
        write_file(dir / "b.txt", d.original);
        write_file(dir / "c.txt", d.original);
        const std::vector<std::string> args = {"a.txt", "b.txt", "c.txt"};
        ProgramResult first = run_in(dir.path(), *d.program, args);
        EXPECT_EQ(first.exit_status, 1) << *d.program;
        EXPECT_EQ(first.out, done("c.txt") + done("b.txt") +
                                 "Traitement de a.txt...Fichier a.txt pas trouve !\n");
        const std::string once = converted(d.original, d.direction);
        ASSERT_EQ(read_file(dir / "b.txt"), once) << *d.program;

        write_file(dir / "a.txt", d.original);
        ProgramResult second = run_in(dir.path(), *d.program, args);
        EXPECT_EQ(second.exit_status, 0) << *d.program;
        EXPECT_EQ(second.out, left_as_is("c.txt", d.seen_after) +
                                  left_as_is("b.txt", d.seen_after) + done("a.txt"));
        EXPECT_EQ(second.err, "");
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            EXPECT_EQ(read_file(dir / name), once) << *d.program << " " << name;
        }
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    }
}

// An option these programs do not have is a file name; the run stops there, after converting the
// file named after it, and the same command again leaves that file as it is.
TEST(SecondRun, ARetryAfterAnOptionLeavesTheFileConvertedOnce) {
    const std::vector<std::vector<std::string>> commands = {
        {"-k", "f"}, {"--help", "f"}, {"--", "--", "f"}};
    for (const DirectionCase& d : kDirectionCases) {
        for (const std::vector<std::string>& args : commands) {
            ScratchDir dir;
            write_file(dir / "f", d.original);
            // the word that is taken for a file: the first after -f or --, if any
            const std::string& word = args[0] == "--" ? args[1] : args[0];
            const std::string stop =
                "Traitement de " + word + "...Fichier " + word + " pas trouve !\n";
            ProgramResult first = run_in(dir.path(), *d.program, args);
            EXPECT_EQ(first.exit_status, 1);
            EXPECT_EQ(first.out, done("f") + stop);
            ProgramResult retry = run_in(dir.path(), *d.program, args);
            EXPECT_EQ(retry.exit_status, 1);
            EXPECT_EQ(retry.out, left_as_is("f", d.seen_after) + stop)
                << *d.program << " " << args[0];
            EXPECT_EQ(read_file(dir / "f"), converted(d.original, d.direction))
                << *d.program << " " << args[0];
            EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"f"});
        }
    }
}

struct FormCase {
    const char* label;
    std::string text;
    Direction direction;
    const char* left;           // what the program says it saw, for a file left as it is; else null
    std::string expected = {};  // what a converted file becomes, when spelled out; else by the rule
};

// Lines of `line`, `size` bytes or a little more: pairs of line ends cut by every read.
std::string lines_of(std::size_t size, const std::string& line) {
    std::string text;
    while (text.size() < size) {
        text += line;
    }
    return text;
}

std::string crlf_lines(std::size_t size) {
    return lines_of(size, "ligne de longueur impaire\r\n");
}

std::string lf_lines(std::size_t size) {
    return lines_of(size, "ligne de longueur impaire\n");
}

class FileForm : public ::testing::TestWithParam<FormCase> {};

// A file is left only when it is plainly in the program's own form: the code page where its
// letters tell it, the line ends where they do not, the whole file read.
TEST_P(FileForm, IsLeftOnlyWhenPlainlyInTheProgramsOwnForm) {
    const FormCase& c = GetParam();
    const std::string program = c.direction == Direction::dos2lat ? kDos2lat : kLat2dos;
    ScratchDir dir;
    write_file(dir / "t.txt", c.text);
    ProgramResult result = run_in(dir.path(), program, {"t.txt"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, c.left != nullptr ? left_as_is("t.txt", c.left) : done("t.txt"));
    EXPECT_EQ(result.err, "");
    const std::string expected = c.left != nullptr    ? c.text
                                 : c.expected.empty() ? converted(c.text, c.direction)
                                                      : c.expected;
    EXPECT_TRUE(read_file(dir / "t.txt") == expected);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"t.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileForm,
    ::testing::Values(
        // the forms the word list and its text files come in, each through both programs
        FormCase{"Cp437CrLfToLatin", "caf\x82\r\nd\x82j\x85\r\n", Direction::dos2lat, nullptr,
                 "caf\xe9\nd\xe9j\xe0\n"},
        FormCase{"Cp437CrLfToIbm", "caf\x82\r\nd\x82j\x85\r\n", Direction::lat2dos, kDosCp437},
        // what a dictionary tool leaves: its lines end in LF, its letters stay code page 437
        FormCase{"Cp437LfToLatin", "caf\x82\nd\x82j\x85\n", Direction::dos2lat, nullptr,
                 "caf\xe9\nd\xe9j\xe0\n"},
        FormCase{"Cp437LfToIbm", "caf\x82\nd\x82j\x85\n", Direction::lat2dos, kCp437},
        FormCase{"Latin1LfToLatin", "caf\xe9\nd\xe9j\xe0\n", Direction::dos2lat, kLatin1},
        FormCase{"Latin1LfToIbm", "caf\xe9\nd\xe9j\xe0\n", Direction::lat2dos, nullptr,
                 "caf\x82\r\nd\x82j\x85\r\n"},
        // a Windows editor's: lat2dos converts its letters; dos2lat refuses it (see Refusal)
        FormCase{"Latin1CrLfToIbm", "caf\xe9\r\nd\xe9j\xe0\r\n", Direction::lat2dos, nullptr,
                 "caf\x82\r\nd\x82j\x85\r\n"},
        FormCase{"WindowsQuotesCrLfToIbm", "l\x92\xe9t\xe9 \x91oui\x92\r\n", Direction::lat2dos,
                 nullptr, "l'\x82t\x82 `oui'\r\n"},
        FormCase{"AsciiCrLfToLatin", "le chat\r\n", Direction::dos2lat, nullptr, "le chat\n"},
        FormCase{"AsciiCrLfToIbm", "le chat\r\n", Direction::lat2dos, kDosForm},
        FormCase{"AsciiLfToLatin", "le chat\n", Direction::dos2lat, kUnixForm},
        FormCase{"AsciiLfToIbm", "le chat\n", Direction::lat2dos, nullptr, "le chat\r\n"},
        // lat2dos gives a CR only to an LF that has none
        FormCase{"MixedLineEndsToIbm", "caf\xe9\r\nthe\n", Direction::lat2dos, nullptr,
                 "caf\x82\r\nthe\r\n"},
        FormCase{"CrCrLfToIbm", "caf\xe9\r\r\n\r\n", Direction::lat2dos, nullptr,
                 "caf\x82\r\r\n\r\n"},
        FormCase{"LoneCrToIbm", "caf\xe9\rfin\n", Direction::lat2dos, nullptr, "caf\x82\rfin\r\n"},
        // the letters outweigh each other (as many of each, and UTF-8: see Refusal)
        FormCase{"MoreLatin1ThanCp437LettersToLatin", "\x82 \xe9t\xe9\n", Direction::dos2lat,
                 kLatin1},
        // the letters of Spanish and German, and the no-break space of French, count too
        FormCase{"SpanishCp437LfToLatin",
                 "pu\xa4"
                 "ete\n",
                 Direction::dos2lat, nullptr,
                 "pu\xf1"
                 "ete\n"},
        FormCase{"SpanishCp437LfToIbm",
                 "corogr\xa0"
                 "fica\n",
                 Direction::lat2dos, kCp437},
        FormCase{"CapitalLatin1CrLfToIbm", "\xceles de la Baie\r\n", Direction::lat2dos, nullptr,
                 "Iles de la Baie\r\n"},
        FormCase{"FrenchSpacingLatin1ToIbm", "Attention\xa0: pr\xeat\xa0?\n", Direction::lat2dos,
                 nullptr, "Attention : pr\x88t ?\r\n"},
        // no line end: only letters tell the form
        FormCase{"Latin1WithoutLineFeedToLatin", "caf\xe9 cr\xe8me", Direction::dos2lat, kLatin1},
        FormCase{"Latin1WithoutLineFeedToIbm", "caf\xe9 cr\xe8me", Direction::lat2dos, nullptr},
        FormCase{"AsciiWithoutLineFeedToLatin", "le chat", Direction::dos2lat, nullptr},
        FormCase{"AsciiWithoutLineFeedToIbm", "le chat", Direction::lat2dos, nullptr},
        FormCase{"EmptyToLatin", "", Direction::dos2lat, nullptr},
        FormCase{"EmptyToIbm", "", Direction::lat2dos, nullptr},
        FormCase{"AsciiMixedLineEndsToLatin", "cafe\r\ndeja\nfin\r\n", Direction::dos2lat, nullptr},
        FormCase{"AsciiMixedLineEndsToIbm", "cafe\r\ndeja\nfin\r\n", Direction::lat2dos, nullptr},
        FormCase{"Cp437MixedLineEndsToIbm", "caf\x82\r\nd\x82j\x85\nfin\r\n", Direction::lat2dos,
                 kCp437},
        FormCase{"LineFeedsOnlyToLatin", lf_lines(3 * kWriteBlockSize), Direction::dos2lat,
                 kUnixForm},
        FormCase{"CrLfOnlyToIbm", crlf_lines(3 * kWriteBlockSize), Direction::lat2dos, kDosForm},
        // one byte far in decides
        FormCase{"ACarriageReturnAtTheVeryEndToLatin", lf_lines(3 * kWriteBlockSize) + "\r",
                 Direction::dos2lat, nullptr},
        // and one far before: the last scanned block, or the last read, without a CR
        FormCase{"CrLfAcrossTheLastScanBlockToLatin", std::string(kIoBlockSize - 1, 'x') + "\r\n",
                 Direction::dos2lat, nullptr},
        FormCase{"CrLfAcrossTheLastReadToLatin", std::string(kWriteBlockSize - 1, 'x') + "\r\n",
                 Direction::dos2lat, nullptr},
        FormCase{"CrLfThenLineFeedsOnlyToLatin",
                 crlf_lines(kIoBlockSize) + lf_lines(2 * kWriteBlockSize), Direction::dos2lat,
                 nullptr},
        FormCase{"ABareLineFeedAtTheVeryEndToIbm", crlf_lines(3 * kWriteBlockSize) + "\n",
                 Direction::lat2dos, nullptr},
        FormCase{"ABareLineFeedFirstToIbm", "\n" + crlf_lines(1000), Direction::lat2dos, nullptr},
        FormCase{"ACp437LetterAtTheVeryEndToLatin", lf_lines(3 * kWriteBlockSize) + "caf\x82\n",
                 Direction::dos2lat, nullptr},
        FormCase{"ALatin1LetterAtTheVeryEndToIbm", crlf_lines(3 * kWriteBlockSize) + "caf\xe9\r\n",
                 Direction::lat2dos, nullptr},
        // a CR LF pair cut by the end of a read or of a scanned block is still a pair
        FormCase{"CrLfAcrossAReadToIbm",
                 std::string(kWriteBlockSize - 1, 'x') + "\r\n" + crlf_lines(1000),
                 Direction::lat2dos, kDosForm},
        FormCase{"CrLfAcrossAScanBlockToIbm",
                 std::string(kIoBlockSize - 1, 'x') + "\r\n" + crlf_lines(1000), Direction::lat2dos,
                 kDosForm},
        FormCase{"Latin1CrLfAcrossAReadToIbm",
                 std::string(kWriteBlockSize - 1, 'x') + "\r\n\xe9\r\n" +
                     lines_of(3 * kIoBlockSize, "\xe9t\xe9\r\n"),
                 Direction::lat2dos, nullptr},
        FormCase{"Latin1CrLfAcrossAScanBlockToIbm",
                 std::string(kIoBlockSize - 1, 'x') + "\r\n\xe9\r\n" +
                     lines_of(3 * kIoBlockSize, "\xe9t\xe9\r\n"),
                 Direction::lat2dos, nullptr},
        FormCase{"Latin1CrAtTheEndOfAScanBlockToIbm",
                 "\xe9" + std::string(kIoBlockSize - 2, 'x') + "\rx\n", Direction::lat2dos,
                 nullptr},
        FormCase{"BareLineFeedAfterAReadToIbm",
                 crlf_lines(1000) + std::string(kWriteBlockSize, 'x') + "\nfin\r\n",
                 Direction::lat2dos, nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// --- UTF-8 ---------------------------------------------------------------------------------------

// What lat2dos does with a file, and dos2lat after it.
enum class Seen {
    converted,        // by lat2dos; dos2lat then converts it back
    cp437,            // its letters say code page 437: lat2dos leaves it, dos2lat converts it
    utf8,             // refused by both
    utf8_then_other,  // refused by both
    doubt,            // refused by both
};

struct EncodingCase {
    const char* label;
    std::string text;
    Seen seen;
};

// ASCII up to `at`, then `bytes`, then ASCII lines again: a character across a block edge.
std::string placed_at(std::size_t at, const std::string& bytes) {
    std::string text(at, 'x');
    for (std::size_t i = 99; i < at; i += 100) {
        text[i] = '\n';
    }
    return text + bytes + "\nfin\n";
}

std::string refusal_of(const std::string& name, Seen seen) {
    switch (seen) {
        case Seen::utf8:
            return "Traitement de " + name + "...Fichier " + name + " en UTF-8, laisse intact !\n";
        case Seen::utf8_then_other:
            return "Traitement de " + name + "...Fichier " + name +
                   " en UTF-8 melange d'un autre code, laisse intact !\n";
        default:
            return "";
    }
}

class Utf8Text : public ::testing::TestWithParam<EncodingCase> {};

// Refused: nothing changed, the run stops as on any failure. Otherwise converted byte for byte as
// ever, or left as code page 437 text.
TEST_P(Utf8Text, IsRefusedByBothDirectionsAndTheRestConvertedAsEver) {
    const EncodingCase& c = GetParam();
    const bool refused = c.seen != Seen::converted && c.seen != Seen::cp437;
    ScratchDir dir;
    write_file(dir / "first.txt", "premier\n");
    write_file(dir / "t.txt", c.text);
    ProgramResult result = run_in(dir.path(), kLat2dos, {"first.txt", "t.txt"});
    EXPECT_EQ(result.err, "");
    if (refused) {
        EXPECT_EQ(result.exit_status, 1);
        if (c.seen != Seen::doubt) {
            EXPECT_EQ(result.out, refusal_of("t.txt", c.seen));
        }
        EXPECT_TRUE(read_file(dir / "t.txt") == c.text);
        EXPECT_EQ(read_file(dir / "first.txt"), "premier\n");
    } else if (c.seen == Seen::cp437) {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, left_as_is("t.txt", kCp437) + done("first.txt"));
        EXPECT_TRUE(read_file(dir / "t.txt") == c.text);
    } else {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, done("t.txt") + done("first.txt"));
        EXPECT_TRUE(read_file(dir / "t.txt") == converted(c.text, Direction::lat2dos));
        EXPECT_EQ(read_file(dir / "first.txt"), "premier\r\n");
    }
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"first.txt", "t.txt"}));

    const std::string before = read_file(dir / "t.txt");
    ProgramResult to_latin = run_in(dir.path(), kDos2lat, {"t.txt"});
    EXPECT_EQ(to_latin.exit_status, refused ? 1 : 0);
    if (refused) {
        if (c.seen != Seen::doubt) {
            EXPECT_EQ(to_latin.out, refusal_of("t.txt", c.seen));
        }
        EXPECT_TRUE(read_file(dir / "t.txt") == before);
    } else {
        EXPECT_EQ(to_latin.out, done("t.txt"));
    }
}

// The program reads kWriteBlockSize bytes at a time and converts them kIoBlockSize at a time.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Text,
    ::testing::Values(
        EncodingCase{"AsciiOnly", "le chat\nla souris\n", Seen::converted},
        EncodingCase{"Latin1Accents", "caf\xe9\nna\xefve\n\xe0 l'\xe9t\xe9\n", Seen::converted},
        // "\xc3\xa9" reads as UTF-8: a file where it stands before Latin-1 is no one code
        EncodingCase{"Latin1WithAPairThatReadsAsUtf8", "\xc3\xa9 \xc9t\xe9\n",
                     Seen::utf8_then_other},
        EncodingCase{"Utf8Accents", "caf\xc3\xa9\nna\xc3\xafve\n", Seen::utf8},
        EncodingCase{"Utf8WithItsMark",
                     "\xef\xbb\xbf"
                     "caf\xc3\xa9\n",
                     Seen::utf8},
        EncodingCase{"Utf8MarkBeforeAscii", "\xef\xbb\xbfle chat\n", Seen::utf8},
        EncodingCase{"Utf8WithoutLineEnd", "caf\xc3\xa9", Seen::utf8},
        EncodingCase{"Utf8OnlyAtTheEnd", placed_at(3 * kWriteBlockSize, "\xe2\x82\xac"),
                     Seen::utf8},
        EncodingCase{"Utf8AcrossABlock", placed_at(kIoBlockSize - 1, "\xc3\xa9"), Seen::utf8},
        EncodingCase{"Utf8AcrossARead", placed_at(kWriteBlockSize - 2, "\xf0\x9f\x98\x80"),
                     Seen::utf8},
        EncodingCase{"Utf8ThenLatin1AfterARead", "\xc3\xa9" + placed_at(kWriteBlockSize, "\xe9"),
                     Seen::utf8_then_other},
        EncodingCase{"Utf8ThenALatin1Line", "d\xc3\xa9j\xc3\xa0 vu\nd\xe9j\xe0 vu\n",
                     Seen::utf8_then_other},
        // neither UTF-8 nor letters that say a code page
        EncodingCase{"Overlong", "\xc0\xaf\n", Seen::doubt},
        EncodingCase{"Surrogate", "\xed\xa0\x80\n", Seen::cp437},
        EncodingCase{"BeyondU10FFFF", "\xf4\x90\x80\x80\n", Seen::cp437},
        // valid as far as it goes
        EncodingCase{"CutShortAtTheEndOfTheFile", "caf\xc3\xa9 \xe2\x82", Seen::utf8}),
    [](const auto& info) { return std::string(info.param.label); });

// --- short real texts ---------------------------------------------------------------------------

struct FixtureCase {
    std::string file;
    std::string program;
    std::string outcome;  // converted, left or refused
    std::string seen;     // a piece of what the program says
};

void PrintTo(const FixtureCase& c, std::ostream* os) {
    *os << c.file << " " << c.program;
}

// The table of tests/codepage/real-text/cases.txt, which make-fixture.py wrote with the texts.
std::vector<FixtureCase> fixture_cases() {
    std::vector<FixtureCase> cases;
    std::istringstream table(read_file(std::string(REAL_TEXT_DIR) + "/cases.txt"));
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        FixtureCase c;
        std::istringstream fields(line);
        std::getline(fields, c.file, '\t');
        std::getline(fields, c.program, '\t');
        std::getline(fields, c.outcome, '\t');
        std::getline(fields, c.seen);
        cases.push_back(c);
    }
    return cases;
}

class RealText : public ::testing::TestWithParam<FixtureCase> {};

// Short texts in the five languages, in every form, and what no direction can convert: each
// converted, left with status 0, or refused with status 1 and the file untouched.
TEST_P(RealText, EachFormIsConvertedLeftOrRefusedAsItsLettersSay) {
    const FixtureCase& c = GetParam();
    const std::string text = read_file(std::string(REAL_TEXT_DIR) + "/" + c.file);
    ScratchDir dir;
    write_file(dir / "t.txt", text);
    ProgramResult result =
        run_in(dir.path(), c.program == "dos2lat" ? kDos2lat : kLat2dos, {"t.txt"});
    EXPECT_EQ(result.exit_status, c.outcome == "refused" ? 1 : 0);
    EXPECT_NE(result.out.find(c.seen), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    const Direction direction = c.program == "dos2lat" ? Direction::dos2lat : Direction::lat2dos;
    EXPECT_TRUE(read_file(dir / "t.txt") ==
                (c.outcome == "converted" ? converted(text, direction) : text));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"t.txt"});
}

INSTANTIATE_TEST_SUITE_P(Fixture, RealText, ::testing::ValuesIn(fixture_cases()),
                         [](const auto& info) {
                             std::string name = info.param.file + "_" + info.param.program;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

// -f converts as the tables say, whatever the letters, NUL bytes too; -- ends the options, so
// that a file named -f can be given; text that its byte-order mark says is UTF-16 is refused
// all the same.
TEST(Force, ConvertsWhatTheLettersWouldRefuseOrLeave) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
        const std::string* program;
        int status;
        bool changed;
    };
    const std::string utf8 = "caf\xc3\xa9\n";
    const std::string latin_crlf = "caf\xe9\r\n";
    const std::string doubt = "Code \x91 inconnu\r\n";
    const Case cases[] = {
        {{"-f", "t.txt"}, utf8, &kDos2lat, 0, true},
        {{"--force", "t.txt"}, utf8, &kLat2dos, 0, true},
        {{"-f", "t.txt"}, latin_crlf, &kDos2lat, 0, true},
        {{"-f", "--", "t.txt"}, doubt, &kDos2lat, 0, true},
        {{"t.txt"}, doubt, &kDos2lat, 1, false},
        // already in the direction's form: forced, converted again
        {{"-f", "t.txt"}, "caf\x82\r\n", &kLat2dos, 0, true},
        {{"-f", "t.txt"}, std::string("t\0e\0x\0t\0\n\0", 10), &kDos2lat, 0, true},
        {{"-f", "t.txt"}, std::string("\xff\xfet\0", 4), &kLat2dos, 1, false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "t.txt", c.text);
        ProgramResult result = run_in(dir.path(), *c.program, c.args);
        EXPECT_EQ(result.exit_status, c.status) << *c.program << " " << c.args[0] << result.out;
        const Direction direction =
            c.program == &kDos2lat ? Direction::dos2lat : Direction::lat2dos;
        EXPECT_TRUE(read_file(dir / "t.txt") == (c.changed ? converted(c.text, direction) : c.text))
            << *c.program << " " << c.args[0];
    }
    // a file named -f, after --; alone, -f names no file
    ScratchDir dir;
    write_file(dir / "-f", "caf\xe9\n");
    ProgramResult named = run_in(dir.path(), kLat2dos, {"--", "-f"});
    EXPECT_EQ(named.exit_status, 0);
    EXPECT_EQ(named.out, done("-f"));
    EXPECT_EQ(read_file(dir / "-f"), "caf\x82\r\n");
    ProgramResult alone = run_in(dir.path(), kLat2dos, {"-f"});
    EXPECT_EQ(alone.exit_status, 1);
    EXPECT_NE(alone.out.find("Usage:"), std::string::npos);
    EXPECT_EQ(read_file(dir / "-f"), "caf\x82\r\n");
}

// --- text in wider units -----------------------------------------------------------------------

// UTF-16 and UTF-32 as Notepad and PowerShell write them, with their byte-order mark: refused by
// both directions, the file untouched and the run stopped, as for any failure.
TEST(WideText, IsRefusedByBothDirections) {
    struct Case {
        const char* label;
        std::string text;
        const char* encoding;
    };
    const Case cases[] = {
        {"Utf16LittleEndian", std::string("\xff\xfeh\0\xe9\0\r\0\n\0", 10), "UTF-16"},
        {"Utf16BigEndian", std::string("\xfe\xff\0h\0\xe9\0\r\0\n", 10), "UTF-16"},
        {"Utf16MarkAlone", "\xff\xfe", "UTF-16"},
        {"Utf32LittleEndian", std::string("\xff\xfe\0\0h\0\0\0\n\0\0\0", 12), "UTF-32"},
        {"Utf32BigEndian", std::string("\0\0\xfe\xff\0\0\0h\0\0\0\n", 12), "UTF-32"},
        // larger than a read: refused without reading it whole
        {"Utf16LargerThanARead",
         "\xff\xfe" + lines_of(3 * kWriteBlockSize, std::string("l\0i\0g\0n\0e\0\r\0\n\0", 14)),
         "UTF-16"},
    };
    for (const Case& c : cases) {
        for (const std::string* program : {&kDos2lat, &kLat2dos}) {
            ScratchDir dir;
            write_file(dir / "first.txt", "premier\r\n");
            write_file(dir / "t.txt", c.text);
            ProgramResult result = run_in(dir.path(), *program, {"first.txt", "t.txt"});
            EXPECT_EQ(result.exit_status, 1) << c.label << " " << *program;
            EXPECT_EQ(result.out, "Traitement de t.txt...Fichier t.txt en " +
                                      std::string(c.encoding) + ", laisse intact !\n")
                << c.label << " " << *program;
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(read_file(dir / "t.txt") == c.text) << c.label << " " << *program;
            EXPECT_EQ(read_file(dir / "first.txt"), "premier\r\n");
            EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"first.txt", "t.txt"}));
        }
    }
}

// --- a file met more than once in a run ---------------------------------------------------------

// Named twice, through another name or through a link: converted the first time, and the next
// meetings say so. The text has no line end and no letter, so nothing in it marks it converted,
// and a second conversion would change it again: the cent sign becomes o acute, the degree sign
// phi.
TEST(MetTwice, IsConvertedOnce) {
    struct Case {
        const char* label;
        std::vector<std::string> args;  // the last first
        std::vector<const char*> says;  // in the order they are taken: "" for "termine."
    };
    const Case cases[] = {
        {"SameName", {"x", "x"}, {"", "x"}},
        {"ThroughTheCurrentDirectory", {"./x", "x"}, {"", "./x"}},
        {"ThreeTimesAmongOthers", {"x", "y", "x", "x"}, {"", "x", "", "x"}},
#ifndef _WIN32
        {"ThroughALink", {"x", "lien"}, {"", "x"}},
#else  // names are the same whatever their case there
        {"InAnotherCase", {"x", "X"}, {"", "x"}},
        {"ThroughTheCurrentDirectoryTheWindowsWay", {".\\x", "x"}, {"", ".\\x"}},
#endif
    };
    for (const Case& c : cases) {
        for (const auto& [program, before, after] :
             {std::tuple{&kDos2lat, "\x9b", "\xa2"}, std::tuple{&kLat2dos, "\xb0", "\xf8"}}) {
            ScratchDir dir;
            write_file(dir / "x", std::string("x ") + before);
            write_file(dir / "y", std::string("y ") + before);
#ifndef _WIN32
            ASSERT_EQ(symlink("x", (dir / "lien").c_str()), 0);
#endif
            ProgramResult result = run_in(dir.path(), *program, c.args);
            EXPECT_EQ(result.exit_status, 0) << c.label << " " << *program;
            std::string expected;
            for (std::size_t i = 0; i < c.args.size(); ++i) {
                const std::string& name = c.args[c.args.size() - 1 - i];
                expected += std::string(c.says[i]).empty()
                                ? done(name)
                                : "Traitement de " + name + "...Fichier " + name +
                                      " deja converti, laisse tel quel.\n";
            }
            EXPECT_EQ(result.out, expected) << c.label << " " << *program;
            EXPECT_EQ(read_file(dir / "x"), std::string("x ") + after);
        }
    }
}

// Each name of a file with two hard links is replaced alone, the other name still holding the
// old text: both get converted, once each.
TEST(MetTwice, EachHardLinkIsConvertedOnce) {
    for (const auto& [program, before, after] :
         {std::tuple{&kDos2lat, "caf\x82\r\n", "caf\xe9\n"},
          std::tuple{&kLat2dos, "caf\xe9\n", "caf\x82\r\n"}}) {
        ScratchDir dir;
        write_file(dir / "a", before);
        std::filesystem::create_hard_link(dir / "a", dir / "b");
        ProgramResult result = run_in(dir.path(), *program, {"a", "b", "a"});
        EXPECT_EQ(result.exit_status, 0) << *program;
        EXPECT_EQ(result.out, done("a") + done("b") +
                                  "Traitement de a...Fichier a deja converti, laisse tel quel.\n")
            << *program;
        EXPECT_EQ(read_file(dir / "a"), after) << *program;
        EXPECT_EQ(read_file(dir / "b"), after) << *program;
    }
}

// --- names that cannot be converted stop the run ------------------------------------------------

struct BadNameCase {
    const char* label;
    // Makes the obstacle in the directory; returns the name to pass.
    std::function<std::string(const ScratchDir&)> make;
    const char* message;  // after "Traitement de %s...", with the name for %s
};

class UnconvertibleName : public ::testing::TestWithParam<BadNameCase> {};

TEST_P(UnconvertibleName, StopsTheRunLeavingTheRestAlone) {
    const BadNameCase& c = GetParam();
    ScratchDir dir;
    const std::string name = c.make(dir);
    write_file(dir / "first.txt", "premier\r\n");
    write_file(dir / "last.txt", "dernier\r\n");
    const std::vector<std::string> before = list_dir(dir.path());

    ProgramResult result = run_in(dir.path(), kDos2lat, {"first.txt", name, "last.txt"});
    EXPECT_EQ(result.exit_status, 1);
    char message[256];
    std::snprintf(message, sizeof message, c.message, name.c_str());
    EXPECT_EQ(result.out, done("last.txt") + "Traitement de " + name + "..." + message);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir / "last.txt"), "dernier\n");
    EXPECT_EQ(read_file(dir / "first.txt"), "premier\r\n");
    EXPECT_EQ(list_dir(dir.path()), before);
}

const BadNameCase kBadNames[] = {
    {"Missing", [](const ScratchDir&) { return std::string("absent.txt"); },
     "Fichier %s pas trouve !\n"},
    {"Directory",
     [](const ScratchDir& d) {
         EXPECT_TRUE(std::filesystem::create_directory(d / "sub"));
         return std::string("sub");
     },
     "Fichier %s n'est pas un fichier ordinaire !\n"},
// Windows has no FIFOs, and Wine makes no symbolic links
#ifdef _WIN32
    {"Device", [](const ScratchDir&) { return std::string("NUL"); },
     "Fichier %s n'est pas un fichier ordinaire !\n"},
#else
    {"DanglingLink",
     [](const ScratchDir& d) {
         EXPECT_EQ(symlink("nowhere.txt", (d / "link.txt").c_str()), 0);
         return std::string("link.txt");
     },
     "Fichier %s pas trouve ! (lien vers un fichier absent)\n"},
    {"LinkIntoAMissingDirectory",
     [](const ScratchDir& d) {
         EXPECT_EQ(symlink("gone/t.txt", (d / "link.txt").c_str()), 0);
         return std::string("link.txt");
     },
     "Fichier %s pas trouve ! (lien vers un fichier absent)\n"},
    // the link leads somewhere; only the file is missing there
    {"MissingBehindALinkedDirectory",
     [](const ScratchDir& d) {
         EXPECT_TRUE(std::filesystem::create_directory(d / "real"));
         EXPECT_EQ(symlink("real", (d / "dir").c_str()), 0);
         return std::string("dir/absent.txt");
     },
     "Fichier %s pas trouve !\n"},
    // must not wait for a writer
    {"Fifo",
     [](const ScratchDir& d) {
         EXPECT_EQ(mkfifo((d / "pipe").c_str(), 0644), 0);
         return std::string("pipe");
     },
     "Fichier %s n'est pas un fichier ordinaire !\n"},
    {"Device", [](const ScratchDir&) { return std::string("/dev/null"); },
     "Fichier %s n'est pas un fichier ordinaire !\n"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Cases, UnconvertibleName, ::testing::ValuesIn(kBadNames),
                         [](const ::testing::TestParamInfo<BadNameCase>& info) {
                             return std::string(info.param.label);
                         });

// --- names that hold control characters -------------------------------------------------------

// A name is the user's to choose, and `dos2lat *` takes whatever a directory holds: its control
// characters reach no terminal, and the file is still found by its own name.
TEST(Dos2latProgram, ControlCharactersOfANameAreShownAsQuestionMarks) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows file name holds no control character";
#else
    struct Case {
        const char* label;
        std::string name;
        std::string seen;  // what the messages show of it
    };
    const Case cases[] = {
        {"ClearScreen", "\x1b[2J\x1b[Hclair.txt", "?[2J?[Hclair.txt"},
        {"CarriageReturnFakingALine", "x.txt...termine.\rfaux.txt", "x.txt...termine.?faux.txt"},
        {"LineFeed", "deux\nlignes.txt", "deux?lignes.txt"},
        {"Tab", "a\tb.txt", "a?b.txt"},
        {"Delete", "efface\x7f.txt", "efface?.txt"},
        {"Bell", "\x07sonne.txt", "?sonne.txt"},
        {"EveryControlByte",
         [] {
             std::string name = "tous";
             for (char c = 1; c < 0x20; ++c) {
                 name += c;
             }
             return name + '\x7f';
         }(),
         "tous" + std::string(32, '?')},
        // the 8-bit controls: CSI alone starts a sequence as ESC [ does, as a byte or in UTF-8
        {"EightBitCsi",
         "\x9b"
         "2J\x9b"
         "Hclair.txt",
         "?2J?Hclair.txt"},
        {"Utf8Csi",
         "\xc2\x9b"
         "2J.txt",
         "?2J.txt"},
        {"EveryEightBitControlByte",
         [] {
             std::string name = "c1";
             for (int c = 0x80; c <= 0x9F; ++c) {
                 name += static_cast<char>(c);
             }
             return name;
         }(),
         "c1" + std::string(32, '?')},
        {"Utf8FirstAndLastC1", "\xc2\x80\xc2\x9f.txt", "??.txt"},
        // a name read right to left from there on: "fichier<RLO>txt.exe" shows as "...exe.txt"
        {"RightToLeftOverride", "fichier\xe2\x80\xaetxt.exe", "fichier?txt.exe"},
        {"EveryOverride", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae.txt",
         "?????.txt"},
        {"EveryIsolate", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9.txt", "????.txt"},
        // what is shown as it is: accented letters in UTF-8 and in Latin-1, the characters around
        // the overrides, and bytes that only look like the start of a control
        {"Utf8Accent", "\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
        {"Latin1Accent", "\xe9t\xe9.txt", "\xe9t\xe9.txt"},
        {"NearTheOverrides", "\xe2\x80\xa2\xe2\x80\xaf\xe2\x81\xb0.txt",
         "\xe2\x80\xa2\xe2\x80\xaf\xe2\x81\xb0.txt"},
        {"NoBreakSpace", "\xc2\xa0.txt", "\xc2\xa0.txt"},
        {"TruncatedOverride", "a\xe2\x80", "a\xe2?"},
        {"OverlongCsi", "\xe0\x82\x9b.txt", "\xe0??.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        write_file(dir / c.name, "\x82t\x82\r\n");
        const std::string missing = c.name + ".absent";
        const std::string missing_seen = c.seen + ".absent";
        // the file named last is converted first, then the missing one stops the run
        ProgramResult result = run_in(dir.path(), kDos2lat, {missing, c.name});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, done(c.seen) + "Traitement de " + missing_seen + "...Fichier " +
                                  missing_seen + " pas trouve !\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(dir / c.name), "\xe9t\xe9\n");
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{c.name});
    }
#endif
}

// --- the file system around the file -----------------------------------------------------------

// An older version used this fixed name in the current directory for its work.
TEST(Dos2latProgram, LeavesAFileNamedDoslat1Alone) {
    ScratchDir dir;
    write_file(dir / "doslat.1", "a moi\r\n");
    write_file(dir / "t.txt", "\x85 toi\r\n");
    ProgramResult result = run_in(dir.path(), kDos2lat, {"t.txt"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(dir / "t.txt"), "\xe0 toi\n");
    EXPECT_EQ(read_file(dir / "doslat.1"), "a moi\r\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"doslat.1", "t.txt"}));
}

TEST(Dos2latProgram, LinkStaysALinkAndItsTargetIsConverted) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine makes no symbolic links";
#else
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    write_file(dir / "real/target.txt", "\x87\r\n");
    ASSERT_EQ(symlink("real/target.txt", (dir / "link.txt").c_str()), 0);
    ProgramResult result = run_in(dir.path(), kDos2lat, {"link.txt"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, done("link.txt"));
    char target[64] = {};
    ASSERT_GT(readlink((dir / "link.txt").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "real/target.txt");
    EXPECT_EQ(read_file(dir / "real/target.txt"), "\xe7\n");
    EXPECT_EQ(list_dir(dir / "real"), (std::vector<std::string>{"target.txt"}));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"link.txt", "real"}));
#endif
}

TEST(Dos2latProgram, KeepsModeAndOwner) {
#ifdef _WIN32
    GTEST_SKIP() << "no POSIX modes or owners on Windows";
#else
    ScratchDir dir;
    write_file(dir / "private.txt", "a\n");
    write_file(dir / "script", "b\n");
    ASSERT_EQ(chmod((dir / "private.txt").c_str(), 0600), 0);
    ASSERT_EQ(chmod((dir / "script").c_str(), 0751), 0);
    const std::optional<uid_t> other = testing::unprivileged_user();
    if (other) {  // only root may give a file away
        ASSERT_EQ(chown((dir / "script").c_str(), *other, *other), 0);
    }
    ProgramResult result = run_in(dir.path(), kLat2dos, {"private.txt", "script"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(dir / "script"), "b\r\n");
    EXPECT_EQ(mode_of(dir / "private.txt"), 0600u);
    EXPECT_EQ(mode_of(dir / "script"), 0751u);
    if (other) {
        struct stat st = {};
        ASSERT_EQ(stat((dir / "script").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, *other);
        EXPECT_EQ(st.st_gid, static_cast<gid_t>(*other));
    }
#endif
}

// The write limit stops the new content halfway: the file must not notice.
TEST(Dos2latProgram, FullDiskLeavesTheFileAsItWas) {
#ifdef _WIN32
    GTEST_SKIP() << "no file size limit (RLIMIT_FSIZE) to fill the disk with on Windows";
#endif
    ScratchDir dir;
    std::string big;
    while (big.size() < 200000) {
        big += "une ligne assez longue pour remplir le disque\r\n";
    }
    write_file(dir / "a.txt", "petit\r\n");
    write_file(dir / "big.txt", big);
    write_file(dir / "c.txt", "jamais\r\n");
    ProgramRun run = converter_run({"c.txt", "big.txt", "a.txt"}, dir.path());
    run.file_size_limit = 65536;
    run.ignore_sigxfsz = true;
    ProgramResult result = run_program(run);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, done("a.txt") +
                              "Traitement de big.txt...Plus de place sur le disque, Fichier "
                              "big.txt laisse intact !\n");
    EXPECT_TRUE(read_file(dir / "big.txt") == big);
    EXPECT_EQ(read_file(dir / "a.txt"), "petit\n");
    EXPECT_EQ(read_file(dir / "c.txt"), "jamais\r\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.txt", "big.txt", "c.txt"}));
}

// --- access rights: as an ordinary user, whom they bind ---------------------------------------

class AccessRights : public ::testing::Test {
  protected:
    void SetUp() override {
        user_ = testing::unprivileged_user();  // none needed unless we are root
        if (user_) {
            ProgramResult probe = run_in("/", kDos2lat, {}, user_);
            if (probe.exit_status != 1) {
                GTEST_SKIP() << "cannot run the program as user " << *user_;
            }
        }
    }

    // A file or directory of the user the program runs as.
    void hand_over([[maybe_unused]] const std::string& path) {
#ifndef _WIN32  // where user_ is never set
        if (user_) {
            ASSERT_EQ(chown(path.c_str(), *user_, *user_), 0) << path;
        }
#endif
    }

    ProgramResult run(const std::string& cwd, std::vector<std::string> args) {
        return run_in(cwd, kDos2lat, std::move(args), user_);
    }

    std::optional<uid_t> user_;
    ScratchDir dir_;
};

TEST_F(AccessRights, ConvertsWhileTheCurrentDirectoryIsReadOnly) {
    ASSERT_TRUE(std::filesystem::create_directory(dir_ / "here"));
    ASSERT_EQ(chmod((dir_ / "here").c_str(), 0555), 0);
    ASSERT_TRUE(std::filesystem::create_directory(dir_ / "files"));
    hand_over(dir_ / "files");
    write_file(dir_ / "files/t.txt", "\x82t\x82\r\n");
    hand_over(dir_ / "files/t.txt");
    ProgramResult result = run(dir_ / "here", {"../files/t.txt"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, done("../files/t.txt"));
    EXPECT_EQ(read_file(dir_ / "files/t.txt"), "\xe9t\xe9\n");
    EXPECT_EQ(list_dir(dir_ / "files"), (std::vector<std::string>{"t.txt"}));
    EXPECT_TRUE(list_dir(dir_ / "here").empty());
}

// The file may be written, but nothing can be made beside it.
TEST_F(AccessRights, NoRoomForTheTemporaryFile) {
#ifdef _WIN32
    GTEST_SKIP() << "a read-only directory still takes new files on Windows";
#endif
    ASSERT_TRUE(std::filesystem::create_directory(dir_ / "locked"));
    write_file(dir_ / "locked/t.txt", "\x82\r\n");
    hand_over(dir_ / "locked/t.txt");
    ASSERT_EQ(chmod((dir_ / "locked/t.txt").c_str(), 0666), 0);
    ASSERT_EQ(chmod((dir_ / "locked").c_str(), 0555), 0);
    ProgramResult result = run(dir_.path(), {"locked/t.txt"});
    EXPECT_EQ(result.exit_status, 1);
    const std::string head = "Traitement de locked/t.txt...Fichier locked/t.txt";
    const std::string tail = " pas pu etre cree. (permission refusee)\n";
    ASSERT_GE(result.out.size(), head.size() + tail.size()) << result.out;
    EXPECT_EQ(result.out.substr(0, head.size()), head);
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;
    EXPECT_EQ(read_file(dir_ / "locked/t.txt"), "\x82\r\n");
    EXPECT_EQ(list_dir(dir_ / "locked"), (std::vector<std::string>{"t.txt"}));
}

TEST_F(AccessRights, WriteProtectedFileIsNotTouched) {
    write_file(dir_ / "ok.txt", "\x82\r\n");
    hand_over(dir_ / "ok.txt");
    write_file(dir_ / "ro.txt", "\x82\r\n");
    hand_over(dir_ / "ro.txt");
    ASSERT_EQ(chmod((dir_ / "ro.txt").c_str(), 0444), 0);
    ProgramResult result = run(dir_.path(), {"ro.txt", "ok.txt"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out,
              done("ok.txt") + "Traitement de ro.txt...Impossible de reecrire le Fichier ro.txt\n");
    EXPECT_EQ(read_file(dir_ / "ok.txt"), "\xe9\n");
    EXPECT_EQ(read_file(dir_ / "ro.txt"), "\x82\r\n");
    EXPECT_EQ(mode_of(dir_ / "ro.txt"), 0444u);
    EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"ok.txt", "ro.txt"}));
}

TEST_F(AccessRights, UnreadableFileIsReportedMissing) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows cannot take the right to read a file away with its attributes";
#endif
    write_file(dir_ / "secret.txt", "\x82\r\n");
    ASSERT_EQ(chmod((dir_ / "secret.txt").c_str(), 0200), 0);
    hand_over(dir_ / "secret.txt");
    ProgramResult result = run(dir_.path(), {"secret.txt"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out,
              "Traitement de secret.txt...Fichier secret.txt pas trouve ! (permission refusee)\n");
    EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"secret.txt"}));
    EXPECT_EQ(mode_of(dir_ / "secret.txt"), 0200u);
}

}  // namespace
}  // namespace voxa
