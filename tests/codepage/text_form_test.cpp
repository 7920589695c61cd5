// What the converter reads of a file's code page and byte-order mark: the word-at-a-time count
// against the plain one, on every byte value at every place of a word, fed whole and cut
// anywhere, and the mark of each wide encoding.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codepage/text_form.h"

namespace voxa {
namespace {

// The word-at-a-time scan, or the plain one it is checked against.
enum class Scan { fast, reference };

TextSigns signs_of(const std::string& bytes, std::size_t piece, Scan scan) {
    TextSigns signs;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
        (scan == Scan::reference ? scan_text_reference : scan_text)(signs, in + at, n);
    }
    return signs;
}

void expect_same(const TextSigns& fast, const TextSigns& plain, const std::string& what) {
    EXPECT_EQ(fast.bytes, plain.bytes) << what;
    EXPECT_EQ(fast.ibm_letters, plain.ibm_letters) << what;
    EXPECT_EQ(fast.latin_letters, plain.latin_letters) << what;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fast.head), 4),
              std::string(reinterpret_cast<const char*>(plain.head), 4))
        << what;
    EXPECT_EQ(is_utf8_text(fast.utf8), is_utf8_text(plain.utf8)) << what;
}

TEST(TextSigns, FastCountAgreesWithThePlainOneOnEveryByteAtEveryPlace) {
    for (int byte = 0; byte < 256; ++byte) {
        for (std::size_t place = 0; place < 19; ++place) {
            std::string text(19, 'x');
            text[place] = static_cast<char>(byte);
            expect_same(signs_of(text, text.size(), Scan::fast),
                        signs_of(text, text.size(), Scan::reference),
                        std::to_string(byte) + " at " + std::to_string(place));
        }
    }
}

TEST(TextSigns, FastCountAgreesWithThePlainOneOnRandomTextCutAnywhere) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::string text(1 + random() % 300, '\0');
        for (char& c : text) {
            // mostly ASCII, as text is, with runs of the upper half
            c = static_cast<char>(random() % 4 == 0 ? 0x80 + random() % 128 : 0x20 + random() % 95);
        }
        const TextSigns plain = signs_of(text, text.size(), Scan::reference);
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{13}, text.size()}) {
            expect_same(signs_of(text, piece, Scan::fast), plain,
                        "round " + std::to_string(round) + " piece " + std::to_string(piece));
        }
    }
}

TEST(TextSigns, TheLettersOfEachCodePageTellIt) {
    struct Case {
        const char* text;
        CodePage page;
    };
    const Case cases[] = {
        {"le chat\r\n", CodePage::unknown},
        {"caf\x82 d\x82j\x85 tr\x8as", CodePage::ibm},
        {"caf\xe9 d\xe9j\xe0 tr\xe8s", CodePage::latin},
        // Windows quotes are no letters of code page 437
        {"l\x92\xe9t\xe9 \x91oui\x92", CodePage::latin},
        {"\x92\x91\x92", CodePage::unknown},
        // the degree sign, the middle dot: code page 437 has them there too
        {"20\xf8 \x82t\x82 \xfa", CodePage::ibm},
        {"\x82\xe9", CodePage::unknown},
        // the continuation bytes of UTF-8 are no letters
        {"l\xe2\x80\x99\xc3\xa9t\xc3\xa9", CodePage::unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code_page_of(signs_of(c.text, 5, Scan::fast)), c.page) << c.text;
    }
}

TEST(TextSigns, AByteOrderMarkTellsWideText) {
    struct Case {
        std::string head;
        WideText wide;
    };
    const Case cases[] = {
        {std::string("\xff\xfeh\0", 4), WideText::utf16},
        {std::string("\xfe\xff\0h", 4), WideText::utf16},
        {std::string("\xff\xfe", 2), WideText::utf16},
        {std::string("\xff\xfe\0\0", 4), WideText::utf32},
        {std::string("\0\0\xfe\xff", 4), WideText::utf32},
        {std::string("\xef\xbb\xbfh", 4), WideText::none},
        {std::string("\xff", 1), WideText::none},
        {std::string("h\xff\xfe", 3), WideText::none},
        {std::string("\0\0\xfe", 3), WideText::none},
        {"", WideText::none},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{4}}) {
            // what follows the mark changes nothing
            EXPECT_EQ(wide_text_of(signs_of(c.head + "suite", piece, Scan::fast)), c.wide)
                << c.head.size() << " bytes and more";
            EXPECT_EQ(wide_text_of(signs_of(c.head, piece, Scan::fast)), c.wide)
                << c.head.size() << " bytes";
        }
    }
}

}  // namespace
}  // namespace voxa
