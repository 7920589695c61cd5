// The UTF-8 scan that keeps lat2dos off UTF-8 files: the fast version against the plain one, fed
// whole, cut anywhere and one byte at a time.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "codepage/utf8_check.h"

namespace voxa {
namespace {

using Scanner = void (*)(Utf8Scan&, const unsigned char*, std::size_t);

struct Fed {
    const char* name;
    Scanner scan;
};
const Fed kScanners[] = {{"reference", scan_utf8_reference}, {"fast", scan_utf8}};

// The bytes fed in pieces of at most `piece` bytes, as the blocks of a file.
Utf8Scan scan_in_pieces(Scanner scan, const std::string& bytes, std::size_t piece) {
    Utf8Scan state;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        scan(state, in + at, bytes.size() - at < piece ? bytes.size() - at : piece);
    }
    return state;
}

// The bytes cut once at `cut`.
Utf8Scan scan_cut_at(Scanner scan, const std::string& bytes, std::size_t cut) {
    Utf8Scan state;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    scan(state, in, cut);
    scan(state, in + cut, bytes.size() - cut);
    return state;
}

// Once the bytes are proven not UTF-8 the rest of the state is of no account.
bool same_state(const Utf8Scan& a, const Utf8Scan& b) {
    if (a.invalid || b.invalid) {
        return a.invalid == b.invalid;
    }
    return a.multibyte == b.multibyte && a.need == b.need && a.low == b.low && a.high == b.high;
}

struct TextCase {
    const char* name;
    std::string bytes;
    bool utf8_text;  // refused by lat2dos
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class Utf8Text : public ::testing::TestWithParam<TextCase> {};

// With ASCII before and after, so that the fast version's word steps meet the case at every
// alignment; ASCII after a character cut short at the end still leaves it invalid.
TEST_P(Utf8Text, IsToldApartWhereverItStandsAndHoweverItIsCut) {
    const TextCase& c = GetParam();
    for (std::size_t before = 0; before <= 40; ++before) {
        for (std::size_t after :
             {std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{40}}) {
            const std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'z');
            const Utf8Scan whole = scan_in_pieces(scan_utf8_reference, text, text.size() + 1);
            ASSERT_EQ(is_utf8_text(whole), c.utf8_text) << before << " before, " << after;
            for (const Fed& fed : kScanners) {
                for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                          std::size_t{7}, text.size() + 1}) {
                    ASSERT_TRUE(same_state(scan_in_pieces(fed.scan, text, piece), whole))
                        << fed.name << ", pieces of " << piece << ", " << before << " before";
                }
                for (std::size_t cut = 0; cut <= text.size(); ++cut) {
                    ASSERT_TRUE(same_state(scan_cut_at(fed.scan, text, cut), whole))
                        << fed.name << ", cut at " << cut << ", " << before << " before";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Text,
    ::testing::Values(
        TextCase{"Empty", "", false}, TextCase{"AsciiOnly", "le chat\r\n\x1a\x7f", false},
        TextCase{"Latin1Accents", "caf\xe9 na\xefve \xe0 l'\xe9t\xe9\n", false},
        TextCase{"Latin1AccentAtTheEnd", "caf\xe9", false},
        TextCase{"Latin1AccentsInARow", "\xe9\xe9", false},  // looks like a lead byte at first
        TextCase{"Latin1UpperCase", "\xc9t\xc9", false},
        TextCase{"TwoBytes", "caf\xc3\xa9 na\xc3\xafve\n", true},
        TextCase{"ThreeBytes", "3 \xe2\x82\xac", true},
        TextCase{"FourBytes", "\xf0\x9f\x98\x80", true},
        TextCase{"ByteOrderMark", "\xef\xbb\xbfmot\n", true},
        TextCase{"LastBeforeTheSurrogates", "\xed\x9f\xbf", true},
        TextCase{"FirstAfterTheSurrogates", "\xee\x80\x80", true},
        TextCase{"HighestCodePoint", "\xf4\x8f\xbf\xbf", true},
        TextCase{"LowestOfEachLength", "\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80", true},
        TextCase{"OverlongTwoBytes", "\xc0\xaf", false}, TextCase{"OverlongC1", "\xc1\xbf", false},
        TextCase{"OverlongThreeBytes", "\xe0\x80\xaf", false},
        TextCase{"OverlongFourBytes", "\xf0\x8f\xbf\xbf", false},
        TextCase{"Surrogate", "\xed\xa0\x80", false},
        TextCase{"BeyondTheHighestCodePoint", "\xf4\x90\x80\x80", false},
        TextCase{"LeadByteF5", "\xf5\x80\x80\x80", false},
        TextCase{"ContinuationAlone", "\x80", false},
        TextCase{"TooManyContinuations", "\xc3\xa9\xa9", false},
        TextCase{"CutShortAtTheEnd", "\xe2\x82", false},
        TextCase{"CutShortBeforeAscii",
                 "\xe2\x82"
                 "a",
                 false},
        TextCase{"Utf8ThenLatin1", "\xc3\xa9t\xc3\xa9 puis \xe9t\xe9", false},
        TextCase{"Latin1ThenUtf8", "\xe9t\xe9 puis \xc3\xa9t\xc3\xa9", false},
        TextCase{"ByteFF", "\xff\xfe", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Long texts of ASCII, valid characters and now and then a stray byte, against the reference.
TEST(Utf8Scan, FastAgreesWithTheReferenceOnRandomText) {
    static const char* const pieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3",
                                         "\x80",     "\xe9",         "\xed\xa0\x80"};
    std::mt19937 random(14);
    for (int round = 0; round < 400; ++round) {
        const unsigned special_every = 1 + random() % 200;
        const unsigned stray_every = 1 + random() % 4000;
        std::string text;
        const std::size_t length = random() % 5000;
        while (text.size() < length) {
            const unsigned r = static_cast<unsigned>(random());
            if (r % special_every != 0) {
                text += static_cast<char>(0x20 + (r >> 8) % 0x5F);
            } else if ((r >> 8) % stray_every != 0) {
                text += pieces[(r >> 20) % 3];  // the valid ones
            } else {
                text += pieces[3 + (r >> 20) % 4];
            }
        }
        const Utf8Scan reference = scan_in_pieces(scan_utf8_reference, text, text.size() + 1);
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{13}, std::size_t{4096}, text.size() + 1}) {
            ASSERT_TRUE(same_state(scan_in_pieces(scan_utf8, text, piece), reference))
                << "round " << round << ", pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace voxa
