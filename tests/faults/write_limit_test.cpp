// A full disk at every point of a run, simulated by a file size limit (RLIMIT_FSIZE): each write
// past the limit fails and the program must say so and leave the file alone, whether whoever
// started it left SIGXFSZ at its default (which would kill it in the middle of the write) or
// ignored it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

enum class Sigxfsz { ignored, by_default };

void PrintTo(Sigxfsz sigxfsz, std::ostream* os) {
    *os << (sigxfsz == Sigxfsz::ignored ? "SIGXFSZ ignored" : "SIGXFSZ at its default");
}

// Every limit from 1 byte to past the largest output: each byte while the outputs are small,
// then a stride, plus the bytes around each output's size and around each of the programs'
// block edges, where a write comes out exactly full or one byte short.
std::vector<long long> sweep_limits(const std::vector<std::size_t>& output_sizes) {
    const long long largest =
        static_cast<long long>(*std::max_element(output_sizes.begin(), output_sizes.end()));
    const long long dense_end = kSanitized ? 48 : 160;
    const long long fine_end = 8 * KiB;
    const long long fine_stride = kSanitized ? 509 : 127;
    const long long coarse_stride = kSanitized ? 32749 : 8191;
    std::set<long long> limits;
    for (long long limit = 1; limit <= largest + 1;) {
        limits.insert(limit);
        limit += limit < dense_end ? 1 : limit < fine_end ? fine_stride : coarse_stride;
    }
    auto around = [&](long long at) {
        for (long long limit = at - 1; limit <= at + 1; ++limit) {
            if (limit >= 1 && limit <= largest + 1) {
                limits.insert(limit);
            }
        }
    };
    for (std::size_t size : output_sizes) {
        around(static_cast<long long>(size));
    }
    for (long long edge = kProgramBlock; edge <= largest + 1; edge += kProgramBlock) {
        around(edge);
    }
    return {limits.begin(), limits.end()};
}

// One file of a run, in the order the program takes them.
struct Subject {
    std::string path;
    std::string name;  // as the messages give it
    std::string before;
    std::string after;  // what an unhindered run makes of it
};

// The first file whose new content does not fit under the limit, or subjects.size().
std::size_t first_too_big(const std::vector<Subject>& subjects, long long limit) {
    std::size_t i = 0;
    while (i < subjects.size() && static_cast<long long>(subjects[i].after.size()) <= limit) {
        ++i;
    }
    return i;
}

// The files before `failing` are done, the others are exactly as they were.
void expect_done_before(const std::vector<Subject>& subjects, std::size_t failing) {
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        const std::string content = read_file(subjects[i].path);
        if (i < failing) {
            EXPECT_TRUE(content == subjects[i].after) << subjects[i].path << " is not done";
        } else {
            EXPECT_TRUE(content == subjects[i].before) << subjects[i].path << " was changed";
        }
    }
}

void restore(const std::vector<Subject>& subjects) {
    for (const Subject& s : subjects) {
        if (read_file(s.path) != s.before) {
            write_file(s.path, s.before);
        }
    }
}

std::vector<std::size_t> output_sizes(const std::vector<Subject>& subjects) {
    std::vector<std::size_t> sizes;
    for (const Subject& s : subjects) {
        sizes.push_back(s.after.size());
    }
    return sizes;
}

// --- the dictionary tools ------------------------------------------------------------------

struct DictionaryTool {
    const char* label;
    const std::string* program;
    const char* progress_word;
    Filter filter;
    bool framed;  // headmark puts its frame around the lines it keeps
};

void PrintTo(const DictionaryTool& tool, std::ostream* os) {
    *os << tool.label;
}

const DictionaryTool kDictionaryTools[] = {
    {"unremark", &kUnremark, "Nettoie", Filter::comments_and_empty, false},
    {"numstrip", &kNumstrip, "Nettoie", Filter::digits_and_tabs, false},
    {"headmark", &kHeadmark, "Traite", Filter::comments_and_empty, true},
};

class DictionaryWriteLimit : public ::testing::TestWithParam<std::tuple<DictionaryTool, Sigxfsz>> {
};

TEST_P(DictionaryWriteLimit, EachLetterIsOldOrNewAndAFailureIsReported) {
    const auto& [tool, sigxfsz] = GetParam();
    ScratchDir scratch;
    WordList words(scratch / "lexique");
    // small, middling, and large enough to be written in several blocks
    words.write('a', word_list_text(120, 1));
    words.write('b', word_list_text(3 * KiB, 2));
    words.write('c', word_list_text(2 * kProgramBlock + 12345, 3));
    const Letters before = words.snapshot();
    ASSERT_EQ(run_program(dictionary_run(*tool.program, words.dir())).exit_status, 0);
    const Letters after = words.snapshot();
    std::vector<Subject> letters;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        const std::string& old = before[letter - 'a'];
        const std::string& fresh = after[letter - 'a'];
        const std::string lines = dictionary_output(old, tool.filter);
        // the run without a limit is the measure of the others: it must be right
        if (tool.framed) {
            ASSERT_GT(fresh.size(), lines.size());
            ASSERT_NE(fresh.find(lines), std::string::npos) << letter;
        } else {
            ASSERT_EQ(fresh, lines) << letter;
        }
        letters.push_back({words.path(letter), words.path(letter), old, fresh});
    }
    restore(letters);

    for (long long limit : sweep_limits(output_sizes(letters))) {
        SCOPED_TRACE("write limit " + std::to_string(limit));
        ProgramRun run = dictionary_run(*tool.program, words.dir());
        run.file_size_limit = limit;
        run.ignore_sigxfsz = sigxfsz == Sigxfsz::ignored;
        const ProgramResult result = run_measured(run).result;
        const std::size_t failing = first_too_big(letters, limit);
        expect_done_before(letters, failing);
        if (failing == letters.size()) {
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_TRUE(result.out.ends_with("Hop, j'ai fini.\n"));
            EXPECT_EQ(temp_files(words.dir()), std::vector<std::string>{});
        } else {
            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.err, "Plus de place sur le disque pour fichier " +
                                      letters[failing].name + ", il reste intact !\n");
            const char letter = static_cast<char>('a' + failing);
            EXPECT_TRUE(result.out.ends_with(std::string(tool.progress_word) + " la lettre " +
                                             letter + "...\n"))
                << result.out;
            EXPECT_EQ(temp_files(words.dir()), std::vector<std::string>{});
        }
        restore(letters);
        if (HasFailure()) {
            break;  // the first limit that fails tells the story
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, DictionaryWriteLimit,
                         ::testing::Combine(::testing::ValuesIn(kDictionaryTools),
                                            ::testing::Values(Sigxfsz::ignored,
                                                              Sigxfsz::by_default)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) == Sigxfsz::ignored
                                         ? "_SigxfszIgnored"
                                         : "_SigxfszDefault");
                         });

// --- the converter ---------------------------------------------------------------------------

struct ConverterName {
    const char* label;
    const std::string* program;
    Direction direction;
};

void PrintTo(const ConverterName& name, std::ostream* os) {
    *os << name.label;
}

const ConverterName kConverterNames[] = {{"dos2lat", &kDos2lat, Direction::to_latin},
                                         {"lat2dos", &kLat2dos, Direction::to_ibm}};

class ConverterWriteLimit : public ::testing::TestWithParam<std::tuple<ConverterName, Sigxfsz>> {};

TEST_P(ConverterWriteLimit, EachFileIsOldOrNewAndAFailureIsReported) {
    const auto& [converter, sigxfsz] = GetParam();
    ScratchDir dir;
    // taken from the last argument to the first: small, middling, then several blocks
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    const std::vector<std::size_t> sizes = {120, 3 * KiB, 2 * kProgramBlock + 12345};
    std::vector<Subject> files;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string text = word_list_text(sizes[i], static_cast<unsigned>(10 + i));
        write_file(dir / names[i], text);
        files.push_back({dir / names[i], names[i], text, ""});
    }
    ProgramRun run;
    run.program = *converter.program;
    run.args = {"c.txt", "b.txt", "a.txt"};
    run.no_input = true;
    run.cwd = dir.path();
    ASSERT_EQ(run_program(run).exit_status, 0);
    for (Subject& file : files) {
        file.after = read_file(file.path);
        ASSERT_TRUE(file.after == converted(file.before, converter.direction)) << file.name;
    }
    restore(files);

    for (long long limit : sweep_limits(output_sizes(files))) {
        SCOPED_TRACE("write limit " + std::to_string(limit));
        ProgramRun limited = run;
        limited.file_size_limit = limit;
        limited.ignore_sigxfsz = sigxfsz == Sigxfsz::ignored;
        const ProgramResult result = run_measured(limited).result;
        const std::size_t failing = first_too_big(files, limit);
        expect_done_before(files, failing);
        std::string done;
        for (std::size_t i = 0; i < failing; ++i) {
            done += "Traitement de " + files[i].name + "...termine.\n";
        }
        if (failing == files.size()) {
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(result.out, done);
            EXPECT_EQ(list_dir(dir.path()), names);
        } else {
            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.exit_status, 1);
            const std::string& name = files[failing].name;
            EXPECT_EQ(result.out, done + "Traitement de " + name +
                                      "...Plus de place sur le disque, Fichier " + name +
                                      " laisse intact !\n");
            EXPECT_EQ(list_dir(dir.path()), names);
        }
        restore(files);
        if (HasFailure()) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ConverterWriteLimit,
                         ::testing::Combine(::testing::ValuesIn(kConverterNames),
                                            ::testing::Values(Sigxfsz::ignored,
                                                              Sigxfsz::by_default)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) == Sigxfsz::ignored
                                         ? "_SigxfszIgnored"
                                         : "_SigxfszDefault");
                         });

}  // namespace
}  // namespace voxa::testing
