// Every vector kernel this CPU runs against the reference kernel, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codepage/kernels.h"

namespace voxa {
namespace {

using Bytes = std::vector<unsigned char>;

enum class Way { to_latin, to_ibm };

std::size_t capacity(Way way, std::size_t n) {
    return way == Way::to_latin ? n : unix_to_dos_max_output(n);
}

Bytes run_reference(Way way, const Bytes& in) {
    Bytes out(capacity(way, in.size()));
    const std::size_t n = way == Way::to_latin
                              ? dos_to_unix_reference(in.data(), in.size(), out.data())
                              : unix_to_dos_reference(in.data(), in.size(), out.data());
    out.resize(n);
    return out;
}

// The input starts `offset` bytes into its buffer and the output buffer has exactly the
// documented room, so that the sanitizers catch any access past either.
Bytes run_kernel(const KernelSet& kernels, Way way, const Bytes& in, std::size_t offset) {
    Bytes shifted(offset + in.size());
    std::copy(in.begin(), in.end(), shifted.begin() + static_cast<long>(offset));
    Bytes out(capacity(way, in.size()));
    const BlockKernel kernel = way == Way::to_latin ? kernels.dos_to_unix : kernels.unix_to_dos;
    const std::size_t n = kernel(shifted.data() + offset, in.size(), out.data());
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
}

// In the buffer the block was read into, as the program converts: dos2lat over its own input,
// lat2dos from the upper half of its 2n room, or `gap` bytes further up, as a short read leaves
// it. The buffer ends where the input ends and starts `offset` bytes into its allocation.
Bytes run_kernel_in_place(const KernelSet& kernels, Way way, const Bytes& in, std::size_t offset,
                          std::size_t gap = 0) {
    const std::size_t room = capacity(way, in.size());
    const std::size_t block_at = way == Way::to_latin ? 0 : in.size() + gap;
    Bytes buffer(offset + std::max(room, block_at + in.size()));
    unsigned char* out = buffer.data() + offset;
    std::copy(in.begin(), in.end(), out + block_at);
    const BlockKernel kernel = way == Way::to_latin ? kernels.dos_to_unix : kernels.unix_to_dos;
    const std::size_t n = kernel(out + block_at, in.size(), out);
    EXPECT_LE(n, room);
    return Bytes(out, out + n);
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
    for (const KernelSet& kernels : available_kernels()) {
        for (std::size_t length = 0; length <= 200; ++length) {
            for (std::size_t offset = 0; offset < 64; ++offset) {
                const Bytes in = GetParam().make(length, static_cast<unsigned>(offset * 7));
                for (Way way : {Way::to_latin, Way::to_ibm}) {
                    ASSERT_EQ(run_kernel(kernels, way, in, offset), run_reference(way, in))
                        << kernels.name << (way == Way::to_latin ? " to latin" : " to ibm")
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

// Each byte value at each place of a text spanning several vectors and the tail.
TEST(VectorKernelsEveryByte, AgreeWithTheReferenceForEachByteValueAtEachPlace) {
    const Bytes background = sparse_specials(150, 0);
    for (const KernelSet& kernels : available_kernels()) {
        for (std::size_t place = 0; place < background.size(); ++place) {
            for (int value = 0; value < 256; ++value) {
                Bytes in = background;
                in[place] = static_cast<unsigned char>(value);
                for (Way way : {Way::to_latin, Way::to_ibm}) {
                    ASSERT_EQ(run_kernel(kernels, way, in, place % 32), run_reference(way, in))
                        << kernels.name << ", byte " << value << " at " << place;
                }
            }
        }
    }
}

// Long texts, across the slices the kernels work in, with line ends from rare to dense.
TEST(VectorKernelsRandom, AgreeWithTheReferenceOnRandomText) {
    std::mt19937 random(5);
    for (int round = 0; round < 60; ++round) {
        const std::size_t length = random() % 40000;
        const unsigned special_every = 1 + random() % 64;
        Bytes in(length);
        for (unsigned char& b : in) {
            const unsigned r = static_cast<unsigned>(random());
            b = r % special_every != 0 ? static_cast<unsigned char>(0x20 + (r >> 8) % 0x5F)
                : (r >> 8) % 4 == 0    ? static_cast<unsigned char>(r >> 16)
                : (r >> 8) % 4 == 1    ? '\r'
                                       : '\n';
        }
        for (const KernelSet& kernels : available_kernels()) {
            for (Way way : {Way::to_latin, Way::to_ibm}) {
                ASSERT_EQ(run_kernel(kernels, way, in, round % 64), run_reference(way, in))
                    << kernels.name << ", round " << round;
            }
        }
    }
}

// The same, converted in place: every length up to several vector widths and past the last
// vector each kernel takes, at every alignment.
TEST_P(VectorKernels, AgreeWithTheReferenceInPlaceAtEveryLengthAndAlignment) {
    for (const KernelSet& kernels : available_kernels()) {
        for (std::size_t length = 0; length <= 200; ++length) {
            for (std::size_t offset = 0; offset < 64; ++offset) {
                const Bytes in = GetParam().make(length, static_cast<unsigned>(offset * 7));
                for (Way way : {Way::to_latin, Way::to_ibm}) {
                    ASSERT_EQ(run_kernel_in_place(kernels, way, in, offset), run_reference(way, in))
                        << kernels.name << (way == Way::to_latin ? " to latin" : " to ibm")
                        << " in place, offset " << offset << ", input " << hex(in);
                }
            }
        }
    }
}

// In place, each byte value at each place, among text and among nothing but line ends: a store
// that lands on input not yet read shows as a wrong byte after it.
TEST(VectorKernelsEveryByte, AgreeWithTheReferenceInPlaceForEachByteValueAtEachPlace) {
    const Bytes backgrounds[] = {sparse_specials(150, 0), repeated('\r', '\n', 150, 0),
                                 repeated('\n', '\n', 150, 0), repeated(0xE9, '\r', 150, 0)};
    for (const KernelSet& kernels : available_kernels()) {
        for (const Bytes& background : backgrounds) {
            for (std::size_t place = 0; place < background.size(); ++place) {
                for (int value = 0; value < 256; ++value) {
                    Bytes in = background;
                    in[place] = static_cast<unsigned char>(value);
                    for (Way way : {Way::to_latin, Way::to_ibm}) {
                        ASSERT_EQ(run_kernel_in_place(kernels, way, in, place % 32),
                                  run_reference(way, in))
                            << kernels.name << " in place, byte " << value << " at " << place
                            << " in " << hex(background);
                    }
                }
            }
        }
    }
}

// In place on long random texts, with line ends from none to dense, and at the lengths where the
// vector loops end: around small powers of two and at the program's block of 128 KiB; lat2dos
// also with its input further up than the upper half.
TEST(VectorKernelsRandom, AgreeWithTheReferenceInPlaceOnRandomTextAndBlockEdges) {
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
        Bytes in(lengths[i]);
        for (unsigned char& b : in) {
            const unsigned r = static_cast<unsigned>(random());
            b = r % special_every != 0 ? static_cast<unsigned char>(0x20 + (r >> 8) % 0x5F)
                : (r >> 8) % 4 == 0    ? static_cast<unsigned char>(r >> 16)
                : (r >> 8) % 4 == 1    ? '\r'
                                       : '\n';
        }
        const std::size_t gap = 1 + i * 37 % 4096;
        for (const KernelSet& kernels : available_kernels()) {
            for (Way way : {Way::to_latin, Way::to_ibm}) {
                ASSERT_EQ(run_kernel_in_place(kernels, way, in, i % 64), run_reference(way, in))
                    << kernels.name << " in place, length " << in.size() << ", a special byte in "
                    << special_every;
            }
            ASSERT_EQ(run_kernel_in_place(kernels, Way::to_ibm, in, i % 64, gap),
                      run_reference(Way::to_ibm, in))
                << kernels.name << " in place " << gap << " bytes up, length " << in.size()
                << ", a special byte in " << special_every;
        }
    }
}

TEST(VectorKernelsChoice, TheReferenceComesFirstAndTheProgramUsesTheLast) {
    const auto kernels = available_kernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.front().dos_to_unix, &dos_to_unix_reference);
    EXPECT_EQ(kernels.front().unix_to_dos, &unix_to_dos_reference);
    EXPECT_EQ(&fastest_kernels(), &kernels.back());
#if defined(__x86_64__)
    // SSE2 is part of every x86-64 CPU
    EXPECT_GE(kernels.size(), 2u);
#endif
}

}  // namespace
}  // namespace voxa
