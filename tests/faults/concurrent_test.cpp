// Two runs at once on the same files: each file must end up as one run's whole output, never
// lost, cut short or a mix of both.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "case_label.h"
#include "child_process.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

using testing::PrintTo;

struct Pair {
    const char* label;
    bool dictionary;  // a word list in VOXA, or files named to the converter
    const std::string* first;
    const std::string* second;
};

// The same files, laid out anew in any directory: for the converter texte0.txt, texte1.txt...
// named in that order, so that it takes the last first.
class Layout {
  public:
    Layout(bool dictionary, std::vector<std::string> contents)
        : dictionary_(dictionary), contents_(std::move(contents)) {}

    RunFiles lay_out(const std::string& root, const std::string& program) const {
        if (dictionary_) {
            return word_list_files(root, program, contents_);
        }
        std::vector<std::pair<std::string, std::string>> files;
        for (std::size_t i = contents_.size(); i-- > 0;) {
            files.emplace_back("texte" + std::to_string(i) + ".txt", contents_[i]);
        }
        RunFiles laid_out = text_files(root, files);
        laid_out.run.program = program;
        return laid_out;
    }

    // The contents in the order the runs take the files, as lay_out's paths and after() give them.
    std::vector<std::string> in_run_order() const {
        return dictionary_ ? contents_
                           : std::vector<std::string>(contents_.rbegin(), contents_.rend());
    }

    // What each file becomes after the given programs, run one after the other.
    std::vector<std::string> after(const std::vector<const std::string*>& programs) const {
        ScratchDir scratch;
        const RunFiles files = lay_out(scratch.path(), *programs.front());
        for (const std::string* program : programs) {
            ProgramRun run = files.run;
            run.program = *program;
            EXPECT_EQ(run_program(run).exit_status, 0);
        }
        std::vector<std::string> contents;
        for (const std::string& path : files.paths) {
            contents.push_back(read_file(path));
        }
        return contents;
    }

  private:
    bool dictionary_;
    std::vector<std::string> contents_;
};

class TwoRunsAtOnce : public ::testing::TestWithParam<Pair> {};

TEST_P(TwoRunsAtOnce, EachFileIsOneRunsWholeOutput) {
    const Pair& pair = GetParam();
    std::vector<std::string> contents;
    const std::size_t count = pair.dictionary ? 26 : 8;
    for (std::size_t i = 0; i < count; ++i) {
        contents.push_back(word_list_text(256 * kKiB, static_cast<unsigned>(i)));
    }
    const Layout layout(pair.dictionary, contents);
    const std::vector<std::string> laid_out = layout.in_run_order();
    // Whichever run reads a file first, the last rename wins: either run's output from the old
    // content, or one run's output from the other's.
    const std::vector<std::vector<std::string>> outcomes = {
        layout.after({pair.first}), layout.after({pair.second}),
        layout.after({pair.first, pair.second}), layout.after({pair.second, pair.first})};

    for (const auto& outcome : outcomes) {
        ASSERT_EQ(outcome.size(), contents.size());
    }
    ASSERT_NE(outcomes[0], laid_out) << "the first program changes nothing: a run proves nothing";

    ScratchDir scratch;
    const int rounds = kSanitized ? 3 : 8;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const RunFiles files = layout.lay_out(scratch.path(), *pair.first);
        ProgramRun second_run = files.run;
        second_run.program = *pair.second;
        ChildProgram first(files.run);
        ChildProgram second(second_run);
        const ProgramResult first_result = first.wait().result;
        const ProgramResult second_result = second.wait().result;
        // A run that finds a file replaced by the other since it read it stops there, saying so,
        // rather than throw the other's work away; one that meets the file while the other is
        // just putting it in place finds it in use, and says that.
        bool one_stopped = false;
        for (const ProgramResult* result : {&first_result, &second_result}) {
            if (result->exit_status == 0) {
                continue;
            }
            EXPECT_EQ(result->exit_status, 1);
            const std::string& said = pair.dictionary ? result->err : result->out;
            EXPECT_TRUE(said.find(" a change pendant le traitement, ") != std::string::npos ||
                        said.find(" (fichier utilise par un autre programme)") != std::string::npos)
                << said;
            one_stopped = true;
        }
        for (std::size_t i = 0; i < files.paths.size(); ++i) {
            const std::string content = read_file(files.paths[i]);
            bool whole = one_stopped && content == laid_out[i];
            for (const auto& outcome : outcomes) {
                whole = whole || content == outcome[i];
            }
            EXPECT_TRUE(whole) << files.paths[i] << " is no run's whole output";
        }
        EXPECT_EQ(temp_files(files.dir), std::vector<std::string>{});
        if (HasFailure()) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, TwoRunsAtOnce,
    ::testing::Values(Pair{"unremark_and_numstrip", true, &kUnremark, &kNumstrip},
                      Pair{"headmark_and_unremark", true, &kHeadmark, &kUnremark},
                      Pair{"numstrip_twice", true, &kNumstrip, &kNumstrip},
                      Pair{"dos2lat_and_lat2dos", false, &kDos2lat, &kLat2dos}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace voxa::testing
