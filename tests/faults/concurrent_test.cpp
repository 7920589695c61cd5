// Two runs at once on the same files: each file must end up as one run's whole output, never
// lost, cut short or a mix of both.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

struct Pair {
    const char* label;
    bool dictionary;  // a word list in VOXA, or files named to the converter
    const std::string* first;
    const std::string* second;
};

void PrintTo(const Pair& pair, std::ostream* os) {
    *os << pair.label;
}

// The same files, laid out anew in any directory.
class Layout {
  public:
    Layout(bool dictionary, std::vector<std::string> contents)
        : dictionary_(dictionary), contents_(std::move(contents)) {}

    std::vector<std::string> lay_out(const std::string& root) const {
        std::vector<std::string> paths;
        if (dictionary_) {
            WordList words(root + "/lexique");
            for (char letter = 'a'; letter <= 'z'; ++letter) {
                words.write(letter, contents_[letter - 'a']);
                paths.push_back(words.path(letter));
            }
        } else {
            for (std::size_t i = 0; i < contents_.size(); ++i) {
                paths.push_back(root + "/texte" + std::to_string(i) + ".txt");
                write_file(paths.back(), contents_[i]);
            }
        }
        return paths;
    }

    ProgramRun run(const std::string& root, const std::string& program) const {
        if (dictionary_) {
            return dictionary_run(program, root + "/lexique");
        }
        ProgramRun run;
        run.program = program;
        run.no_input = true;
        run.cwd = root;
        for (std::size_t i = 0; i < contents_.size(); ++i) {
            run.args.push_back("texte" + std::to_string(i) + ".txt");
        }
        return run;
    }

    std::string dir(const std::string& root) const {
        return dictionary_ ? root + "/lexique" : root;
    }

    // What each file becomes after the given programs, run one after the other.
    std::vector<std::string> after(const std::vector<const std::string*>& programs) const {
        ScratchDir scratch;
        const std::vector<std::string> paths = lay_out(scratch.path());
        for (const std::string* program : programs) {
            EXPECT_EQ(run_program(run(scratch.path(), *program)).exit_status, 0);
        }
        std::vector<std::string> contents;
        for (const std::string& path : paths) {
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
        contents.push_back(word_list_text(256 * KiB, static_cast<unsigned>(i)));
    }
    const Layout layout(pair.dictionary, contents);
    // Whichever run reads a file first, the last rename wins: either run's output from the old
    // content, or one run's output from the other's.
    const std::vector<std::vector<std::string>> outcomes = {
        layout.after({pair.first}), layout.after({pair.second}),
        layout.after({pair.first, pair.second}), layout.after({pair.second, pair.first})};

    for (const auto& outcome : outcomes) {
        ASSERT_EQ(outcome.size(), contents.size());
    }
    ASSERT_NE(outcomes[0], contents) << "the first program changes nothing: a run proves nothing";

    ScratchDir scratch;
    const int rounds = kSanitized ? 3 : 8;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<std::string> paths = layout.lay_out(scratch.path());
        ChildProgram first(layout.run(scratch.path(), *pair.first));
        ChildProgram second(layout.run(scratch.path(), *pair.second));
        const ProgramResult first_result = first.wait().result;
        const ProgramResult second_result = second.wait().result;
        // A run that finds a file replaced by the other since it read it stops there, saying so,
        // rather than throw the other's work away.
        bool one_stopped = false;
        for (const ProgramResult* result : {&first_result, &second_result}) {
            if (result->exit_status == 0) {
                continue;
            }
            EXPECT_EQ(result->exit_status, 1);
            const std::string& said = pair.dictionary ? result->err : result->out;
            EXPECT_NE(said.find(" a change pendant le traitement, "), std::string::npos) << said;
            one_stopped = true;
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const std::string content = read_file(paths[i]);
            bool whole = one_stopped && content == contents[i];
            for (const auto& outcome : outcomes) {
                whole = whole || content == outcome[i];
            }
            EXPECT_TRUE(whole) << paths[i] << " is no run's whole output";
        }
        EXPECT_EQ(temp_files(layout.dir(scratch.path())), std::vector<std::string>{});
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
