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

#include "case_label.h"
#include "child_process.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

using testing::PrintTo;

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
    const long long fine_end = 8 * kKiB;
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

// The first file whose new content does not fit under the limit, or the number of files.
std::size_t first_too_big(const RunFiles& files, long long limit) {
    std::size_t i = 0;
    while (i < files.after.size() && static_cast<long long>(files.after[i].size()) <= limit) {
        ++i;
    }
    return i;
}

// The files' run with each file's writes limited to `limit` bytes.
ProgramResult run_limited(const RunFiles& files, long long limit, Sigxfsz sigxfsz) {
    ProgramRun run = files.run;
    run.file_size_limit = limit;
    run.ignore_sigxfsz = sigxfsz == Sigxfsz::ignored;
    return run_measured(run).result;
}

std::vector<std::size_t> output_sizes(const RunFiles& files) {
    std::vector<std::size_t> sizes;
    for (const std::string& content : files.after) {
        sizes.push_back(content.size());
    }
    return sizes;
}

// --- the dictionary tools ------------------------------------------------------------------

struct DictionaryTool {
    const char* label;
    const std::string* program;
    const char* progress_word;
    LineRule rule;
    bool framed;  // headmark puts its frame around the lines it keeps
};

const DictionaryTool kDictionaryTools[] = {
    {"unremark", &kUnremark, "Nettoie", LineRule::drop_comments_and_empty, false},
    {"numstrip", &kNumstrip, "Nettoie", LineRule::drop_digits_and_tabs, false},
    {"headmark", &kHeadmark, "Traite", LineRule::drop_comments_and_empty, true},
};

class DictionaryWriteLimit : public ::testing::TestWithParam<std::tuple<DictionaryTool, Sigxfsz>> {
};

TEST_P(DictionaryWriteLimit, EachLetterIsOldOrNewAndAFailureIsReported) {
    const auto& [tool, sigxfsz] = GetParam();
    ScratchDir scratch;
    // small, middling, and large enough to be written in several blocks
    RunFiles letters = word_list_files(scratch.path(), *tool.program,
                                       {word_list_text(120, 1), word_list_text(3 * kKiB, 2),
                                        word_list_text(2 * kProgramBlock + 12345, 3)});
    letters.record_after();
    ASSERT_FALSE(HasFatalFailure());
    for (std::size_t i = 0; i < letters.paths.size(); ++i) {
        const std::string& fresh = letters.after[i];
        const std::string lines = dictionary_output(letters.before[i], tool.rule);
        // the run without a limit is the measure of the others: it must be right
        if (tool.framed) {
            ASSERT_GT(fresh.size(), lines.size());
            ASSERT_NE(fresh.find(lines), std::string::npos) << letters.paths[i];
        } else {
            ASSERT_EQ(fresh, lines) << letters.paths[i];
        }
    }

    for (long long limit : sweep_limits(output_sizes(letters))) {
        SCOPED_TRACE("write limit " + std::to_string(limit));
        const ProgramResult result = run_limited(letters, limit, sigxfsz);
        const std::size_t failing = first_too_big(letters, limit);
        letters.expect_done_before(failing);
        if (failing == letters.paths.size()) {
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_TRUE(result.out.ends_with("Hop, j'ai fini.\n"));
            EXPECT_EQ(temp_files(letters.dir), std::vector<std::string>{});
        } else {
            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.err, "Plus de place sur le disque pour fichier " +
                                      letters.paths[failing] + ", il reste intact !\n");
            const char letter = static_cast<char>('a' + failing);
            EXPECT_TRUE(result.out.ends_with(std::string(tool.progress_word) + " la lettre " +
                                             letter + "...\n"))
                << result.out;
            EXPECT_EQ(temp_files(letters.dir), std::vector<std::string>{});
        }
        letters.restore();
        if (HasFailure()) {
            break;  // the first limit that fails tells the story
        }
    }
}

// The tool's label and what SIGXFSZ does, for both suites.
const auto limit_case_name = [](const auto& info) {
    return std::string(std::get<0>(info.param).label) +
           (std::get<1>(info.param) == Sigxfsz::ignored ? "_SigxfszIgnored" : "_SigxfszDefault");
};

INSTANTIATE_TEST_SUITE_P(Tools, DictionaryWriteLimit,
                         ::testing::Combine(::testing::ValuesIn(kDictionaryTools),
                                            ::testing::Values(Sigxfsz::ignored,
                                                              Sigxfsz::by_default)),
                         limit_case_name);

// --- the converter ---------------------------------------------------------------------------

struct ConverterName {
    const char* label;
    const std::string* program;
    Direction direction;
};

const ConverterName kConverterNames[] = {{"dos2lat", &kDos2lat, Direction::dos2lat},
                                         {"lat2dos", &kLat2dos, Direction::lat2dos}};

class ConverterWriteLimit : public ::testing::TestWithParam<std::tuple<ConverterName, Sigxfsz>> {};

TEST_P(ConverterWriteLimit, EachFileIsOldOrNewAndAFailureIsReported) {
    const auto& [converter, sigxfsz] = GetParam();
    ScratchDir dir;
    // taken from the last argument to the first: small, middling, then several blocks
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    const std::vector<std::size_t> sizes = {120, 3 * kKiB, 2 * kProgramBlock + 12345};
    std::vector<std::pair<std::string, std::string>> texts;
    for (std::size_t i = 0; i < names.size(); ++i) {
        texts.emplace_back(names[i], text_to_convert(converter.direction, sizes[i],
                                                     static_cast<unsigned>(10 + i)));
    }
    RunFiles files = text_files(dir.path(), texts);
    files.run.program = *converter.program;
    files.record_after();
    ASSERT_FALSE(HasFatalFailure());
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(files.after[i] == converted(files.before[i], converter.direction)) << names[i];
    }

    for (long long limit : sweep_limits(output_sizes(files))) {
        SCOPED_TRACE("write limit " + std::to_string(limit));
        const ProgramResult result = run_limited(files, limit, sigxfsz);
        const std::size_t failing = first_too_big(files, limit);
        files.expect_done_before(failing);
        std::string done;
        for (std::size_t i = 0; i < failing; ++i) {
            done += "Traitement de " + names[i] + "...termine.\n";
        }
        if (failing == names.size()) {
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(result.out, done);
            EXPECT_EQ(list_dir(dir.path()), names);
        } else {
            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.exit_status, 1);
            const std::string& name = names[failing];
            EXPECT_EQ(result.out, done + "Traitement de " + name +
                                      "...Plus de place sur le disque, Fichier " + name +
                                      " laisse intact !\n");
            EXPECT_EQ(list_dir(dir.path()), names);
        }
        files.restore();
        if (HasFailure()) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ConverterWriteLimit,
                         ::testing::Combine(::testing::ValuesIn(kConverterNames),
                                            ::testing::Values(Sigxfsz::ignored,
                                                              Sigxfsz::by_default)),
                         limit_case_name);

}  // namespace
}  // namespace voxa::testing
