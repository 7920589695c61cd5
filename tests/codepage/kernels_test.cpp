/*
 * Runs the two reference conversions on whole strings and compares the bytes that come out. Two
 * wrappers own the buffers and turn a kernel's byte count into a string, and the tests work
 * through them. Expected results come from three places: the single-byte tables, line end cases
 * written by hand, and the conversions themselves, run on two halves of a text or one after the
 * other. Every wrapper call starts from fresh signs, so nothing carries over between calls.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "codepage/kernels.h"
#include "codepage/tables.h"

namespace voxa {
namespace {

// Output buffers of exactly the documented size, so that the sanitizers catch a write past it.
std::string to_latin(const std::string& in) {
    // Room for the input size is enough in this direction: a CR is dropped and any other byte
    // gives one byte.
    std::vector<unsigned char> out(in.size());
    TextSigns signs;
    const std::size_t n = dos_to_unix_reference(reinterpret_cast<const unsigned char*>(in.data()),
                                                in.size(), out.data(), signs);
    EXPECT_LE(n, in.size());
    return std::string(out.begin(), out.begin() + static_cast<long>(n));
}

std::string to_ibm(const std::string& in) {
    // The worst case is a text of nothing but line feeds, where each byte becomes two: "\n\n\n"
    // fills six bytes.
    std::vector<unsigned char> out(unix_to_dos_max_output(in.size()));
    TextSigns signs;
    const std::size_t n = unix_to_dos_reference(reinterpret_cast<const unsigned char*>(in.data()),
                                                in.size(), out.data(), signs);
    EXPECT_LE(n, out.size());
    return std::string(out.begin(), out.begin() + static_cast<long>(n));
}

std::string every_byte() {
    std::string bytes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int byte = 0; byte < 256; ++byte) {
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

// The expected strings follow the line end rules by hand and take the rest from the tables. The
// 256 input bytes give 255 in Latin, the CR being gone, and 257 in IBM, the LF having gained one.
TEST(CodePageKernels, MapEveryByteValue) {
    const std::string in = every_byte();
    std::string latin;
    std::string ibm;
    for (unsigned char b : in) {
        if (b != '\r') {
            latin += static_cast<char>(ibm_to_latin(b));
        }
        if (b == '\n') {
            ibm += '\r';
        }
        ibm += static_cast<char>(latin_to_ibm(b));
    }
    EXPECT_EQ(to_latin(in), latin);
    EXPECT_EQ(to_ibm(in), ibm);
}

// The texts are std::string, not char pointers, so that a case can hold a NUL byte by giving its
// length.
struct LineEndCase {
    const char* name;
    std::string in;
    std::string out;
};

// Shown by the test runner instead of the raw bytes of the case.
void PrintTo(const LineEndCase& c, std::ostream* os) {
    *os << c.name;
}

class ToLatinLineEnds : public ::testing::TestWithParam<LineEndCase> {};
class ToIbmLineEnds : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(ToLatinLineEnds, DropEveryCarriageReturn) {
    EXPECT_EQ(to_latin(GetParam().in), GetParam().out);
}

TEST_P(ToIbmLineEnds, PutACarriageReturnBeforeEveryLineFeed) {
    EXPECT_EQ(to_ibm(GetParam().in), GetParam().out);
}

// Googletest accepts only letters, digits and underscores here, and no name twice within a suite.
std::string param_name(const ::testing::TestParamInfo<LineEndCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToLatinLineEnds,
    ::testing::Values(LineEndCase{"Empty", "", ""}, LineEndCase{"DosLine", "mot\r\n", "mot\n"},
                      LineEndCase{"UnixLine", "mot\n", "mot\n"},
                      LineEndCase{"LoneCrInsideLine", "a\rb\r\n", "ab\n"},
                      LineEndCase{"OnlyCrs", "\r\r\r", ""}, LineEndCase{"CrCrLf", "a\r\r\n", "a\n"},
                      LineEndCase{"LfCr", "a\n\rb", "a\nb"},
                      LineEndCase{"CrAtEnd", "\x82t\x82\r", "\xe9t\xe9"},
                      LineEndCase{"CtrlZIsAByte", "fin\r\n\x1a\r\nsuite", "fin\n\x1a\nsuite"},
                      LineEndCase{"NulBytes", std::string("a\0\r\nb", 5),
                                  std::string("a\0\nb", 4)}),
    param_name);

// A CR already before the LF does not stop another from being added, so "mot\r\n" grows from five
// bytes to six. The kernel need not know the byte before a LF, which may lie in the previous
// block.
INSTANTIATE_TEST_SUITE_P(Cases, ToIbmLineEnds,
                         ::testing::Values(LineEndCase{"Empty", "", ""},
                                           LineEndCase{"UnixLine", "mot\n", "mot\r\n"},
                                           LineEndCase{"NoFinalLineEnd", "mot", "mot"},
                                           LineEndCase{"DosLineGetsTwoCrs", "mot\r\n", "mot\r\r\n"},
                                           LineEndCase{"OnlyLfs", "\n\n\n", "\r\n\r\n\r\n"},
                                           LineEndCase{"LoneCrKept", "a\rb", "a\rb"},
                                           LineEndCase{"LfAtStart", "\n\xe9", "\r\n\x82"},
                                           LineEndCase{"CtrlZIsAByte", "fin\n\x1a", "fin\r\n\x1a"},
                                           LineEndCase{"NulBytes", std::string("a\0\nb", 4),
                                                       std::string("a\0\r\nb", 5)}),
                         param_name);

// The program feeds the kernels block by block, cut wherever a read ends: any cut of a text
// must give the same result as the whole, in both directions.
TEST(CodePageKernels, AnyCutGivesTheSameResult) {
    const std::string text = std::string("\r\n\ra\n\n\r\r\x1a") + every_byte() + "\r\n";
    const std::string whole_latin = to_latin(text);
    const std::string whole_ibm = to_ibm(text);
    // Both ends are included, so one half may be empty. Cut 1 parts the first CR from its LF: to
    // IBM, "\r" and "\r\n" still join into "\r\r\n".
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        const std::string head = text.substr(0, cut);
        const std::string tail = text.substr(cut);
        EXPECT_EQ(to_latin(head) + to_latin(tail), whole_latin) << "cut at " << cut;
        EXPECT_EQ(to_ibm(head) + to_ibm(tail), whole_ibm) << "cut at " << cut;
    }
}

// French text of the IBM PC and of Unix: what both sets hold comes back unchanged.
TEST(CodePageKernels, SharedCharactersRoundTrip) {
    // The literal is split after \xc7 because a hex escape takes in every hex digit that follows,
    // and the "a" of the next word is one.
    const std::string latin =
        "\xc0 la f\xeate de No\xebl, le gar\xe7on mange des cr\xeapes \xe0 l'\xe9rable : "
        "\xab \xc7"
        "a co\xfbte 3 \xa3 ou 5 \xa5, \xbd prix ! \xbb\n"
        "\xe2\xe4\xe7\xe8\xe9\xea\xeb\xee\xef\xf4\xf6\xf9\xfb\xfc\xff\xc7\xc9\xc4\xc5\xd6\xdc\n"
        "\xe1\xed\xf3\xfa\xf1\xd1\xe6\xc6\xa2\xbf\xa1\xbc\xac\xdf\xb5\xb1\xf7\xb0\xb7\xb2\xaa"
        "\xba\xa7\n";
    // but the capital A with grave accent, which the IBM PC set lacks: it comes back plain
    EXPECT_EQ(to_latin(to_ibm(latin)), "A" + latin.substr(1));
}

}  // namespace
}  // namespace voxa
