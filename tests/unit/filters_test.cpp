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

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << '"' << c.line << '"';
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
