/*
 * Checks LineReader against fixed expectations and against split_lines_reference, which must cut
 * the same bytes into the same lines. Most tests go through read_all, which feeds the data from
 * memory with a chosen read size and collects the lines, so a line end falling across two reads
 * must not change the result. Fixed cases state the rules, then long lines, long runs of carriage
 * returns and random text put them under strain. The last test covers a source that fails partway.
 */
#include "line_reader.h"

#include <gtest/gtest.h>

#include "failing_source.h"
#include "line_reference.h"
#include "memory_io.h"

#include <random>
#include <string>
#include <vector>

namespace voxa {
namespace {

std::vector<std::string> read_all(std::string_view data, std::size_t chunk,
                                  std::size_t block = STREAM_BUFFER_SIZE) {
    MemorySource source(data, chunk);
    LineReader reader(block);
    reader.reset(source);
    std::vector<std::string> lines;
    std::string_view line;
    while (reader.next(line)) {
        // Copies the view into a string of its own, so the list does not depend on what the reader
        // does with its buffer at the next call.
        lines.emplace_back(line);
    }
    // next() returns false at the end of the data and on a read error alike; only failed() tells
    // them apart.
    EXPECT_FALSE(reader.failed());
    return lines;
}

using Lines = std::vector<std::string>;

struct SplitCase {
    const char* name;
    std::string input;
    Lines lines;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class LineSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitting, ReaderAndReferenceAgreeWithTheRulesWhateverTheReadSizes) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(split_lines_reference(c.input), c.lines);
    // A chunk of 1 puts every CR and the LF after it in separate reads; 1 << 20 exceeds each input
    // here.
    for (std::size_t chunk : {1, 2, 3, 7, 4096, 1 << 20}) {
        EXPECT_EQ(read_all(c.input, chunk), c.lines) << "chunk " << chunk;
    }
}

// A CR run counts as one end only if an LF follows: "a\r\r\r\nb\n" gives a and b, but "a\r\rb"
// gives a, an empty line and b. The literal "a\x1a" "b\n" is in two pieces because \x1ab would be
// read as a single hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitting,
    ::testing::Values(SplitCase{"empty", "", {}}, SplitCase{"lf", "mot\nmot2\n", {"mot", "mot2"}},
                      SplitCase{"no_final_line_end", "mot\nmot2", {"mot", "mot2"}},
                      SplitCase{"crlf", "mot\r\nmot2\r\n", {"mot", "mot2"}},
                      SplitCase{"cr_run_before_lf_is_one_end", "a\r\r\r\nb\n", {"a", "b"}},
                      SplitCase{"lone_cr_ends_a_line", "a\rb\rc", {"a", "b", "c"}},
                      SplitCase{"two_lone_crs_make_an_empty_line", "a\r\rb", {"a", "", "b"}},
                      SplitCase{"cr_at_the_very_end", "a\r", {"a"}},
                      SplitCase{"empty_lines_kept", "\n\r\n\n", {"", "", ""}},
                      SplitCase{"lf_cr_is_two_ends", "a\n\rb", {"a", "", "b"}},
                      SplitCase{"final_ctrl_z_is_end_of_file", "a\r\n\x1a", {"a"}},
                      SplitCase{"final_ctrl_z_after_unended_line", "a\x1a", {"a"}},
                      SplitCase{"ctrl_z_alone", "\x1a", {}},
                      SplitCase{"only_the_last_ctrl_z_goes", "a\x1a\x1a", {"a\x1a"}},
                      SplitCase{"inner_ctrl_z_is_data",
                                "a\x1a"
                                "b\n",
                                {"a\x1a"
                                 "b"}},
                      SplitCase{"nul_and_high_bytes_are_data",
                                std::string("a\0b\x82\xff\n", 6),
                                {std::string("a\0b\x82\xff", 5)}},
                      SplitCase{"cr_then_ctrl_z_at_end", "a\r\x1a", {"a"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineReader, HandsOutLinesLongerThanItsBufferWhole) {
    std::string longest(100000, 'x');
    std::string data = "court\n" + longest + "\r\n#" + longest + "\rfin";
    Lines expected = {"court", longest, "#" + longest, "fin"};
    EXPECT_EQ(read_all(data, 1 << 20), expected);
    EXPECT_EQ(read_all(data, 777), expected);
}

TEST(LineReader, ManyLoneCarriageReturnsInARow) {
    // No LF ends this run, so each of the 50000 CRs closes an empty line, though the run spans
    // many reads of 1000.
    std::string data(50000, '\r');
    data += "x";
    Lines expected(50000, "");
    expected.push_back("x");
    EXPECT_EQ(read_all(data, 1000), expected);
}

TEST(LineReader, AgreesWithTheReferenceOnRandomText) {
    // The fixed seed repeats the same texts on each run, so a reported round can be reproduced.
    std::mt19937 random(20261222);
    const char alphabet[] = {'a', '\r', '\n', '\x1a', '\0', '#', '\xe9'};
    for (int round = 0; round < 500; ++round) {
        std::string data(random() % 300, ' ');
        for (char& c : data) {
            c = alphabet[random() % sizeof alphabet];
        }
        // The 1 + keeps the read size in 1 to 40, never zero.
        std::size_t chunk = 1 + random() % 40;
        ASSERT_EQ(read_all(data, chunk), split_lines_reference(data)) << "round " << round;
    }
}

TEST(LineReader, ReportsAReadError) {
    FailingSource source;
    LineReader reader;
    reader.reset(source);
    std::string_view line;
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, "mot");
    EXPECT_FALSE(reader.next(line));
    EXPECT_TRUE(reader.failed());
}

}  // namespace
}  // namespace voxa
