// The bulk line copier against the plain statement of the line rules.
#include "dictool/line_copier.h"

#include <gtest/gtest.h>

#include "failing_source.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dictool/dictool.h"
#include "line_reference.h"
#include "memory_io.h"

namespace voxa {
namespace {

struct NamedRule {
    const char* name;
    LineRule rule;
};

const NamedRule kRules[] = {
    {"comment_or_empty", LineRule::drop_comments_and_empty},
    {"digit_or_tab", LineRule::drop_digits_and_tabs},
};

std::string expected_output(std::string_view data, LineRule rule) {
    std::string out;
    for (const std::string& line : split_lines_reference(data)) {
        if (!line_is_dropped(rule, line)) {
            out += line;
            out += '\n';
        }
    }
    return out;
}

// One copier per implementation, used over and over as the tools use theirs.
LineCopier& copier_for(const Implementation<CopierLoops>& kernels) {
    static std::vector<LineCopier> copiers = [] {
        std::vector<LineCopier> all;
        for (const Implementation<CopierLoops>& available : copier_kernels().available()) {
            all.emplace_back(STREAM_BUFFER_SIZE, available);
        }
        return all;
    }();
    return copiers[static_cast<std::size_t>(&kernels - copier_kernels().available().data())];
}

std::string copied(std::string_view data, LineRule rule, std::size_t chunk,
                   const Implementation<CopierLoops>& kernels) {
    MemorySource source(data, chunk);
    StringSink sink;
    EXPECT_TRUE(copier_for(kernels).copy(source, rule, sink));
    return sink.text;
}

// Every implementation of the copier this CPU runs, each rule, each size of read.
void expect_same_as_reference(std::string_view data, const std::string& context,
                              std::initializer_list<std::size_t> chunks = {1, 7, 64, 1 << 20}) {
    for (const NamedRule& rule : kRules) {
        const std::string expected = expected_output(data, rule.rule);
        for (const Implementation<CopierLoops>& kernels : copier_kernels().available()) {
            for (std::size_t chunk : chunks) {
                ASSERT_EQ(copied(data, rule.rule, chunk, kernels), expected)
                    << context << ", rule " << rule.name << ", " << kernels.name << ", chunk "
                    << chunk;
            }
        }
    }
}

struct CopyCase {
    const char* name;
    std::string input;
};

void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class LineCopying : public ::testing::TestWithParam<CopyCase> {};

TEST_P(LineCopying, GivesWhatTheLinesAndTheFilterGive) {
    expect_same_as_reference(GetParam().input, GetParam().name);
}

// `before` filler bytes, then the tail: puts line ends and digits on the edges of the 64-byte
// chunks the copier scans.
std::string padded(std::size_t before, std::string_view tail) {
    return std::string(before, 'm') + std::string(tail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineCopying,
    ::testing::Values(
        CopyCase{"empty", ""}, CopyCase{"lf", "mot\nmot2\n"}, CopyCase{"crlf", "mot\r\nmot2\r\n"},
        CopyCase{"no_final_line_end", "mot\n#c\nfin"}, CopyCase{"cr_run_before_lf", "a\r\r\r\nb\n"},
        CopyCase{"lone_crs", "a\rb\r\rc\r"}, CopyCase{"lf_cr", "a\n\rb"},
        CopyCase{"empty_lines", "\n\r\n\n\r\r"}, CopyCase{"final_ctrl_z", "a\r\n\x1a"},
        CopyCase{"ctrl_z_after_unended_line", "a\x1a"}, CopyCase{"ctrl_z_alone", "\x1a"},
        CopyCase{"two_ctrl_z", "a\x1a\x1a"}, CopyCase{"cr_then_ctrl_z", "a\r\x1a"},
        CopyCase{"nul_and_high_bytes", std::string("a\0b\x82\xff\n#\0\n", 9)},
        CopyCase{"postal_codes", "Paris\t75000\r\nLyon 69000\nNice\nA\t\n#9\n"},
        CopyCase{"comment_after_mixed_ends", "a\r\n#x\rb\n\r\n#\n\nc"},
        CopyCase{"line_end_on_chunk_edge", padded(63, "\nsuite\n")},
        CopyCase{"crlf_across_chunk_edge", padded(63, "\r\nsuite\r\n")},
        CopyCase{"cr_run_across_chunk_edge", padded(62, "\r\r\r\r\nsuite\n")},
        CopyCase{"digit_on_chunk_edge", padded(63, "7\nmot\n")},
        CopyCase{"digit_after_chunk_edge", padded(64, "7\nmot\n")},
        CopyCase{"digit_two_chunks_before_end", padded(10, "5") + padded(130, "\nmot\n")},
        CopyCase{"comment_mark_on_chunk_edge", padded(62, "\n#") + padded(70, "\nmot\n")},
        CopyCase{"lines_of_64", std::string(64, 'a') + "\n" + std::string(64, 'b') + "\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Short texts from bytes that matter to the rules and the filters, at every length and at every
// place against the 64-byte chunks.
TEST(LineCopier, AgreesWithTheReferenceAtEveryLengthAndOffset) {
    const char alphabet[] = {'a', '\r', '\n', '#', '5', '\t', '\x1a', '\0', '\xe9', '/', ':'};
    std::mt19937 random(7);
    for (std::size_t length = 0; length <= 200; ++length) {
        for (std::size_t offset : {0, 1, 2, 31, 32, 33, 61, 62, 63}) {
            std::string data(offset, 'w');
            data += '\n';
            for (std::size_t i = 0; i < length; ++i) {
                data += alphabet[random() % sizeof alphabet];
            }
            expect_same_as_reference(data, "length " + std::to_string(length), {3, 1 << 20});
            ASSERT_FALSE(HasFatalFailure());
        }
    }
}

void expect_each_byte_at_each_place(const std::string& background,
                                    std::initializer_list<std::size_t> chunks) {
    for (std::size_t place = 0; place < background.size(); ++place) {
        for (int value = 0; value < 256; ++value) {
            std::string data = background;
            data[place] = static_cast<char>(value);
            expect_same_as_reference(
                data, "byte " + std::to_string(value) + " at " + std::to_string(place), chunks);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
}

// Each byte value at each place of a word list that spans a few chunks, with only LF and CR LF
// line ends as most are, and of a short one with the other line ends.
TEST(LineCopier, AgreesWithTheReferenceForEachByteValueAtEachPlace) {
    const std::string plain =
        "mot\r\n#note\r\n\r\nParis\t75000\r\nfin\nautre mot\n#x\n\nabricot\r\n"
        "une ligne bien plus longue que les autres, qui passe le bord d'un bloc\r\n"
        "m\nmo\nmot\n\n\r\n7\r\n#\r\ndernier";
    expect_each_byte_at_each_place(plain, {1 << 20});
    expect_each_byte_at_each_place("mot\r\n#note\n\nParis\t75000\r\r\nfin\rdernier\n\r",
                                   {5, 1 << 20});
}

// Word lists larger than the buffer, read in pieces of any size, lines of any length.
TEST(LineCopier, AgreesWithTheReferenceOnRandomWordLists) {
    std::mt19937 random(11);
    const char* const ends[] = {"\n", "\r\n", "\r", "\r\r\n", "\n\r"};
    for (int round = 0; round < 40; ++round) {
        std::string data;
        const std::size_t target = random() % 60000;
        while (data.size() < target) {
            const unsigned kind = random() % 20;
            const std::size_t length = kind == 0 ? random() % 30000 : random() % 20;
            std::string line(length, 'e');
            for (char& c : line) {
                c = static_cast<char>('a' + random() % 26);
            }
            if (kind == 1 && !line.empty()) {
                line[0] = '#';
            } else if (kind == 2) {
                line += "\t75000";
            } else if (kind == 3 && !line.empty()) {
                line[random() % line.size()] = '4';
            }
            data += line;
            // mostly one kind of line end, as in real lists; now and then any
            data += ends[round % 4 == 3 ? random() % 5 : round % 2];
        }
        if (round % 3 == 0) {
            data += '\x1a';
        }
        expect_same_as_reference(data, "round " + std::to_string(round), {1 + random() % 20000});
        ASSERT_FALSE(HasFatalFailure());
    }
}

TEST(LineCopier, CopiesLinesLongerThanItsBufferWhole) {
    const std::string longest(100000, 'x');
    const std::string data = "court\n" + longest + "\r\n#" + longest + "\r" + longest + "7\nfin";
    expect_same_as_reference(data, "long lines", {777, 1 << 20});
}

// Lines and runs of CRs longer than the copier's buffer, which it does not hold but streams:
// decided by their first byte, or written and taken back at a digit or a tab, wherever it is.
TEST(LineCopier, StreamsWhatItCannotHoldWithTheSameOutput) {
    const std::string big(30000, 'x');
    const CopyCase cases[] = {
        {"comment", "#" + big + "\r\nmot\n"},
        {"word_then_digit_at_its_end", "mot\n" + big + "7\r\nfin"},
        {"word_then_tab_at_its_end", big + "\t"},
        {"digit_first", "5" + big + "\nfin\n"},
        {"digit_in_the_middle", big + "3" + big + "\r\n"},
        {"hash_inside_a_word", "a" + std::string(20000, '#') + "\n#\n"},
        {"without_a_line_end", "mot\r\n" + big},
        {"cr_ended", big + "\rmot\r"},
        {"crs_then_lf", big + std::string(30000, '\r') + "\nsuite\n"},
        {"crs_then_a_word", big + std::string(30000, '\r') + "suite"},
        {"crs_at_the_end", big + std::string(30000, '\r')},
        {"crs_after_an_empty_line", "a\n" + std::string(30000, '\r') + "\nb\n"},
        {"ctrl_z_last", big + "\x1a"},
        {"ctrl_z_inside", big + "\x1a" + big + "\x1a\n"},
        {"crs_then_ctrl_z_last", big + "\r\r\x1a"},
        {"lines_after", big + "\r\n" + std::string(5000, 'y') + "\n#\n\r\n" + big + "1\n"},
    };
    for (const CopyCase& c : cases) {
        expect_same_as_reference(c.input, c.name, {1, 777, 4096, 1 << 20});
        ASSERT_FALSE(HasFatalFailure());
    }
}

// Records the largest room asked for: a sink that is a file buffer must not grow with a line.
class RoomSink final : public LineSink {
  public:
    char* reserve(std::size_t size) override {
        largest = std::max(largest, size);
        return inner.reserve(size);
    }
    void advance(std::size_t size) override { inner.advance(size); }
    std::uint64_t mark() const override { return inner.mark(); }
    void rewind_to(std::uint64_t mark) override { inner.rewind_to(mark); }

    StringSink inner;
    std::size_t largest = 0;
};

TEST(LineCopier, AsksForNoMoreRoomThanABlockWhateverTheLine) {
    const std::string line(4 * kIoBlockSize, 'x');
    const std::string data = "#" + line + "\n" + line + "\r\n" + line + "9\n";
    for (const NamedRule& rule : kRules) {
        LineCopier copier;
        MemorySource source(data);
        RoomSink sink;
        ASSERT_TRUE(copier.copy(source, rule.rule, sink));
        EXPECT_EQ(sink.inner.text, expected_output(data, rule.rule)) << rule.name;
        EXPECT_LE(sink.largest, 2 * kIoBlockSize) << rule.name;
    }
}

TEST(LineCopier, ManyLoneCarriageReturnsInARow) {
    std::string data(50000, '\r');
    data += "x";
    const Implementation<CopierLoops>& fastest = copier_kernels().fastest();
    // the digit rule keeps the empty lines, the comment rule drops them
    EXPECT_EQ(copied(data, LineRule::drop_digits_and_tabs, 1000, fastest),
              std::string(50000, '\n') + "x\n");
    EXPECT_EQ(copied(data, LineRule::drop_comments_and_empty, 1000, fastest), "x\n");
}

TEST(LineCopier, ReportsAReadError) {
    FailingSource source;
    LineCopier copier;
    StringSink sink;
    EXPECT_FALSE(copier.copy(source, LineRule::drop_comments_and_empty, sink));
}

// One copier serves the 26 letter files in turn.
TEST(LineCopier, StartsAfreshOnEachSource) {
    LineCopier copier;
    StringSink first;
    MemorySource unfinished("mot\r");
    ASSERT_TRUE(copier.copy(unfinished, LineRule::drop_comments_and_empty, first));
    EXPECT_EQ(first.text, "mot\n");
    StringSink second;
    MemorySource next("\nsuite");
    ASSERT_TRUE(copier.copy(next, LineRule::drop_comments_and_empty, second));
    EXPECT_EQ(second.text, "suite\n");
}

}  // namespace
}  // namespace voxa
