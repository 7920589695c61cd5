// headmark, numstrip and unremark run as a user runs them, on word lists in scratch directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "line_reference.h"
#include "program_runner.h"
#include "tools.h"

namespace voxa::testing {
namespace {

namespace fs = std::filesystem;

// Lays out 26 small letter files, starts a tool on them as a child process with an answer on its
// standard input, then checks exit status, output and the bytes left on disk. The expected screen
// text is put together from the helpers below, so that most runs can be compared as whole
// transcripts. A new fixture and scratch directory serve each test, but a loop inside a test works
// on what the pass before left and has to write its letters again. The tests of the search for a
// word list plant several directories and tell from the intro and the rewritten files which one
// was taken.
const std::string kPrompt = "\tVoulez-vous continuer (O/N) ? :";
// The refusal opens with a newline of its own, as the prompt leaves its line open; the progress
// text, by contrast, follows the prompt directly. Hence kPrompt + kRefusal and kPrompt +
// progress(...) are both exact joins.
const std::string kRefusal = "\nAucune modification faite.\n";

// `dir` goes in as the tool shows it, which is not always as it was passed: control characters
// come out as question marks. The double spaces belong to the text, which is compared byte for
// byte, and its nine newlines are the nine that the banner and intro test counts.
std::string unremark_intro(const std::string& dir) {
    return "Unremark va modifier tous les fichiers [a-z].dic presents\n"
           "dans le repertoire " +
           dir +
           ".\n\n"
           "Il va supprimer  toutes les lignes  de commentaires qu'il\n"
           "rencontrera, et si  vous  etes  sous  MS-DOS,  passera le\n"
           "format texte CR-LF au format Un*X, un LF  par ligne, afin\n"
           "de gagner un peu de place. (Le programme VOXA et les bons\n"
           "editeurs de texte DOS s'accomodent tres bien de ce format.\n\n";
}

// PLATFORM_TAG has to be a string literal, since it is joined to its neighbours at compile time.
// The blank line at the end is part of the banner: what follows it is already the intro.
std::string banner(const std::string& name, const std::string& version) {
    return "\n" + name + " V " + version + " (" PLATFORM_TAG ")\n\n";
}

// The lines run from 'a' up to and including `last`, so 'j' gives ten. Which letter to pass for a
// failed run depends on the failure: a letter that cannot be read stops the pass before its line
// is printed, a write-protected one after it.
std::string progress(const char* format_word, char last) {
    std::string text;
    for (char letter = 'a'; letter <= last; ++letter) {
        text += std::string(format_word) + " la lettre " + letter + "...\n";
    }
    return text;
}

// A word list of 26 letter files in a scratch directory, each "<letter>mot\n" unless told. The
// fixture keeps the name of its tests; the letter files are the support's WordList.
class WordList : public ::testing::Test {
  protected:
    // Static, so that it can be handed to `words` below as the maker of each letter's content;
    // tests also call it to say what an untouched letter holds.
    static std::string word(char letter) { return std::string(1, letter) + "mot\n"; }

    std::string letter_path(char letter) const { return words.path(letter); }
    void write_letter(char letter, const std::string& content) { words.write(letter, content); }
    std::string letter(char letter) const { return words.read(letter); }

    // The run starts in the directory above the word list, so the letters are reached by the
    // directory given to dictionary_run and not by chance through the current one. The default
    // answer lets the tool go ahead.
    ProgramResult run(const std::string& program, const std::string& answer = "o\n") {
        ProgramRun r = dictionary_run(program, dir);
        r.input = answer;
        r.cwd = scratch.path();
        return run_program(r);
    }

    // Nothing but the letter files: no temporary file is left beside them.
    void expect_only_letter_files() const {
        // The vectors are compared in order, so this counts on list_dir giving sorted names. A
        // missing letter fails it as much as a file too many, which is why tests that remove a
        // letter count the entries instead.
        std::vector<std::string> expected;
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            expected.push_back(std::string(1, letter) + ".dic");
        }
        EXPECT_EQ(list_dir(dir), expected);
    }

    // These three members must stay in this order: members are initialised as declared, `dir` is
    // built from `scratch`, and `words` writes its files into `dir`. Destruction goes the other
    // way, so the scratch directory goes last.
    ScratchDir scratch;
    const std::string dir = scratch / "lexique";
    // The full qualification is needed: inside this class plain WordList means the fixture itself,
    // while voxa::testing::WordList finds the support's type declared in the named namespace.
    const voxa::testing::WordList words{dir, word};
};

TEST_F(WordList, UnremarkSaysWhatItDoesAsksAndCleansEveryLetter) {
    // One line for each case: a comment and an empty line are dropped, \" #garde\" stays because
    // its # is not the first character, and \"bleu\", which ends without a newline, is given one.
    write_letter('b', "# commentaire\r\n\r\nbateau\r\n #garde\r\nbleu");
    auto result = run(kUnremark);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, banner("UNREMARK", "1.1") + unremark_intro(dir) + kPrompt +
                              progress("Nettoie", 'z') + "Hop, j'ai fini.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(letter('b'), "bateau\n #garde\nbleu\n");
    EXPECT_EQ(letter('a'), "amot\n");
    expect_only_letter_files();
    EXPECT_FALSE(fs::exists("/cleantmp.1"));
}

TEST_F(WordList, EachToolHasItsBannerIntroAndProgress) {
    struct Tool {
        std::string program;
        std::string banner;
        std::string intro_start;
        // Counted between banner and prompt: three newlines up to the blank line after the
        // directory, four for the first lines of prose, and two more for its last line and the
        // blank line below it.
        std::size_t intro_line_ends;  // the blank lines included
        const char* progress_word;
    };
    const Tool tools[] = {
        {kHeadmark, banner("HEADMARK", "1.0"),
         "HEADMARK va modifier tous les fichiers [a-z].dic presents\n", 9, "Traite"},
        {kNumstrip, banner("NUMSTRIP", "1.0"),
         "NUMSTRIP va modifier tous les fichiers [a-z].dic presents\n", 9, "Nettoie"},
        {kUnremark, banner("UNREMARK", "1.1"),
         "Unremark va modifier tous les fichiers [a-z].dic presents\n", 9, "Nettoie"},
    };
    for (const Tool& tool : tools) {
        auto result = run(tool.program);
        EXPECT_EQ(result.exit_status, 0) << tool.program;
        std::string expected_start =
            tool.banner + tool.intro_start + "dans le repertoire " + dir + ".\n\n";
        EXPECT_EQ(result.out.substr(0, expected_start.size()), expected_start);
        std::size_t prompt_at = result.out.find(kPrompt);
        // Has to stop the test: with npos, prompt_at + kPrompt.size() below would wrap round to a
        // small offset and compare the wrong part of the output.
        ASSERT_NE(prompt_at, std::string::npos);
        std::string intro = result.out.substr(tool.banner.size(), prompt_at - tool.banner.size());
        EXPECT_EQ(std::count(intro.begin(), intro.end(), '\n'),
                  static_cast<long>(tool.intro_line_ends));
        // The last two characters being newlines means that a blank line parts the intro from the
        // prompt; the count alone would not show where the blank lines stand.
        EXPECT_EQ(intro.substr(intro.size() - 2), "\n\n");
        EXPECT_EQ(result.out.substr(prompt_at + kPrompt.size()),
                  progress(tool.progress_word, 'z') + "Hop, j'ai fini.\n");
    }
}

TEST_F(WordList, NumstripDropsLinesWithADigitOrATab) {
    // Comments and empty lines get no special treatment here, unlike in the other two tools: \"#
    // revue en 1997\" goes for its digits, \"# sans chiffre\" and the empty line stay. A tab alone
    // is enough to drop \"tab\\tseul\".
    write_letter('p',
                 "Paris\t75000\r\nmot2\r\n# revue en 1997\r\n# sans chiffre\r\nmot\r\n\r\n"
                 "tab\tseul\r\n");
    auto result = run(kNumstrip);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(letter('p'), "# sans chiffre\nmot\n\n");
}

TEST_F(WordList, HeadmarkFramesEachLetterAndIsIdempotent) {
    // The old comment and the empty line must go before the frame is put on, which is what makes a
    // second run give the same text: the first frame is itself made of comments.
    write_letter('a', "# vieux commentaire\r\n\r\nabeille\r\narbre\r\n");
    write_letter('z', "");
    ASSERT_EQ(run(kHeadmark).exit_status, 0);
    std::string a = letter('a');
    // The same rule of 73 characters opens the header and closes the footer, drawn with the
    // capital of the letter; a change to its width has to be made in this one place.
    const std::string rule_a = "#" + std::string(72, 'A') + "\n";
    ASSERT_EQ(a.substr(0, rule_a.size()), rule_a);
    EXPECT_NE(a.find("\n#                           La Lettre  A\n"), std::string::npos);
    const std::string entries_and_footer =
        "abeille\narbre\n#\n#             Le Voxa - Fin de la lettre A -\n" + rule_a;
    EXPECT_EQ(a.substr(a.size() - entries_and_footer.size()), entries_and_footer);
    // 24 header lines, the two entries that are left and 3 footer lines make 29. For the empty
    // letter z below it is 27.
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 24 + 2 + 3);
    // an empty letter holds the frame alone
    std::string z = letter('z');
    EXPECT_EQ(std::count(z.begin(), z.end(), '\n'), 24 + 3);

    // A copy of all 26 letters after the first run. Were the old frame kept as content, a second
    // run would add 27 lines to each letter and the comparison would show it.
    std::map<char, std::string> first;
    for (char l = 'a'; l <= 'z'; ++l) {
        first[l] = letter(l);
    }
    ASSERT_EQ(run(kHeadmark).exit_status, 0);
    for (char l = 'a'; l <= 'z'; ++l) {
        EXPECT_EQ(letter(l), first[l]) << l;
    }
    // the frame is all comments: unremark takes it off again
    ASSERT_EQ(run(kUnremark).exit_status, 0);
    EXPECT_EQ(letter('a'), "abeille\narbre\n");
    EXPECT_EQ(letter('z'), "");
    expect_only_letter_files();
}

// The bundled word list, with DOS line ends, comments, empty lines and postal codes, and its
// lines cut in 64-byte chunks every which way: each tool writes what the plain statement of its
// rule gives, on whatever processor it runs.
TEST_F(WordList, TheSampleWordListComesOutAsItsRuleSays) {
    // Each rule is put as a predicate on one line without its line end, so that the expected text
    // comes from a plain loop and owes nothing to the tools' own way of scanning.
    const auto comment_or_empty = [](const std::string& line) {
        return line.empty() || line[0] == '#';
    };
    const auto digit_or_tab = [](const std::string& line) {
        return line.find_first_of("\t0123456789") != std::string::npos;
    };
    struct Tool {
        std::string program;
        std::function<bool(const std::string&)> drops;
        std::size_t frame_lines_before;
        std::size_t frame_lines_after;
    };
    // Headmark drops the same lines as unremark and differs by its frame, so 24 lines are cut from
    // the front and 3 from the back before the comparison. The content of the frame itself is
    // checked in the headmark test.
    const Tool tools[] = {{kUnremark, comment_or_empty, 0, 0},
                          {kNumstrip, digit_or_tab, 0, 0},
                          {kHeadmark, comment_or_empty, 24, 3}};
    for (const Tool& tool : tools) {
        std::map<char, std::string> sample;
        for (char l = 'a'; l <= 'z'; ++l) {
            // Read and written anew for each tool, since the tool before has rewritten the letters
            // in place. `sample` keeps the original bytes, from which the expected lines are
            // worked out.
            sample[l] = read_file(std::string(SAMPLE_DIR) + kPathSeparator + l + ".dic");
            write_letter(l, sample[l]);
        }
        ASSERT_EQ(run(tool.program).exit_status, 0) << tool.program;
        for (char l = 'a'; l <= 'z'; ++l) {
            std::string expected;
            for (const std::string& line : split_lines_reference(sample[l])) {
                if (!tool.drops(line)) {
                    expected += line + "\n";
                }
            }
            std::string written = letter(l);
            for (std::size_t i = 0; i < tool.frame_lines_before; ++i) {
                // Takes off the first line. With no newline left, npos + 1 is 0 and nothing is
                // erased, so an output that is too short fails the comparison below instead of
                // throwing.
                written.erase(0, written.find('\n') + 1);
            }
            for (std::size_t i = 0; i < tool.frame_lines_after && !written.empty(); ++i) {
                // Takes off the last line. The search begins at size() - 2 to step over the final
                // newline: for \"x\\ny\\n\", of size 4, it finds 1 and erase(2) leaves \"x\\n\".
                // When a single line is left, npos + 1 is 0 and it goes whole.
                written.erase(written.rfind('\n', written.size() - 2) + 1);
            }
            EXPECT_EQ(written, expected) << tool.program << ", letter " << l;
        }
    }
}

// What a dictionary tool leaves keeps its code page, which is the converter's job: dos2lat takes
// it to ISO 8859-1 and then leaves it, lat2dos leaves it, and each direction undoes the other.
TEST_F(WordList, TheConverterTakesOnWhatEachToolLeaves) {
    std::vector<std::string> letters;
    for (char l = 'a'; l <= 'z'; ++l) {
        letters.push_back(std::string(1, l) + ".dic");
    }
    const auto converter = [&](const std::string& program) {
        ProgramRun r = converter_run(letters, dir, program);
        // the copier's kernel that a run of this suite may name is none of the converter's
        r.env.emplace_back("VOXA_KERNEL", std::nullopt);
        return run_program(r);
    };
    // one line a letter, from z back to a
    const auto report = [&](const std::function<std::string(const std::string&)>& says) {
        // `says` gives the end of the line for one file name, so each expected report below is a
        // rule from a letter's content to its message, not a fixed list of letters.
        std::string text;
        for (auto name = letters.rbegin(); name != letters.rend(); ++name) {
            text += "Traitement de " + *name + "..." + says(*name) + "\n";
        }
        return text;
    };
    const auto accented = [](const std::string& text) {
        // The cast matters where char is signed: byte 0x82 would be -126 there and never reach
        // 0x80. A letter without such a byte is plain ASCII and carries nothing that tells its
        // code page, which is what splits the expected messages in two.
        return std::any_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    };
    for (const std::string& tool : {kUnremark, kNumstrip, kHeadmark}) {
        // The reference for this round: it is used to restore the letters after the first
        // converter run, and to decide for each one which message is due.
        std::map<std::string, std::string> left;  // by the tool
        for (char l = 'a'; l <= 'z'; ++l) {
            write_letter(l, read_file(std::string(SAMPLE_DIR) + kPathSeparator + l + ".dic"));
        }
        ASSERT_EQ(run(tool).exit_status, 0) << tool;
        for (char l = 'a'; l <= 'z'; ++l) {
            left[std::string(1, l) + ".dic"] = letter(l);
        }

        ProgramResult to_ibm = converter(kLat2dos);
        EXPECT_EQ(to_ibm.exit_status, 0) << tool;
        // Letters with accents are still in code page 437 and are left alone. A pure ASCII letter
        // with LF line ends gives no such sign, so it is converted, and in effect gets CR LF.
        EXPECT_EQ(to_ibm.out, report([&](const std::string& name) {
                      return accented(left[name])
                                 ? "Fichier " + name + " deja en code page 437, laisse tel quel."
                                 : std::string("termine.");
                  }))
            << tool;
        // The ASCII letters were just turned into DOS form, so all are put back as the tool left
        // them; without this, dos2lat would convert them as well and its report would differ.
        for (const std::string& name : letters) {
            write_file(dir + kPathSeparator + name, left[name]);
        }

        ProgramResult to_latin = converter(kDos2lat);
        EXPECT_EQ(to_latin.exit_status, 0) << tool;
        // The mirror of the first report: accented letters are converted now, while ASCII ones
        // with LF already count as UNIX text.
        EXPECT_EQ(to_latin.out, report([&](const std::string& name) {
                      return accented(left[name])
                                 ? std::string("termine.")
                                 : "Fichier " + name + " deja au format UNIX, laisse tel quel.";
                  }))
            << tool;
        std::map<std::string, std::string> latin;
        for (const std::string& name : letters) {
            latin[name] = read_file(dir + kPathSeparator + name);
            // Holds for the letters left alone too: with no accent and no CR, the reference
            // conversion has nothing to change in them.
            EXPECT_EQ(latin[name], converted(left[name], Direction::dos2lat))
                << tool << " " << name;
        }
        ProgramResult again = converter(kDos2lat);
        // The message names ISO 8859-1 only for letters with an accent to show it. `left` can
        // still be asked here, because a conversion changes the accented bytes but keeps them at
        // 0x80 or above.
        EXPECT_EQ(again.out, report([&](const std::string& name) {
                      return "Fichier " + name + " deja au format UNIX" +
                             (accented(left[name]) ? " (ISO 8859-1)" : "") + ", laisse tel quel.";
                  }))
            << tool;

        // and back: lat2dos gives the DOS form, which dos2lat takes to the same Latin-1 text
        ProgramResult back = converter(kLat2dos);
        // After dos2lat all the letters are in UNIX form, with accents or without, so this is the
        // one run that converts all 26 and needs no case.
        EXPECT_EQ(back.out, report([](const std::string&) { return "termine."; })) << tool;
        ProgramResult back_again = converter(kLat2dos);
        EXPECT_EQ(back_again.out, report([&](const std::string& name) {
                      return "Fichier " + name + " deja au format MSDOS" +
                             (accented(left[name]) ? " (code page 437)" : "") +
                             ", laisse tel quel.";
                  }))
            << tool;
        EXPECT_EQ(converter(kDos2lat).exit_status, 0) << tool;
        for (const std::string& name : letters) {
            EXPECT_EQ(read_file(dir + kPathSeparator + name), latin[name]) << tool << " " << name;
        }
        expect_only_letter_files();
    }
}

// One dialogue: `input` is all that standard input holds, `prompts` how often the question is
// asked in total, the first time included. `name` also becomes the end of the test's name, so it
// has to be unique and made of letters, digits and underscores.
struct AnswerCase {
    const char* name;
    std::string input;
    bool proceeds;
    int prompts;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AnswerCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds GetParam alone; TestWithParam would bring in a second ::testing::Test
// base beside the one of WordList.
class Dialogue : public WordList, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Dialogue, OnlyTheFirstCharacterOfEachAnswerCounts) {
    const AnswerCase& c = GetParam();
    // The comment line is the witness: it is gone if the pass ran and still there if the answer
    // was a refusal.
    write_letter('a', "# note\namot\n");
    auto result = run(kUnremark, c.input);
    std::size_t prompts = 0;
    // Each search starts one character past the last find, so that the same prompt is not found
    // again; the loop ends at npos.
    for (std::size_t at = result.out.find(kPrompt); at != std::string::npos;
         at = result.out.find(kPrompt, at + 1)) {
        ++prompts;
    }
    EXPECT_EQ(prompts, static_cast<std::size_t>(c.prompts));
    if (c.proceeds) {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(letter('a'), "amot\n");
    } else {
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(result.out.ends_with(kPrompt + kRefusal)) << result.out;
        EXPECT_EQ(letter('a'), "# note\namot\n");
        EXPECT_EQ(result.out.find("Nettoie"), std::string::npos);
    }
}

// O, Y and J in either case go ahead, N stops, any other first character asks again, and the end
// of input counts as a refusal. \"x\\npeut-etre\" thus gives 3 prompts: one answered x, one
// answered p, and one that meets the end. In the case of six prompts, \" oui\" does not count as
// yes, because its first character is a space.
INSTANTIATE_TEST_SUITE_P(
    Answers, Dialogue,
    ::testing::Values(AnswerCase{"o", "o\n", true, 1}, AnswerCase{"O", "O\n", true, 1},
                      AnswerCase{"oui", "oui\n", true, 1}, AnswerCase{"Yes", "Yes\n", true, 1},
                      AnswerCase{"y", "y\n", true, 1}, AnswerCase{"ja", "ja\n", true, 1},
                      AnswerCase{"J", "J\n", true, 1}, AnswerCase{"n", "n\n", false, 1},
                      AnswerCase{"non", "non\n", false, 1}, AnswerCase{"N", "N\n", false, 1},
                      AnswerCase{"nein", "nein\n", false, 1},
                      AnswerCase{"empty_blank_z_then_o", "\n oui\nz\n\x7f\n\xe9\no\n", true, 6},
                      AnswerCase{"x_then_non", "x\nnon\n", false, 2},
                      AnswerCase{"no_answer_at_all", "", false, 1},
                      AnswerCase{"input_ends_undecided", "x\npeut-etre", false, 3},
                      // 77 characters a read: the 78th starts the next answer
                      AnswerCase{"long_answer_read_in_pieces", std::string(77, 'x') + "oui\n", true,
                                 2},
                      AnswerCase{"long_answer_decided_by_first_piece",
                                 "o" + std::string(200, 'x') + "\n", true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WordList, ExtraArgumentsChangeNothing) {
    ProgramRun r = dictionary_run(kUnremark, dir);
    // --help is among the arguments but does not stand alone, so it is no request and the whole
    // pass runs.
    r.args = {"-h", "--help", "x"};
    auto result = run_program(r);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.out.ends_with("Hop, j'ai fini.\n"));
}

// VOXA_KERNEL forces one implementation of the copier; a name this processor does not run stops
// the tool before its dialogue, and no letter changes.
TEST_F(WordList, AKernelNotRunHereIsRefusedAndNothingChanges) {
    // A numstrip pass would drop b1 for its digit and a headmark pass would add its frame, so
    // either would show in this letter. An unremark pass would leave it the same; there the empty
    // output tells that nothing was begun.
    write_letter('b', "b1\nbateau\n");
    for (const std::string& program : {kHeadmark, kNumstrip, kUnremark}) {
        // the converter's name for its plain kernels is not one of the copier's
        for (const std::string name : {"no-such-kernel", "reference"}) {
            ProgramRun r = dictionary_run(program, dir);
            r.env.emplace_back("VOXA_KERNEL", name);
            auto result = run_program(r);
            EXPECT_EQ(result.exit_status, 1) << program << " " << name;
            EXPECT_EQ(result.out, "") << program;
            EXPECT_TRUE(result.err.starts_with("VOXA_KERNEL=" + name + " : ")) << result.err;
            // The message has to offer the names that can be used, and \"baseline\" is expected
            // among them on whatever processor the test runs.
            EXPECT_NE(result.err.find("baseline"), std::string::npos) << result.err;
        }
    }
    EXPECT_EQ(letter('b'), "b1\nbateau\n");
    expect_only_letter_files();
}

// The answer to --help or --version comes before anything else: no dialogue, no letter touched,
// even with an answer waiting on standard input.
TEST_F(WordList, HelpAndVersionAnswerAndChangeNothing) {
    // Any of the three tools would change this letter: two drop the comment and the empty line,
    // and numstrip would still turn CR LF into LF.
    write_letter('b', "# commentaire\r\n\r\nbateau\r\n");
    struct Tool {
        std::string program;
        std::string name;
        std::string version_line;
    };
    const Tool tools[] = {
        {kHeadmark, "headmark", "headmark (voxa-tools) " PROJECT_VERSION "\n"},
        {kNumstrip, "numstrip", "numstrip (voxa-tools) " PROJECT_VERSION "\n"},
        {kUnremark, "unremark", "unremark (voxa-tools) " PROJECT_VERSION "\n"},
    };
    // the package's version, one for all the programs, then the licence and no warranty
    const std::string licence_line =
        "Licence GPLv2+ (GPL version 2 ou ulterieure), SANS AUCUNE GARANTIE.\n";
    for (const Tool& tool : tools) {
        for (const char* request : {"--help", "--version"}) {
            ProgramRun r = dictionary_run(tool.program, dir);
            r.args = {request};
            r.cwd = dir;  // a word list in the current directory as well
            auto result = run_program(r);
            EXPECT_EQ(result.exit_status, 0) << tool.name << " " << request;
            EXPECT_EQ(result.err, "") << tool.name << " " << request;
            // The version text is short and compared whole, then the loop moves on. The help text
            // is checked by its first line, some parts it must hold and its last line, so its
            // wording in between can change freely.
            if (std::string(request) == "--version") {
                EXPECT_EQ(result.out, tool.version_line + licence_line);
                continue;
            }
            EXPECT_TRUE(result.out.starts_with("Usage: " + tool.name + kExeSuffix +
                                               " [--help | --version]\n\n"))
                << result.out;
            for (const std::string& part :
                 {std::string("VOXA"), std::string("'lexique'"), std::string("/usr/local/lib/voxa"),
                  std::string("repertoire courant"), std::string("Code de sortie: 0 "),
                  see_manual(tool.name)}) {
                EXPECT_NE(result.out.find(part), std::string::npos) << tool.name << ": " << part;
            }
            EXPECT_TRUE(result.out.ends_with(see_manual(tool.name))) << result.out;
        }
    }
    EXPECT_EQ(letter('b'), "# commentaire\r\n\r\nbateau\r\n");
    expect_only_letter_files();
}

// Only a lone --help or --version is a request; any other command line is ignored as always.
TEST_F(WordList, OtherArgumentsStillStartTheDialogue) {
    // Near misses of the two requests: another case, one dash, a value attached, no dashes, an
    // empty argument, and real requests that do not stand alone.
    const std::vector<std::vector<std::string>> command_lines = {
        {"-h"},
        {"--HELP"},
        {"-version"},
        {"--help=1"},
        {"help"},
        {"--help", "--version"},
        {"--version", "x"},
        {""},
    };
    for (const auto& args : command_lines) {
        ProgramRun r = dictionary_run(kUnremark, dir);
        r.args = args;
        // A refusal keeps the word list as it is, so all the command lines can use it in turn, and
        // the transcript ends right after the prompt, which allows an exact comparison.
        r.input = "n\n";
        auto result = run_program(r);
        EXPECT_EQ(result.exit_status, 1) << args[0];
        EXPECT_EQ(result.out, banner("UNREMARK", "1.1") + unremark_intro(dir) + kPrompt + kRefusal)
            << args[0];
    }
    expect_only_letter_files();
}

TEST_F(WordList, AMissingLetterStopsThePassWithTheInstallHelp) {
    fs::remove(letter_path('k'));
    // A comment that the pass would remove if it went on past the missing letter; it must still be
    // there at the end.
    write_letter('l', "# reste\n");
    auto result = run(kUnremark);
    EXPECT_EQ(result.exit_status, 1);
    // Letters a to j are done and stay done: the pass stops at k, whose progress line is not
    // printed.
    EXPECT_TRUE(result.out.ends_with(kPrompt + progress("Nettoie", 'j'))) << result.out;
    EXPECT_EQ(result.err,
              "Impossible de lire fichier " + letter_path('k') + "\n" + install_help("unremark"));
    EXPECT_EQ(letter('l'), "# reste\n");
    std::vector<std::string> left = list_dir(dir);
    // 26 letters less the one removed, so a 26th entry would be a leftover.
    EXPECT_EQ(left.size(), 25u) << "no temporary file stays behind";
}

// A directory name is the user's to choose: its control characters reach no terminal, in the
// intro or in a message, and the word list is still found by its own name.
TEST(ControlCharacters, OfTheDictionaryDirectoryAreShownAsQuestionMarks) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows file name holds no control character";
#else
    // Directory name, then how it is shown. A whole UTF-8 sequence gives one question mark, not
    // one a byte, and an accented letter stays as it is in UTF-8 and in Latin-1. Some literals are
    // cut in two because a hex escape takes every hex digit that follows: \"\\x9b2Jique\" in one
    // piece would read the 2 as part of the escape.
    const std::pair<std::string, std::string> cases[] = {
        {"lex\x1b[2J\x1b[Hique", "lex?[2J?[Hique"},
        {"lex\rHop, j'ai fini.", "lex?Hop, j'ai fini."},
        {"lex\tique\x7f", "lex?ique?"},
        {"lex\nique", "lex?ique"},
        {"lex\x9b"
         "2Jique",
         "lex?2Jique"},
        {"lex\xc2\x9b"
         "2Jique",
         "lex?2Jique"},
        {"lex\xe2\x80\xae"
         "euqi",
         "lex?euqi"},
        {"lex\xe2\x81\xa6ique", "lex?ique"},
        {"lexiqu\xc3\xa9", "lexiqu\xc3\xa9"},
        {"lexiqu\xe9", "lexiqu\xe9"},
    };
    for (const auto& [name, seen] : cases) {
        SCOPED_TRACE(seen);
        ScratchDir scratch;
        const std::string dir = scratch / name;
        const voxa::testing::WordList words(
            dir, [](char letter) { return "# note\n" + std::string(1, letter) + "mot\n"; });
        const ProgramRun r = dictionary_run(kUnremark, dir);
        ProgramResult result = run_program(r);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        // The intro is expected with the shown name while the word list was made under the real
        // one; reading q.dic by the real name below proves that only the display was changed.
        EXPECT_EQ(result.out, banner("UNREMARK", "1.1") + unremark_intro(scratch / seen) + kPrompt +
                                  progress("Nettoie", 'z') + "Hop, j'ai fini.\n");
        EXPECT_EQ(read_file(dir + kPathSeparator + "q.dic"), "qmot\n");

        // Run again with a letter missing, so that the path in an error message is seen to go
        // through the same replacement as the intro.
        fs::remove(dir + kPathSeparator + "k.dic");
        result = run_program(r);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "Impossible de lire fichier " + scratch / seen + kPathSeparator +
                                  "k.dic\n" + install_help("unremark"));
    }
#endif
}

// The word list is there; one of its letters leads nowhere: that is what the message says, and
// the install help, which tells where a word list belongs, stays out of it.
TEST_F(WordList, ALetterThatIsALinkToNothingIsNamedSo) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine makes no symbolic links";
#else
    // A relative target is resolved from the directory of the link: the first would be a neighbour
    // of the letters, the second lies in a directory that does not exist at all.
    for (const char* target : {"absent.dic", "../ailleurs/m.dic"}) {
        SCOPED_TRACE(target);
        // Removes the letter file in the first round and the link itself in the second, never its
        // target; create_symlink would throw if the name were still taken.
        fs::remove(letter_path('m'));
        fs::create_symlink(target, letter_path('m'));
        const ProgramResult result = run(kUnremark);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err,
                  "Fichier " + letter_path('m') + " est un lien vers un fichier absent !\n");
        EXPECT_TRUE(result.out.ends_with(kPrompt + progress("Nettoie", 'l'))) << result.out;
        EXPECT_FALSE(fs::exists(scratch / "ailleurs")) << "nothing is made through the link";
        // The dangling link is counted as an entry, so the number stays at 26.
        EXPECT_EQ(list_dir(dir).size(), 26u) << "no temporary file stays behind";
    }
#endif
}

TEST_F(WordList, HeadmarkAndNumstripNameThemselvesInTheInstallHelp) {
    // With the very first letter missing no letter is rewritten, so the second tool meets the same
    // word list as the first and one removal serves both.
    fs::remove(letter_path('a'));
    EXPECT_EQ(run(kHeadmark).err,
              "Impossible de lire fichier " + letter_path('a') + "\n" + install_help("headmark"));
    EXPECT_EQ(run(kNumstrip).err,
              "Impossible de lire fichier " + letter_path('a') + "\n" + install_help("numstrip"));
}

TEST_F(WordList, LongLinesStayWhole) {
    // If a long line were judged in pieces, the later pieces of the comment would not begin with #
    // and would be left behind as entries.
    std::string entry(100, 'e');
    std::string comment = "#" + std::string(200, 'c');
    write_letter('c', entry + "\r\n" + comment + "\r\nfin\r\n");
    ASSERT_EQ(run(kUnremark).exit_status, 0);
    EXPECT_EQ(letter('c'), entry + "\nfin\n");
}

// Lines longer than every buffer of the tools, which stream through them: each is kept or
// dropped whole, also when what drops it is its very last byte, after most of it is on disk.
TEST_F(WordList, LinesLongerThanEveryBufferAreKeptOrDroppedWhole) {
    // 24 MiB, or 25165824 bytes a line. Whoever enlarges a buffer of the tools has to keep this
    // above it, or the test no longer says what its name does.
    const std::size_t n = 24 * 1024 * 1024;
    const std::string comment = "# " + std::string(n, 'c');
    const std::string word(n, 'w');
    // The digit comes last, so numstrip cannot know that the line must go until it has seen all of
    // it; what it has already written then has to be taken back. The tab in the next line does the
    // same.
    const std::string with_digit = std::string(n, 'd') + "7";
    const std::string with_tab = std::string(n, 't') + "\t";
    // 3 MiB of CR before the LF: the whole run belongs to the line end and must vanish, which a
    // tool can tell only once it sees what follows the run.
    const std::string before_crs = "emot" + std::string(n / 8, '\r');
    struct Tool {
        std::string program;
        bool digit_rule;
        std::size_t frame_lines_before;
        std::size_t frame_lines_after;
    };
    const Tool tools[] = {
        {kUnremark, false, 0, 0}, {kNumstrip, true, 0, 0}, {kHeadmark, false, 24, 3}};
    for (const Tool& tool : tools) {
        write_letter('c', comment + "\r\ncmot\r\n");
        write_letter('w', word + "\r\nwmot\r\n");
        write_letter('d', with_digit + "\r\ndmot\r\n");
        write_letter('t', with_tab + "\r\ntmot");
        write_letter('e', before_crs + "\nfin\r\n");
        ASSERT_EQ(run(tool.program).exit_status, 0) << tool.program;
        // The digit rule keeps the long comment, which has no digit or tab, and drops the lines of
        // d and t; the comment rule does the reverse. w and e come out alike for all three.
        // \"tmot\" was written without a newline and gets one.
        const std::map<char, std::string> expected = {
            {'c', (tool.digit_rule ? comment + "\n" : "") + "cmot\n"},
            {'w', word + "\nwmot\n"},
            {'d', (tool.digit_rule ? "" : with_digit + "\n") + "dmot\n"},
            {'t', (tool.digit_rule ? "" : with_tab + "\n") + "tmot\n"},
            {'e', "emot\nfin\n"}};
        for (const auto& [l, lines] : expected) {
            std::string written = letter(l);
            for (std::size_t i = 0; i < tool.frame_lines_before; ++i) {
                written.erase(0, written.find('\n') + 1);
            }
            for (std::size_t i = 0; i < tool.frame_lines_after && !written.empty(); ++i) {
                written.erase(written.rfind('\n', written.size() - 2) + 1);
            }
            // not EXPECT_EQ: a failure would print mebibytes
            EXPECT_TRUE(written == lines) << tool.program << ", letter " << l << ": "
                                          << written.size() << " bytes, not " << lines.size();
        }
        expect_only_letter_files();
    }
}

TEST_F(WordList, LineEndsOfEveryKindAndRawBytes) {
    // A lone CR ends a line, CR CR LF is one line end and not two, and bytes above 0x7f pass
    // unchanged. Ctrl-Z is dropped as the very last byte, but kept before \"cinq\". The literal is
    // cut after \\x1a because the c would be read as a hex digit.
    write_letter('d',
                 "un\r\ndeux\rtrois\r\r\nquatre\n\x1a"
                 "cinq\x82\xff\r\nfin\x1a");
    // The length is given because the constructor from a bare literal would stop at the NUL: 3 + 1
    // + 6 + 1 makes 11 bytes.
    write_letter('e', std::string("nul\0dedans\n", 11));
    ASSERT_EQ(run(kUnremark).exit_status, 0);
    // nothing cut at a CR, no CR written, only a final Ctrl-Z dropped
    EXPECT_EQ(letter('d'),
              "un\ndeux\ntrois\nquatre\n\x1a"
              "cinq\x82\xff\nfin\n");
    EXPECT_EQ(letter('e'), std::string("nul\0dedans\n", 11));
}

// A Windows editor's "Unicode": two or four bytes a character, which the line copier would take
// apart at every 0D 00. Refused before any letter is replaced, though letters are written ahead
// of their turn: the word list is left whole, the far letter as well as those before it.
TEST_F(WordList, ALetterInUtf16OrUtf32IsRefusedBeforeAnyLetterIsRewritten) {
    struct Case {
        const char* label;
        char letter;
        std::string content;
        const char* seen;
    };
    // The lengths are given because the texts are full of NULs. The UTF-32 mark begins with the
    // same two bytes as the little-endian UTF-16 one, so the longer has to be tried first. The
    // letters span the alphabet: with z at fault, the 25 before it must still be untouched.
    const Case cases[] = {
        {"Utf16WithItsMark", 'm', std::string("\xff\xfem\0o\0t\0\r\0\n\0", 12), "en UTF-16"},
        {"Utf16BigEndian", 'a', std::string("\xfe\xff\0m\0o\0t\0\r\0\n", 12), "en UTF-16"},
        {"Utf32WithItsMark", 'z', std::string("\xff\xfe\0\0m\0\0\0\n\0\0\0", 12), "en UTF-32"},
        {"Utf16WithoutAMark", 'q', std::string("m\0o\0t\0\r\0\n\0", 10),
         "en UTF-16 ou UTF-32 sans BOM"},
    };
    for (const Case& c : cases) {
        for (const std::string* program : {&kUnremark, &kNumstrip, &kHeadmark}) {
            for (char letter = 'a'; letter <= 'z'; ++letter) {
                // All letters are written again for each tool and case. The comment would be
                // dropped by unremark and headmark, so a letter rewritten too early would show.
                write_letter(letter, "# garde\n" + word(letter));
            }
            write_letter(c.letter, c.content);
            auto result = run(*program);
            EXPECT_EQ(result.exit_status, 1) << c.label << " " << *program;
            // Ending at the prompt means that not even the line for a was printed: the refusal
            // comes before the pass reports any progress.
            EXPECT_TRUE(result.out.ends_with(kPrompt)) << c.label << " " << result.out;
            EXPECT_EQ(result.err, "Fichier " + letter_path(c.letter) + " " + c.seen +
                                      ", aucune lettre n'est reecrite !\n")
                << c.label << " " << *program;
            for (char letter = 'a'; letter <= 'z'; ++letter) {
                // The loop variable hides the fixture's letter() method here, hence words.read.
                EXPECT_TRUE(letter == c.letter ? words.read(letter) == c.content
                                               : words.read(letter) == "# garde\n" + word(letter))
                    << c.label << " " << *program << " " << letter;
            }
            expect_only_letter_files();
        }
    }
}

TEST_F(WordList, ModeAndSymlinkAreKept) {
#ifdef _WIN32
    GTEST_SKIP() << "no POSIX modes on Windows, and Wine makes no symbolic links";
#endif
    // A mode that a newly made file would hardly have by default, so a replacement that did not
    // copy the mode would be noticed.
    chmod(letter_path('m').c_str(), 0640);
    fs::create_directory(scratch / "ailleurs");
    write_file(scratch / "ailleurs/s.dic", "# vrai\nsoleil\n");
    fs::remove(letter_path('s'));
    // The target is relative to the directory of the link, so it leads from the word list up to
    // the scratch directory and into ailleurs.
    fs::create_symlink("../ailleurs/s.dic", letter_path('s'));
    ASSERT_EQ(run(kUnremark).exit_status, 0);
    struct stat st;
    ASSERT_EQ(stat(letter_path('m').c_str(), &st), 0);
    // The mask leaves out the file type bits of st_mode and keeps the permissions with the set-id
    // and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(fs::is_symlink(letter_path('s')));
    EXPECT_EQ(read_file(scratch / "ailleurs/s.dic"), "soleil\n");
    // The letter is rewritten where it really lies, so a leftover temporary file could also be
    // there and not only in the word list.
    EXPECT_EQ(list_dir(scratch / "ailleurs"), std::vector<std::string>{"s.dic"});
}

TEST_F(WordList, AFullDiskLeavesTheLetterAsItWas) {
#ifdef _WIN32
    GTEST_SKIP() << "no file size limit (RLIMIT_FSIZE) to fill the disk with on Windows";
#endif
    // The cleaned letter would be 5001 bytes, over the limit of 4000 set below, while the other
    // letters have 5 each. Only g can fail.
    std::string big = "# commentaire\n" + std::string(5000, 'g') + "\n";
    write_letter('g', big);
    ProgramRun r = dictionary_run(kUnremark, dir);
    r.file_size_limit = 4000;
    // Going over the limit raises SIGXFSZ, which kills a process by default. Ignored, it lets the
    // write fail with an error instead, so the tool can report it as it would a full disk.
    r.ignore_sigxfsz = true;
    auto result = run_program(r);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Plus de place sur le disque pour fichier " + letter_path('g') +
                              ", il reste intact !\n");
    EXPECT_EQ(result.out.find("Hop, j'ai fini."), std::string::npos);
    EXPECT_EQ(letter('g'), big);
    EXPECT_EQ(letter('f'), "fmot\n");
    EXPECT_EQ(letter('h'), "hmot\n");
    expect_only_letter_files();
}

TEST_F(WordList, NotALetterFileButADirectoryOrAFifo) {
    fs::remove(letter_path('q'));
    fs::create_directory(letter_path('q'));
    auto result = run(kUnremark);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Fichier " + letter_path('q') + " n'est pas un fichier ordinaire !\n");
#ifndef _WIN32  // the Windows file system holds no FIFOs
    // fs::remove takes the directory away because it is empty; the name must be free before mkfifo
    // can use it.
    fs::remove(letter_path('q'));
    ASSERT_EQ(mkfifo(letter_path('q').c_str(), 0666), 0);
    result = run(kUnremark);  // must not wait for a writer
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Fichier " + letter_path('q') + " n'est pas un fichier ordinaire !\n");
#endif
}

// Access rights mean nothing to root: these run the tool as an ordinary user. On Windows the
// read-only attribute binds everyone, so they run as we are.
class WordListAsUser : public WordList {
  protected:
    void SetUp() override {
        WordList::SetUp();
        user = unprivileged_user();
    }
    ProgramResult run_as_user() {
        // a copy in the scratch directory: the build tree may sit where that user cannot go
        std::string program = scratch / "unremark" + kExeSuffix;
        // Overwriting lets a test call this more than once, and the mode set next lets a user who
        // does not own the copy run it.
        fs::copy_file(kUnremark, program, fs::copy_options::overwrite_existing);
        chmod(program.c_str(), 0755);
        ProgramRun r = dictionary_run(program, dir);
        r.cwd = scratch.path();
        r.as_user = user;
        return run_program(r);
    }
    std::optional<uid_t> user;
};

TEST_F(WordListAsUser, AWriteProtectedLetterIsNotRewritten) {
    write_letter('c', "# protege\ncmot\n");
    // On POSIX systems replacing a file asks for rights on the directory, not on the file. The
    // refusal therefore has to come from the tool looking at the letter's own access rights.
    chmod(letter_path('c').c_str(), 0444);
    auto result = run_as_user();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Impossible de reecrire fichier " + letter_path('c') + "\n");
    // The line for c is printed before the refusal, unlike for a letter that cannot be read, so
    // `last` is the failing letter itself.
    EXPECT_TRUE(result.out.ends_with(progress("Nettoie", 'c'))) << result.out;
    EXPECT_EQ(letter('c'), "# protege\ncmot\n");
    expect_only_letter_files();
}

TEST_F(WordListAsUser, AReadOnlyDirectoryGetsNoTemporaryFile) {
#ifdef _WIN32
    GTEST_SKIP() << "a read-only directory still takes new files on Windows";
#endif
    write_letter('a', "# note\namot\n");
    chmod(dir.c_str(), 0555);
    auto result = run_as_user();
    // Put back before the checks, since files in a directory without write permission could not be
    // removed by an ordinary user when the scratch directory is cleaned up.
    chmod(dir.c_str(), 0777);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Fichier temporaire " + letter_path('a') +
                              ".tmp-XXXXXX impossible ! (permission refusee)\n");
    EXPECT_EQ(letter('a'), "# note\namot\n");
}

// Where the word list is looked for when VOXA is not set.
class Lookup : public ::testing::Test {
  protected:
    // The files outlive the local object that writes them, so only the directory matters to the
    // caller. Without a.dic the other 25 letters stay, which makes a directory that looks like a
    // word list but is not taken for one.
    void make_word_list(const std::string& where, bool with_a = true) {
        const voxa::testing::WordList words(where, [](char) { return std::string("# c\nmot\n"); });
        if (!with_a) {
            fs::remove(words.path('a'));
        }
    }
    // VOXA unset, as these runs need: the tool looks for its word list itself.
    static ProgramRun looking_run(const std::string& program, const std::string& answer = "o\n") {
        ProgramRun r = dictionary_run(program, "");
        // Drops what dictionary_run put in the environment list for the word list, so that VOXA is
        // absent and not merely empty.
        r.env.clear();
        r.input = answer;
        return r;
    }
    // A copy of the program in its own directory, as an installed tool would be.
    std::string install_copy() {
        // A directory of its own lets a test decide what lies beside the program. Call it once a
        // test: copy_file throws when the copy is already there.
        fs::create_directories(scratch / "bin");
        std::string copy = scratch / "bin/unremark" + kExeSuffix;
        fs::copy_file(kUnremark, copy);
        return copy;
    }
    // A system-wide word list is found before the current directory, so tests that expect the
    // latter must be skipped where one is installed.
    bool system_word_list_present() const { return fs::exists("/usr/local/lib/voxa/a.dic"); }
    ScratchDir scratch;
};

TEST_F(Lookup, LexiqueBesideTheProgramWhetherStartedByPathOrByName) {
    std::string program = install_copy();
    make_word_list(scratch / "bin/lexique");
    fs::create_directories(scratch / "ailleurs");
    // Started by its bare name from another directory, the program cannot work out where it lies
    // from argv[0]; it must find lexique in both cases.
    for (std::string argv0 : {program, std::string("unremark")}) {
        ProgramRun r = looking_run(program);
        r.argv0 = argv0;
        r.cwd = scratch / "ailleurs";
        auto result = run_program(r);
        EXPECT_EQ(result.exit_status, 0) << argv0 << result.err;
        EXPECT_NE(result.out.find("dans le repertoire " + scratch / "bin/lexique" + ".\n"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(read_file(scratch / "bin/lexique/a.dic"), "mot\n");
        // Only a.dic is looked at, so only it gets its comment back for the second round; the
        // other letters may stay cleaned.
        write_file(scratch / "bin/lexique/a.dic", "# c\nmot\n");
    }
}

TEST_F(Lookup, WithoutADotDicLexiqueIsSkippedForTheCurrentDirectory) {
    if (system_word_list_present()) {
        GTEST_SKIP() << "a system-wide word list is installed";
    }
    std::string program = install_copy();
    // 25 letters and no a.dic: the directory must be passed over as a whole and left as it was,
    // which the check of its z.dic confirms.
    make_word_list(scratch / "bin/lexique", /*with_a=*/false);
    make_word_list(scratch / "courant");
    ProgramRun r = looking_run(program);
    r.cwd = scratch / "courant";
    auto result = run_program(r);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("dans le repertoire .\n\n"), std::string::npos) << result.out;
    EXPECT_EQ(read_file(scratch / "courant/z.dic"), "mot\n");
    EXPECT_EQ(read_file(scratch / "bin/lexique/z.dic"), "# c\nmot\n");
}

TEST_F(Lookup, NothingAnywhereFailsOnADotDicInTheCurrentDirectory) {
    if (system_word_list_present()) {
        GTEST_SKIP() << "a system-wide word list is installed";
    }
    ProgramRun r = looking_run(install_copy());
    r.cwd = scratch.path();
    auto result = run_program(r);
    EXPECT_EQ(result.exit_status, 1);
    // The last resort is the current directory, and the path in the message then has no directory
    // in front: a.dic, not ./a.dic.
    EXPECT_EQ(result.err, "Impossible de lire fichier a.dic\n" + install_help("unremark"));
}

// A script's unset variable gives an empty VOXA: the search goes on as without it, and the
// intro names the directory that is then rewritten, never the root directory's word list.
TEST_F(Lookup, AnEmptyVoxaIsTakenAsNotSet) {
    std::string program = install_copy();
    make_word_list(scratch / "courant");
    ProgramRun r = dictionary_run(program, "");
    r.cwd = scratch / "courant";
    // This half expects the current directory to be taken, which holds only where no system-wide
    // word list comes before it.
    if (!system_word_list_present()) {
        auto result = run_program(r);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_NE(result.out.find("dans le repertoire .\n\n"), std::string::npos) << result.out;
        EXPECT_EQ(read_file(scratch / "courant/z.dic"), "mot\n");
    }
    // With lexique now beside the program, the same run must turn to it although the current
    // directory still holds a word list. It also comes before the system directory, so this half
    // needs no condition.
    make_word_list(scratch / "bin/lexique");
    auto result = run_program(r);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("dans le repertoire " + scratch / "bin/lexique" + ".\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(read_file(scratch / "bin/lexique/z.dic"), "mot\n");
}

TEST_F(Lookup, TheSystemDirectoryComesAfterLexique) {
#ifdef _WIN32
    GTEST_SKIP() << "the system directory is on the current drive, under Wine the host's own";
#endif
    const std::string system_dir = "/usr/local/lib/voxa";
    // The test writes to the real system directory and removes it at the end, so it runs only
    // where that directory does not exist yet and only with the rights to make it.
    if (!is_superuser() || fs::exists(system_dir)) {
        GTEST_SKIP() << "needs root and no " << system_dir;
    }
    make_word_list(system_dir);
    std::string program = install_copy();
    // The intro already names the chosen directory, so a refusal is enough, and the same run can
    // be used twice without rewriting anything.
    const ProgramRun r = looking_run(program, "n\n");
    auto result = run_program(r);
    EXPECT_NE(result.out.find("dans le repertoire " + system_dir + ".\n"), std::string::npos);
    make_word_list(scratch / "bin/lexique");
    result = run_program(r);
    EXPECT_NE(result.out.find("dans le repertoire " + scratch / "bin/lexique" + ".\n"),
              std::string::npos);
    // The checks above are EXPECT and not ASSERT so that a failure still gets here; an early
    // return would leave the directory behind and have the test skipped from then on.
    fs::remove_all(system_dir);
}

}  // namespace
}  // namespace voxa::testing
