#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "codepage/tables.h"
#include "program_runner.h"

namespace voxa {
namespace {

using Row = std::array<unsigned char, 16>;

// The upper halves row by row, 0x80 to 0xF0, written out again here rather than taken from the
// program so that a slip in either copy shows.
constexpr std::array<Row, 8> kIbmToLatinUpper = {{
    {0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4,
     0xC5},
    {0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xA2, 0xA3, 0xA5, 0xB7,
     0xB7},
    {0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0xAF, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB,
     0xBB},
    {0xB7, 0xB7, 0xB7, 0xA6, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7,
     0xB7},
    {0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7,
     0xB7},
    {0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7,
     0xB7},
    {0xB7, 0xDF, 0xB7, 0xB6, 0xB7, 0xB7, 0xB5, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xF8, 0xB7,
     0xB7},
    {0xB7, 0xB1, 0xB7, 0xB7, 0xB7, 0xB7, 0xF7, 0xB7, 0xB0, 0xB7, 0xB7, 0xB7, 0xB7, 0xB2, 0xA4,
     0x20},
}};

constexpr std::array<Row, 8> kLatinToIbmUpper = {{
    {0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA,
     0xFA},
    {0xFA, 0x60, 0x27, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA,
     0xFA},
    {0x20, 0xAD, 0x9B, 0x9C, 0xFE, 0x9D, 0xB3, 0x15, 0xFA, 0xFA, 0xA6, 0xAE, 0xAA, 0x2D, 0xFA,
     0xC4},
    {0xF8, 0xF1, 0xFD, 0xFA, 0x27, 0xE6, 0xE3, 0xFA, 0x2C, 0xFA, 0xA7, 0xAF, 0xAC, 0xAB, 0xFA,
     0xA8},
    {0x41, 0x41, 0x41, 0x41, 0x8E, 0x8F, 0x92, 0x80, 0x45, 0x90, 0x45, 0x45, 0x49, 0x49, 0x49,
     0x49},
    {0x44, 0xA5, 0x4F, 0x4F, 0x4F, 0x4F, 0x99, 0x78, 0xED, 0x55, 0x55, 0x55, 0x9A, 0x59, 0xFA,
     0xE1},
    {0x85, 0xA0, 0x83, 0x61, 0x84, 0x86, 0x91, 0x87, 0x8A, 0x82, 0x88, 0x89, 0x8D, 0xA1, 0x8C,
     0x8B},
    {0xFA, 0xA4, 0x95, 0xA2, 0x93, 0x6F, 0x94, 0xF6, 0xED, 0x97, 0xA3, 0x96, 0x81, 0x79, 0xFA,
     0x98},
}};

// The lower half is the identity but for two bytes.
unsigned char expected(const std::array<Row, 8>& upper, unsigned char section_sign_to,
                       unsigned char house_to, int byte) {
    if (byte >= 0x80) {
        return upper[(byte - 0x80) / 16][byte % 16];
    }
    if (byte == 0x15) {
        return section_sign_to;
    }
    if (byte == 0x7F) {
        return house_to;
    }
    return static_cast<unsigned char>(byte);
}

std::string hex(int byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

TEST(CodePageTables, EveryEntryIsAsDocumented) {
    for (int byte = 0; byte < 256; ++byte) {
        const auto b = static_cast<unsigned char>(byte);
        EXPECT_EQ(ibm_to_latin(b), expected(kIbmToLatinUpper, 0xA7, 0x20, byte)) << hex(byte);
        EXPECT_EQ(latin_to_ibm(b), expected(kLatinToIbmUpper, 0xFA, 0xFA, byte)) << hex(byte);
    }
}

TEST(CodePageTables, FrenchLettersAndSubstitutes) {
    struct Case {
        unsigned char from, to;
    };
    // é, ç, æ, à, and a box line that only a substitute can stand for
    for (Case c : {Case{0x82, 0xE9}, Case{0x87, 0xE7}, Case{0x91, 0xE6}, Case{0x85, 0xE0},
                   Case{0xC4, 0xB7}}) {
        EXPECT_EQ(ibm_to_latin(c.from), c.to) << hex(c.from);
    }
    // é, É, È without its accent, Ö, Ü, the masculine ordinal, the no-break space
    for (Case c : {Case{0xE9, 0x82}, Case{0xC9, 0x90}, Case{0xC8, 0x45}, Case{0xD6, 0x99},
                   Case{0xDC, 0x9A}, Case{0xBA, 0xA7}, Case{0xA0, 0x20}}) {
        EXPECT_EQ(latin_to_ibm(c.from), c.to) << hex(c.from);
    }
    // the line ends pass untouched; the converter handles them before the lookup
    for (unsigned char b : {'\n', '\r'}) {
        EXPECT_EQ(ibm_to_latin(b), b);
        EXPECT_EQ(latin_to_ibm(b), b);
    }
}

// The section sign has no code in ISO 8859-1's lower half, so it must come back from 0xA7.
TEST(CodePageTables, SectionSignSurvivesTheRoundTrip) {
    EXPECT_EQ(latin_to_ibm(ibm_to_latin(0x15)), 0x15);
    EXPECT_EQ(ibm_to_latin(latin_to_ibm(0xA7)), 0xA7);
}

std::optional<std::string> find_in_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// What iconv makes of each byte on its own, nullopt where it knows no such character. Controls
// are left out: iconv passes them through, while the IBM PC screen shows some as symbols.
std::array<std::optional<unsigned char>, 256> iconv_map(const std::string& iconv, const char* from,
                                                        const char* to) {
    std::array<bool, 256> asked{};
    std::string input;
    for (int byte = 0; byte < 256; ++byte) {
        asked[byte] = (byte >= 0x20 && byte < 0x7F) || byte >= 0xA0 ||
                      (byte >= 0x80 && std::string(from) == "CP437");
        if (asked[byte]) {
            input += static_cast<char>(byte);
            input += '\n';
        }
    }
    // -c leaves out what cannot be converted, so such a byte shows as an empty line
    testing::ProgramRun run;
    run.program = iconv;
    run.args = {"-c", "-f", from, "-t", to};
    run.input = input;
    run.host_program = true;
    const testing::ProgramResult result = testing::run_program(run);
    std::array<std::optional<unsigned char>, 256> map{};
    std::size_t at = 0;
    for (int byte = 0; byte < 256; ++byte) {
        if (!asked[byte]) {
            continue;
        }
        const std::size_t end = result.out.find('\n', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "iconv output ends early: " << result.err;
            break;
        }
        if (end == at + 1) {
            map[byte] = static_cast<unsigned char>(result.out[at]);
        }
        at = end + 1;
    }
    return map;
}

// Where the system's iconv knows the character in both sets, the tables must agree with it,
// but for the no-break space, which becomes a blank on purpose.
TEST(CodePageTables, AgreeWithIconvOnSharedCharacters) {
#ifdef _WIN32
    GTEST_SKIP() << "iconv is a tool of the POSIX hosts; the tables are the same there";
#endif
    const std::optional<std::string> iconv = find_in_path("iconv");
    if (!iconv) {
        GTEST_SKIP() << "no iconv on this system";
    }
    const auto to_latin = iconv_map(*iconv, "CP437", "ISO-8859-1");
    const auto to_ibm = iconv_map(*iconv, "ISO-8859-1", "CP437");
    int shared = 0;
    for (int byte = 0; byte < 256; ++byte) {
        const auto b = static_cast<unsigned char>(byte);
        if (to_latin[byte] && byte != 0xFF) {
            ++shared;
            EXPECT_EQ(ibm_to_latin(b), *to_latin[byte]) << "IBM " << hex(byte);
            EXPECT_EQ(latin_to_ibm(ibm_to_latin(b)), b) << "IBM " << hex(byte);
        }
        if (to_ibm[byte] && byte != 0xA0) {
            EXPECT_EQ(latin_to_ibm(b), *to_ibm[byte]) << "Latin " << hex(byte);
            EXPECT_EQ(ibm_to_latin(latin_to_ibm(b)), b) << "Latin " << hex(byte);
        }
    }
    // 95 printable ASCII characters and the accented letters and signs above them: a broken
    // iconv that converts nothing must not pass for agreement
    EXPECT_GT(shared, 95 + 40);
}

}  // namespace
}  // namespace voxa
