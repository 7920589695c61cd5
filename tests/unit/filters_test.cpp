#include <gtest/gtest.h>

#include <string>

#include "dictool/dictool.h"

namespace voxa {
namespace {

struct FilterCase {
    std::string line;
    bool comment_or_empty;
    bool digit_or_tab;
};

// Names each case in printable ASCII, a tab as \t and other bytes as \xHH: a raw byte in a test
// name makes the test log binary to grep, and a NUL cuts the name short.
void PrintTo(const FilterCase& c, std::ostream* os) {
    static const char digits[] = "0123456789ABCDEF";
    *os << '"';
    for (const char ch : c.line) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte == '\t') {
            *os << "\\t";
        } else if (byte < 0x20 || byte > 0x7E || byte == '\\') {
            *os << "\\x" << digits[byte >> 4] << digits[byte & 15];
        } else {
            *os << ch;
        }
    }
    *os << '"';
}

class LineFilters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LineFilters, DropWhatTheyShould) {
    const FilterCase& c = GetParam();
    EXPECT_EQ(line_is_comment_or_empty(c.line), c.comment_or_empty) << c.line;
    EXPECT_EQ(line_has_digit_or_tab(c.line), c.digit_or_tab) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineFilters,
    ::testing::Values(FilterCase{"", true, false}, FilterCase{"#x", true, false},
                      FilterCase{"#", true, false}, FilterCase{" #x", false, false},
                      FilterCase{"mot", false, false}, FilterCase{"mot2", false, true},
                      FilterCase{"Paris\t75000", false, true}, FilterCase{"a\tb", false, true},
                      FilterCase{"# revue en 1997", true, true},
                      FilterCase{"# sans chiffre", true, false}, FilterCase{"0", false, true},
                      FilterCase{"9", false, true}, FilterCase{"/:", false, false},
                      FilterCase{std::string("\0#", 2), false, false},
                      FilterCase{"\xb2\xb3", false, false}));

}  // namespace
}  // namespace voxa
