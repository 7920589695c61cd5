// What the converter reads of a file's form: the signs every kernel gathers in its conversion
// loop against the plain byte-by-byte ones, fed whole and cut anywhere, and the verdict they give.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codepage/kernels.h"
#include "codepage/text_form.h"

namespace voxa {
namespace {

// The signs of `bytes` fed `piece` bytes at a time, as the converter feeds them: the head noted,
// the rest gathered by `kernel`, or by the plain scan when there is none.
TextSigns signs_of(const std::string& bytes, std::size_t piece, BlockKernel kernel = nullptr) {
    TextSigns signs;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::vector<unsigned char> out(unix_to_dos_max_output(piece));
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
        note_head(signs, in + at, n);
        if (kernel != nullptr) {
            kernel(in + at, n, out.data(), signs);
        } else {
            sign_block_reference(signs, in + at, n);
        }
    }
    return signs;
}

std::vector<BlockKernel> every_kernel() {
    std::vector<BlockKernel> kernels;
    for (const auto& implementation : conversion_kernels().available()) {
        kernels.push_back(implementation.functions.dos_to_unix);
        kernels.push_back(implementation.functions.unix_to_dos);
    }
    return kernels;
}

TEST(TextSigns, EveryKernelAgreesWithThePlainScanOnEveryByteAtEveryPlace) {
    for (int byte = 0; byte < 256; ++byte) {
        for (std::size_t place = 0; place < 70; place += 3) {
            // around the byte, French spacing, UTF-8 and a no-break space
            std::string text = std::string(70, 'x') + "\xa0:\xc3\xa9\xa0";
            text[place] = static_cast<char>(byte);
            const TextSigns plain = signs_of(text, text.size());
            for (BlockKernel kernel : every_kernel()) {
                EXPECT_TRUE(signs_of(text, text.size(), kernel) == plain)
                    << byte << " at " << place;
            }
        }
    }
}

TEST(TextSigns, EveryKernelAgreesWithThePlainScanOnRandomTextCutAnywhere) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::string text(1 + random() % 400, '\0');
        for (char& c : text) {
            // mostly ASCII, as text is, with the upper half, no-break spaces and French spacing
            const unsigned pick = random() % 16;
            c = static_cast<char>(pick < 3   ? 0x80 + random() % 128
                                  : pick < 4 ? "\xa0\xab\xbb:;!?\xc3"[random() % 8]
                                  : pick < 5 ? random() % 2
                                             : 0x20 + random() % 95);
        }
        const TextSigns plain = signs_of(text, text.size());
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{31}, std::size_t{33},
                                  std::size_t{64}, text.size()}) {
            EXPECT_TRUE(signs_of(text, piece) == plain) << round << " cut by " << piece;
            for (BlockKernel kernel : every_kernel()) {
                EXPECT_TRUE(signs_of(text, piece, kernel) == plain) << round << " cut by " << piece;
            }
        }
    }
}

// Long enough for many parts to close in each block, and cut where no part starts at a vector:
// the letters of one side or both, a few other upper bytes and rare no-break spaces, so that most
// vectors are weighed in registers.
TEST(TextSigns, EveryKernelAgreesWithThePlainScanOnLongTextCutOffTheVectors) {
    const char* const sides[] = {"\x82\x85\x8a\x88", "\xe9\xe0\xe8\xea", "\x82\x85\xe9\xe0"};
    std::mt19937 random(11);
    for (int round = 0; round < 30; ++round) {
        std::string text(3000 + random() % 6000, '\0');
        const char* const letters = sides[round % 3];
        const unsigned letters_in_1000 = 20 + random() % 300;
        for (char& c : text) {
            const unsigned r = random() % 1000;
            c = static_cast<char>(r < 2                      ? 0xa0
                                  : r < 2 + letters_in_1000  ? letters[random() % 4]
                                  : r < 12 + letters_in_1000 ? 0x80 + random() % 128
                                                             : 0x20 + random() % 95);
        }
        const TextSigns plain = signs_of(text, text.size());
        for (std::size_t piece : {std::size_t{97}, std::size_t{1000}, std::size_t{4099}}) {
            for (BlockKernel kernel : every_kernel()) {
                EXPECT_TRUE(signs_of(text, piece, kernel) == plain) << round << " cut by " << piece;
            }
        }
    }
}

TEST(TextSigns, TheLettersTellTheCodePageAndWhatCannotBeConverted) {
    struct Case {
        std::string text;
        TextVerdict verdict;
    };
    // a part of the file each: e acute in code page 437, then in ISO 8859-1
    const std::string dos_part(kPartSpan, '\x82');
    const std::string latin_part(kPartSpan, '\xe9');
    const Case cases[] = {
        {"le chat\r\n", TextVerdict::ascii},
        {"caf\x82 d\x82j\x85 tr\x8as", TextVerdict::ibm},
        {"caf\xe9 d\xe9j\xe0 tr\xe8s", TextVerdict::latin},
        // the letters of Spanish and German count as much as those of French
        {"pu\xa4"
         "ete, espa\xa4ol",
         TextVerdict::ibm},
        {"\xceles de la Baie\r\n", TextVerdict::latin},
        {"Gr\x94\xe1"
         "e, \x81"
         "ber",
         TextVerdict::ibm},
        // Windows quotes are no letters of code page 437
        {"l\x92\xe9t\xe9 \x91oui\x92", TextVerdict::latin},
        // a no-break space before : is French typography, elsewhere rather a of code page 437
        {"Attention\xa0: non\xa0!", TextVerdict::latin},
        {"corogr\xa0"
         "fica",
         TextVerdict::ibm},
        {"\x82\xe9", TextVerdict::doubt},
        {"\x91", TextVerdict::doubt},
        {dos_part + "\n" + latin_part + "\n", TextVerdict::parts_disagree},
        // a few words of the other side are no part of it
        {dos_part + dos_part + dos_part + dos_part + "\n" + latin_part, TextVerdict::ibm},
        // ... nor are letters of both sides within one span
        {std::string(20, '\xe9') + std::string(20, '\x82'), TextVerdict::ibm},
        {"l\xe2\x80\x99\xc3\xa9t\xc3\xa9", TextVerdict::utf8},
        {"\xef\xbb\xbfplain", TextVerdict::utf8},
        {"\xef\xbb\xbf"
         "caf\xe9 noir",
         TextVerdict::utf8_then_other},
        {"d\xc3\xa9j\xc3\xa0\nd\xe9j\xe0\n", TextVerdict::utf8_then_other},
        // a character cut by the end of the file is no other code
        {"d\xc3\xa9j\xc3", TextVerdict::utf8},
        {std::string("t\0e\0x\0t\0", 8), TextVerdict::nul},
        {std::string("\xe9t\xe9\0", 4), TextVerdict::nul},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{5}, c.text.size()}) {
            EXPECT_EQ(verdict_of(signs_of(c.text, piece)), c.verdict) << c.text;
        }
    }
}

TEST(TextSigns, AByteOrderMarkTellsWideText) {
    struct Case {
        std::string head;
        TextVerdict wide;
    };
    const Case cases[] = {
        {std::string("\xff\xfeh\0", 4), TextVerdict::utf16},
        {std::string("\xfe\xff\0h", 4), TextVerdict::utf16},
        {std::string("\xff\xfe", 2), TextVerdict::utf16},
        {std::string("\xff\xfe\0\0", 4), TextVerdict::utf32},
        {std::string("\0\0\xfe\xff", 4), TextVerdict::utf32},
        {std::string("\xef\xbb\xbfh", 4), TextVerdict::ascii},
        {std::string("\xff", 1), TextVerdict::ascii},
        {std::string("h\xff\xfe", 3), TextVerdict::ascii},
        {std::string("\0\0\xfe", 3), TextVerdict::ascii},
        {"", TextVerdict::ascii},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{4}}) {
            // what follows the mark changes nothing
            EXPECT_EQ(wide_text_of(signs_of(c.head + "suite", piece)), c.wide)
                << c.head.size() << " bytes and more";
            EXPECT_EQ(wide_text_of(signs_of(c.head, piece)), c.wide) << c.head.size() << " bytes";
        }
    }
}

}  // namespace
}  // namespace voxa
