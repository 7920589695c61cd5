// Every vector kernel this CPU runs against the reference kernel, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codepage/kernels.h"
#include "cpufeatures/cpu_features.h"
#include "tools.h"

namespace voxa {
namespace {

using Bytes = std::vector<unsigned char>;

using testing::Direction;

std::size_t capacity(Direction direction, std::size_t n) {
    return direction == Direction::dos2lat ? n : unix_to_dos_max_output(n);
}

// The output, then the signs the kernel gathered, so that one comparison checks both.
void append_signs(Bytes& out, const TextSigns& signs) {
    const std::string text =
        "|" + std::to_string(signs.upper) + " " + std::to_string(signs.weight) + " " +
        std::to_string(signs.part_weight) + " " + std::to_string(signs.part) + " " +
        std::to_string(signs.dos_parts) + " " + std::to_string(signs.latin_parts) +
        std::to_string(signs.at) + std::to_string(signs.nul) +
        std::to_string(signs.utf8_then_other) + std::to_string(signs.space_pending) +
        std::to_string(signs.utf8.invalid) + std::to_string(signs.utf8.need) +
        std::to_string(signs.utf8.multibyte) + std::to_string(signs.last);
    out.insert(out.end(), text.begin(), text.end());
}

Bytes run_reference(Direction direction, const Bytes& in) {
    Bytes out(capacity(direction, in.size()));
    TextSigns signs;
    const std::size_t n = direction == Direction::dos2lat
                              ? dos_to_unix_reference(in.data(), in.size(), out.data(), signs)
                              : unix_to_dos_reference(in.data(), in.size(), out.data(), signs);
    out.resize(n);
    append_signs(out, signs);
    return out;
}

// The input starts `offset` bytes into its buffer and the output buffer has exactly the
// documented room, so that the sanitizers catch any access past either.
Bytes run_kernel(const Implementation<ConversionKernels>& kernels, Direction direction,
                 const Bytes& in, std::size_t offset) {
    Bytes shifted(offset + in.size());
    std::copy(in.begin(), in.end(), shifted.begin() + static_cast<long>(offset));
    Bytes out(capacity(direction, in.size()));
    const BlockKernel kernel = direction == Direction::dos2lat ? kernels.functions.dos_to_unix
                                                               : kernels.functions.unix_to_dos;
    TextSigns signs;
    const std::size_t n = kernel(shifted.data() + offset, in.size(), out.data(), signs);
    EXPECT_LE(n, out.size());
    out.resize(n);
    append_signs(out, signs);
    return out;
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
        text += ' ';
    }
    return text;
}

// Fills a buffer of the given length; `start` varies the content from one call to the next.
using Pattern = std::function<Bytes(std::size_t length, unsigned start)>;

struct PatternCase {
    const char* name;
    Pattern make;
};

void PrintTo(const PatternCase& c, std::ostream* os) {
    *os << c.name;
}

Bytes each_byte_in_turn(std::size_t length, unsigned start) {
    Bytes b(length);
    for (std::size_t i = 0; i < length; ++i) {
        b[i] = static_cast<unsigned char>(start + i);
    }
    return b;
}

// Text with a line end or an upper-half byte now and then, as in French text.
Bytes sparse_specials(std::size_t length, unsigned start) {
    static const unsigned char specials[] = {'\r', '\n', 0x15, 0x7F, 0x82, 0xE9, 0xFF, 0x80};
    Bytes b(length);
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t k = i + start;
        b[i] = k % 23 == 0 ? specials[(k / 23) % sizeof specials]
                           : static_cast<unsigned char>('a' + k % 26);
    }
    return b;
}

Bytes dos_lines(std::size_t length, unsigned start) {
    Bytes b(length);
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t k = (i + start) % 9;
        b[i] = k == 7 ? '\r' : k == 8 ? '\n' : static_cast<unsigned char>(0x81 + k);
    }
    return b;
}

Bytes repeated(unsigned char a, unsigned char b, std::size_t length, unsigned start) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = (i + start) % 2 == 0 ? a : b;
    }
    return bytes;
}

class VectorKernels : public ::testing::TestWithParam<PatternCase> {};

// Every length up to several vector widths, at every alignment of a cache line.
TEST_P(VectorKernels, AgreeWithTheReferenceAtEveryLengthAndAlignment) {
    for (const Implementation<ConversionKernels>& kernels : conversion_kernels().available()) {
        for (std::size_t length = 0; length <= 200; ++length) {
            for (std::size_t offset = 0; offset < 64; ++offset) {
                const Bytes in = GetParam().make(length, static_cast<unsigned>(offset * 7));
                for (Direction direction : {Direction::dos2lat, Direction::lat2dos}) {
                    ASSERT_EQ(run_kernel(kernels, direction, in, offset),
                              run_reference(direction, in))
                        << kernels.name
                        << (direction == Direction::dos2lat ? " to latin" : " to ibm")
                        << ", offset " << offset << ", input " << hex(in);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, VectorKernels,
    ::testing::Values(
        PatternCase{"EachByteInTurn", each_byte_in_turn},
        PatternCase{"SparseSpecials", sparse_specials}, PatternCase{"DosLines", dos_lines},
        PatternCase{"OnlyCrs",
                    [](std::size_t n, unsigned s) { return repeated('\r', '\r', n, s); }},
        PatternCase{"OnlyLfs",
                    [](std::size_t n, unsigned s) { return repeated('\n', '\n', n, s); }},
        PatternCase{"CrLfPairs",
                    [](std::size_t n, unsigned s) { return repeated('\r', '\n', n, s); }},
        PatternCase{"UpperHalfAndLf",
                    [](std::size_t n, unsigned s) { return repeated(0xFF, '\n', n, s); }},
        PatternCase{"PlainAscii",
                    [](std::size_t n, unsigned s) { return repeated('a', '~', n, s); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Each byte value at each place, among text and among nothing but line ends, spanning several
// vectors and the tail: a wrong shift after a dropped or added CR shows as a wrong byte after it.
TEST(VectorKernelsEveryByte, AgreeWithTheReferenceForEachByteValueAtEachPlace) {
    const Bytes backgrounds[] = {sparse_specials(150, 0), repeated('\r', '\n', 150, 0),
                                 repeated('\n', '\n', 150, 0), repeated(0xE9, '\r', 150, 0)};
    for (const Implementation<ConversionKernels>& kernels : conversion_kernels().available()) {
        for (const Bytes& background : backgrounds) {
            for (std::size_t place = 0; place < background.size(); ++place) {
                for (int value = 0; value < 256; ++value) {
                    Bytes in = background;
                    in[place] = static_cast<unsigned char>(value);
                    for (Direction direction : {Direction::dos2lat, Direction::lat2dos}) {
                        ASSERT_EQ(run_kernel(kernels, direction, in, place % 32),
                                  run_reference(direction, in))
                            << kernels.name << ", byte " << value << " at " << place << " in "
                            << hex(background);
                    }
                }
            }
        }
    }
}

// Printable ASCII with, about one byte in `special_every`, a CR, a LF or any byte at all.
Bytes random_text(std::mt19937& random, std::size_t length, unsigned special_every) {
    Bytes text(length);
    for (unsigned char& b : text) {
        const unsigned r = static_cast<unsigned>(random());
        b = r % special_every != 0 ? static_cast<unsigned char>(0x20 + (r >> 8) % 0x5F)
            : (r >> 8) % 4 == 0    ? static_cast<unsigned char>(r >> 16)
            : (r >> 8) % 4 == 1    ? '\r'
                                   : '\n';
    }
    return text;
}

// Long texts, across the slices the kernels work in, with line ends from rare to dense.
TEST(VectorKernelsRandom, AgreeWithTheReferenceOnRandomText) {
    std::mt19937 random(5);
    for (int round = 0; round < 60; ++round) {
        const std::size_t length = random() % 40000;
        const unsigned special_every = 1 + random() % 64;
        const Bytes in = random_text(random, length, special_every);
        for (const Implementation<ConversionKernels>& kernels : conversion_kernels().available()) {
            for (Direction direction : {Direction::dos2lat, Direction::lat2dos}) {
                ASSERT_EQ(run_kernel(kernels, direction, in, round % 64),
                          run_reference(direction, in))
                    << kernels.name << ", round " << round;
            }
        }
    }
}

// Long random texts, with line ends from none to dense, at the lengths where the vector loops
// end: around small powers of two and at the program's block of 128 KiB.
TEST(VectorKernelsRandom, AgreeWithTheReferenceOnRandomTextAtBlockEdges) {
    std::mt19937 random(15);
    std::vector<std::size_t> lengths = {128 * 1024 - 33, 128 * 1024 - 1, 128 * 1024};
    for (std::size_t edge : {64, 4096}) {
        for (std::size_t length = edge - 33; length <= edge + 33; ++length) {
            lengths.push_back(length);
        }
    }
    for (int round = 0; round < 60; ++round) {
        lengths.push_back(random() % 40000);
    }
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const unsigned special_every = 1 + static_cast<unsigned>(i % 64);
        const Bytes in = random_text(random, lengths[i], special_every);
        for (const Implementation<ConversionKernels>& kernels : conversion_kernels().available()) {
            for (Direction direction : {Direction::dos2lat, Direction::lat2dos}) {
                ASSERT_EQ(run_kernel(kernels, direction, in, i % 64), run_reference(direction, in))
                    << kernels.name << ", length " << in.size() << ", a special byte in "
                    << special_every;
            }
        }
    }
}

TEST(VectorKernelsChoice, TheReferenceComesFirstAndTheProgramUsesTheLast) {
    const auto kernels = conversion_kernels().available();
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.front().functions.dos_to_unix, &dos_to_unix_reference);
    EXPECT_EQ(kernels.front().functions.unix_to_dos, &unix_to_dos_reference);
    EXPECT_EQ(&conversion_kernels().fastest(), &kernels.back());
#if defined(__x86_64__)
    // the plain loop, and AVX2 where this processor has all that it is compiled for
    const bool has_avx2 = cpu_features().includes(cpu_features_of_target("avx2,bmi,popcnt"));
    ASSERT_EQ(kernels.size(), has_avx2 ? 2u : 1u);
    EXPECT_STREQ(kernels.front().name, "reference");
    if (has_avx2) {
        EXPECT_STREQ(kernels.back().name, "avx2");
    }
#endif
}

}  // namespace
}  // namespace voxa
