#include "codepage/text_form.h"

#include <array>
#include <bit>
#include <cstring>

namespace voxa {
namespace {

// What each byte says of the code page. Code page 437 puts its small accented letters at 0x80 to
// 0x9F, where ISO 8859-1 has only control codes; but Windows text puts its quotes at 0x91 and
// 0x92 (ae and AE in code page 437, too rare in French to tell anything). ISO 8859-1 puts the
// small accented letters of French among 0xE0 to 0xFF, where code page 437 has Greek letters and
// signs; the others of that row (the degree sign, the middle dot that stands in for what code
// page 437 lacks, ...) come out of lat2dos too often to tell anything.
enum Sign : unsigned char { kNoSign, kIbmSign, kLatinSign };

constexpr std::array<unsigned char, 256> kSigns = [] {
    std::array<unsigned char, 256> signs{};
    for (int b = 0x80; b <= 0x9F; ++b) {
        signs[b] = kIbmSign;
    }
    signs[0x91] = signs[0x92] = kNoSign;
    // a, a circumflex, c cedilla, e grave, acute, circumflex, diaeresis, i circumflex and
    // diaeresis, o circumflex, u grave, circumflex and diaeresis
    for (int b : {0xE0, 0xE2, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEE, 0xEF, 0xF4, 0xF9, 0xFB, 0xFC}) {
        signs[b] = kLatinSign;
    }
    return signs;
}();

void keep_head(TextSigns& signs, const unsigned char* in, std::size_t n) {
    for (std::size_t i = 0; signs.bytes + i < sizeof signs.head && i < n; ++i) {
        signs.head[signs.bytes + i] = in[i];
    }
    signs.bytes += n;
}

void add_counts(TextSigns& signs, const std::uint64_t (&counts)[3]) {
    signs.ibm_letters += counts[kIbmSign];
    signs.latin_letters += counts[kLatinSign];
}

constexpr std::uint64_t kHighBits = 0x8080808080808080u;

}  // namespace

void scan_text_reference(TextSigns& signs, const unsigned char* in, std::size_t n) {
    keep_head(signs, in, n);
    std::uint64_t counts[3] = {};
    for (std::size_t i = 0; i < n; ++i) {
        ++counts[kSigns[in[i]]];
    }
    add_counts(signs, counts);
    scan_utf8_reference(signs.utf8, in, n);
}

// ASCII a word at a time; only the bytes of the upper half are looked up.
void scan_text(TextSigns& signs, const unsigned char* in, std::size_t n) {
    keep_head(signs, in, n);
    std::uint64_t counts[3] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, in + i, sizeof word);
        for (std::uint64_t high = word & kHighBits; high != 0; high &= high - 1) {
            // the order does not matter, only which bytes
            const auto lane = static_cast<std::size_t>(std::countr_zero(high)) / 8;
            const std::size_t at = std::endian::native == std::endian::little ? lane : 7 - lane;
            ++counts[kSigns[in[i + at]]];
        }
    }
    for (; i < n; ++i) {
        ++counts[kSigns[in[i]]];
    }
    add_counts(signs, counts);
    scan_utf8(signs.utf8, in, n);
}

CodePage code_page_of(const TextSigns& signs) {
    // UTF-8 is neither; its continuation bytes would only be counted by chance
    if (is_utf8_text(signs.utf8) || signs.ibm_letters == signs.latin_letters) {
        return CodePage::unknown;
    }
    return signs.ibm_letters > signs.latin_letters ? CodePage::ibm : CodePage::latin;
}

WideText wide_text_of(const TextSigns& signs) {
    const unsigned char* h = signs.head;
    const std::uint64_t seen = signs.bytes;
    if (seen >= 4 && ((h[0] == 0xFF && h[1] == 0xFE && h[2] == 0 && h[3] == 0) ||
                      (h[0] == 0 && h[1] == 0 && h[2] == 0xFE && h[3] == 0xFF))) {
        return WideText::utf32;
    }
    if (seen >= 2 && ((h[0] == 0xFF && h[1] == 0xFE) || (h[0] == 0xFE && h[1] == 0xFF))) {
        return WideText::utf16;
    }
    return WideText::none;
}

}  // namespace voxa
