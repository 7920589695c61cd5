// Large and odd input: a gibibyte through the converter and a dictionary tool in bounded memory,
// lines of a hundred mebibytes, every byte value, line ends at the programs' block edges and
// files without a final line end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "case_label.h"
#include "child_process.h"
#include "fault_support.h"
#include "line_reference.h"

namespace voxa::testing {
namespace {

using testing::PrintTo;

// Content too large to hold in memory, as pieces each repeated a number of times. The test
// keeps its own memory small: the programs' peak is measured from a fork of it.
using Pieces = std::vector<std::pair<std::string, std::size_t>>;

void write_pieces(const std::string& path, const Pieces& pieces) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    std::string block;
    auto flush = [&] {
        ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        block.clear();
    };
    for (const auto& [text, times] : pieces) {
        for (std::size_t i = 0; i < times; ++i) {
            block += text;
            if (block.size() >= kMiB) {
                flush();
            }
        }
    }
    flush();
    close(fd);
}

// Reads the file in step with the pieces; true when it holds exactly them.
bool holds_pieces(const std::string& path, const Pieces& pieces) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string expected, got;
    bool same = true;
    auto compare = [&] {
        got.resize(expected.size());
        std::size_t have = 0;
        while (have < got.size()) {
            const ssize_t n = read(fd, got.data() + have, got.size() - have);
            if (n <= 0) {
                break;
            }
            have += static_cast<std::size_t>(n);
        }
        same = same && have == expected.size() && got == expected;
        expected.clear();
    };
    for (const auto& [text, times] : pieces) {
        for (std::size_t i = 0; i < times && same; ++i) {
            expected += text;
            if (expected.size() >= kMiB) {
                compare();
            }
        }
    }
    compare();
    char extra;
    same = same && read(fd, &extra, 1) == 0;
    close(fd);
    return same;
}

void expect_bounded_memory(const FinishedRun& run, std::size_t limit) {
    if (kSanitized) {
        return;  // the sanitizers' shadow memory is no measure of the program's own
    }
    EXPECT_LT(static_cast<std::size_t>(run.peak_rss_kib) * kKiB, limit)
        << "peak resident memory " << run.peak_rss_kib << " KiB";
}

// --- a gibibyte ----------------------------------------------------------------------------

const std::size_t kHuge = kSanitized ? 64 * kMiB : kGiB;
// Whatever the file's size: the programs work a few blocks at a time.
const std::size_t kSmallMemory = 48 * kMiB;

TEST(LargeInput, AGibibyteThroughTheConverterInBoundedMemory) {
    ScratchDir dir;
    const std::string path = dir / "gros.txt";
    // Mostly a hole, read as NUL bytes, which only a forced run converts; islands of every byte
    // value with line feeds, one across a block edge and one at the very end.
    std::string island;
    for (int i = 0; i < 64 * 256; ++i) {
        island += static_cast<char>((i * 7) % 256);
        if (i % 61 == 0) {
            island += '\n';
        }
    }
    // ISO 8859-1 words, whose letters outweigh those that read as code page 437 ones: lat2dos
    // does not take the file for its own output
    for (int i = 0; i < 600; ++i) {
        island += "\xe9t\xe9 \xe0 ";
    }
    const std::vector<std::size_t> offsets = {0, kProgramBlock - 1000, kHuge / 2 + 7,
                                              kHuge - island.size()};
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kHuge)), 0);
        for (std::size_t offset : offsets) {
            ASSERT_EQ(pwrite(fd, island.data(), island.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(island.size()));
        }
        close(fd);
    }
    auto original = [&](std::size_t from, std::size_t size) {
        std::string chunk(size, '\0');
        for (std::size_t offset : offsets) {
            const std::size_t lo = std::max(from, offset);
            const std::size_t hi = std::min(from + size, offset + island.size());
            for (std::size_t at = lo; at < hi; ++at) {
                chunk[at - from] = island[at - offset];
            }
        }
        return chunk;
    };

    ProgramRun run;
    run.program = kLat2dos;
    run.args = {"-f", "gros.txt"};  // its NUL bytes are no text: forced
    run.no_input = true;
    run.cwd = dir.path();
    const FinishedRun finished = run_measured(run);
    EXPECT_EQ(finished.result.exit_status, 0);
    EXPECT_EQ(finished.result.out, "Traitement de gros.txt...termine.\n");
    expect_bounded_memory(finished, kSmallMemory);

    // The kernels are proven byte by byte elsewhere; here the plain rule says what the whole must
    // be.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string got;
    std::string before;  // the byte before the chunk: a CR there gives its LF none
    off_t at = 0;
    bool same = true;
    for (std::size_t from = 0; from < kHuge && same; from += kMiB) {
        const std::string in = original(from, std::min(kMiB, kHuge - from));
        const std::string expected = converted(before + in, Direction::lat2dos)
                                         .substr(converted(before, Direction::lat2dos).size());
        got.resize(expected.size());
        same = pread(fd, got.data(), got.size(), at) == static_cast<ssize_t>(got.size()) &&
               got == expected;
        at += static_cast<off_t>(got.size());
        before = in.substr(in.size() - 1);
    }
    EXPECT_TRUE(same) << "the converted file differs before byte " << at;
    EXPECT_EQ(lseek(fd, 0, SEEK_END), at);
    close(fd);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"gros.txt"});
}

TEST(LargeInput, AGibibyteThroughADictionaryToolInBoundedMemory) {
    ScratchDir scratch;
    WordList words(scratch / "lexique");
    // a unit of lines whose size shares nothing with the block size, so lines straddle every
    // block edge at another place; the file ends without a line end
    const std::string unit = word_list_text(4000, 77);
    const Pieces input = {{unit, kHuge / unit.size()}, {"fin", 1}};
    const Pieces output = {
        {dictionary_output(unit, LineRule::drop_comments_and_empty), kHuge / unit.size()},
        {"fin\n", 1}};
    write_pieces(words.path('g'), input);
    const FinishedRun finished = run_measured(dictionary_run(kUnremark, words.dir()));
    EXPECT_EQ(finished.result.exit_status, 0) << finished.result.err;
    expect_bounded_memory(finished, kSmallMemory);
    EXPECT_TRUE(holds_pieces(words.path('g'), output)) << "g.dic is not what it should be";
    EXPECT_EQ(temp_files(words.dir()), std::vector<std::string>{});
}

// --- lines of a hundred mebibytes ------------------------------------------------------------

const std::size_t kLongLine = kSanitized ? 16 * kMiB : 100 * kMiB;

struct LongLineCase {
    const char* label;
    const std::string* program;
    Pieces input;
    Pieces output;
};

class LongLine : public ::testing::TestWithParam<LongLineCase> {};

// A line is kept or dropped whole, and nothing of it is mistaken for a line of its own.
TEST_P(LongLine, IsKeptOrDroppedWhole) {
    const LongLineCase& c = GetParam();
    ScratchDir scratch;
    WordList words(scratch / "lexique");
    write_pieces(words.path('m'), c.input);
    const FinishedRun finished = run_measured(dictionary_run(*c.program, words.dir()));
    EXPECT_EQ(finished.result.exit_status, 0) << finished.result.err;
    EXPECT_TRUE(holds_pieces(words.path('m'), c.output)) << "m.dic is not what it should be";
    // a line is never held whole: it streams through in the memory of any other
    expect_bounded_memory(finished, kSmallMemory);
    EXPECT_EQ(temp_files(words.dir()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongLine,
    ::testing::Values(LongLineCase{"CommentDroppedWhole",
                                   &kUnremark,
                                   {{"# ", 1}, {"c", kLongLine}, {"\r\n", 1}, {"mot\r\n", 1}},
                                   {{"mot\n", 1}}},
                      LongLineCase{"EntryWithoutFinalLineEnd",
                                   &kUnremark,
                                   {{"mot\r\n", 1}, {"e", kLongLine}},
                                   {{"mot\n", 1}, {"e", kLongLine}, {"\n", 1}}},
                      LongLineCase{"EntryWithADigitAtItsEndDroppedWhole",
                                   &kNumstrip,
                                   {{"x", kLongLine}, {"7\r\n", 1}, {"mot\r\n", 1}},
                                   {{"mot\n", 1}}},
                      LongLineCase{"EntryWithATabAtItsEndDroppedWhole",
                                   &kNumstrip,
                                   {{"mot\n", 1}, {"x", kLongLine}, {"\t", 1}},
                                   {{"mot\n", 1}}},
                      LongLineCase{"EntryWithoutDigitsKeptWhole",
                                   &kNumstrip,
                                   {{"# ", 1}, {"x", kLongLine}, {"\r\n", 1}, {"mot\r\n", 1}},
                                   {{"# ", 1}, {"x", kLongLine}, {"\n", 1}, {"mot\n", 1}}},
                      LongLineCase{
                          "CarriageReturnsInsideKeptAsLineEnds",
                          &kNumstrip,
                          {{"a", kLongLine / 2}, {"\r", 1}, {"b", kLongLine / 2}, {"\r\r\n", 1}},
                          {{"a", kLongLine / 2}, {"\n", 1}, {"b", kLongLine / 2}, {"\n", 1}}}),
    [](const auto& info) { return std::string(info.param.label); });

// --- every byte value, and line ends at the block edges --------------------------------------

struct ToolRule {
    const char* label;
    const std::string* program;
    LineRule rule;
};

class OddBytes : public ::testing::TestWithParam<ToolRule> {};

// Every byte value in every place of a line, and megabytes of random bytes: the tool's output
// is what the plain statement of the line rules, its own among them, gives.
TEST_P(OddBytes, EveryByteValueComesOutAsTheRulesSay) {
    const ToolRule& tool = GetParam();
    ScratchDir scratch;
    WordList words(scratch / "lexique");
    std::string every;
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        every += std::string(1, c) + "debut\n" + "mi" + c + "lieu\r\n" + "fin" + c + "\n";
    }
    std::mt19937 random(256);
    std::string noise(3 * kMiB + 17, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    // only the very last Ctrl-Z is the end-of-file mark
    const std::string with_final_ctrl_z = "# note\r\nmot\r\nmot2 \x1a\x1a";
    words.write('e', every);
    words.write('r', noise);
    words.write('z', with_final_ctrl_z);
    ASSERT_EQ(run_measured(dictionary_run(*tool.program, words.dir())).result.exit_status, 0);
    EXPECT_EQ(words.read('e'), dictionary_output(every, tool.rule));
    EXPECT_TRUE(words.read('r') == dictionary_output(noise, tool.rule))
        << "the random bytes differ";
    EXPECT_EQ(words.read('z'), dictionary_output(with_final_ctrl_z, tool.rule));
}

// Each case puts its bytes right at the end of the programs' first block, where one read ends
// and the next begins.
struct EdgeCase {
    const char* label;
    std::string at_edge;  // the block's last bytes run up to the end of this
    std::string tail;     // the next block's first bytes, the end of the file
};

const EdgeCase kEdges[] = {
    {"CrLfSplit", "mot\r", "\nsuite\n"},
    {"CrRunSplitBeforeLf", "mot\r\r", "\r\r\nsuite\n"},
    {"LoneCrAtTheEdge", "mot\r", "suite"},
    {"LineEndsExactlyAtTheEdge", "mot\n", "suite"},
    {"NoFinalLineEndAtTheEdge", "mot", ""},
    {"FinalCrAtTheEdge", "mot\r", ""},
    {"FinalCtrlZAtTheEdge", "mot\r\n\x1a", ""},
    {"CtrlZAtTheEdgeThenMore", "mot\x1a", "\x1a"},
    {"CommentAcrossTheEdge", "mot\n# comm", "entaire\nsuite\n"},
};

class BlockEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(BlockEdge, LineEndsAreFoundAcrossReads) {
    const EdgeCase& c = GetParam();
    ScratchDir scratch;
    WordList words(scratch / "lexique");
    std::string text;
    while (text.size() + 40 < kProgramBlock - c.at_edge.size()) {
        text += "ligne de remplissage\r\n";
    }
    text += std::string(kProgramBlock - c.at_edge.size() - text.size() - 2, 'r') + "\r\n";
    text += c.at_edge;
    ASSERT_EQ(text.size(), kProgramBlock);
    text += c.tail;
    words.write('b', text);
    ASSERT_EQ(run_measured(dictionary_run(kUnremark, words.dir())).result.exit_status, 0);
    EXPECT_TRUE(words.read('b') == dictionary_output(text, LineRule::drop_comments_and_empty))
        << "the end of b.dic: " << words.read('b').substr(words.read('b').size() - 20);
}

INSTANTIATE_TEST_SUITE_P(Edges, BlockEdge, ::testing::ValuesIn(kEdges),
                         [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    Tools, OddBytes,
    ::testing::Values(ToolRule{"unremark", &kUnremark, LineRule::drop_comments_and_empty},
                      ToolRule{"numstrip", &kNumstrip, LineRule::drop_digits_and_tabs}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace voxa::testing
