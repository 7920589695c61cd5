/*
 * Pins the header and footer text made for a letter, line by line. Each test hands letter_header
 * or letter_footer to frame, which checks the final line end and gives back the lines without
 * their ends. Fixed lines are then compared whole, while the notice is tested for its shape alone,
 * so its wording may change but not its layout.
 */
#include "dictool/frame.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace voxa {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> frame(std::string (*text_of)(char), char letter) {
    const std::string text = text_of(letter);
    // lines_of gives the same lines with or without a last line end, so a missing one shows only
    // here, on the raw text.
    EXPECT_EQ(text.back(), '\n');
    return lines_of(text);
}

TEST(LetterFrame, HeaderOfA) {
    auto header = frame(letter_header, 'a');
    ASSERT_EQ(header.size(), 24u);
    const std::string rule = "#" + std::string(72, 'A');
    EXPECT_EQ(header[0], rule);
    EXPECT_EQ(header[1], "#                           +----------+");
    EXPECT_EQ(header[2], "#                           |  Le Voxa |");
    EXPECT_EQ(header[3], "#                           +----------+");
    EXPECT_EQ(header[4], "#");
    EXPECT_EQ(header[5], "#                           La Lettre  A");
    EXPECT_EQ(header[6], "#");
    EXPECT_EQ(header[7], "#");
    for (int i : {12, 15, 21, 22}) {
        EXPECT_EQ(header[i], "#") << "line " << i + 1;
    }
    // the notice: paragraphs of 4, 2 and 5 lines
    for (int i : {8, 9, 10, 11, 13, 14, 16, 17, 18, 19, 20}) {
        EXPECT_EQ(header[i].substr(0, 3), "#  ") << "line " << i + 1;
        EXPECT_GE(header[i].size(), 53u) << header[i];
        EXPECT_LE(header[i].size(), 73u) << header[i];
        // Together with the prefix above, this fixes the indent at exactly two spaces.
        EXPECT_NE(header[i][3], ' ') << header[i];
        // The unsigned type matters: where char is signed, an accented byte would be negative and
        // pass the test below.
        for (unsigned char c : header[i]) {
            EXPECT_LT(c, 0x80) << "no accents: " << header[i];
        }
    }
    EXPECT_EQ(header[23], rule);
}

TEST(LetterFrame, HeaderOfZNamesItsLetter) {
    auto header = frame(letter_header, 'z');
    EXPECT_EQ(header[5], "#                           La Lettre  Z");
    EXPECT_EQ(header[0], "#" + std::string(72, 'Z'));
}

TEST(LetterFrame, Footer) {
    auto footer = frame(letter_footer, 'a');
    ASSERT_EQ(footer.size(), 3u);
    EXPECT_EQ(footer[0], "#");
    EXPECT_EQ(footer[1], "#             Le Voxa - Fin de la lettre A -");
    EXPECT_EQ(footer[2], "#" + std::string(72, 'A'));
}

}  // namespace
}  // namespace voxa
