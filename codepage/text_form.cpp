#include "codepage/text_form.h"

namespace voxa {

// From bench/derive-text-weights.py, which says how: 4 * log2 of how much more often each byte
// occurs in code pages 437 and 850 than in ISO 8859-1 and Windows-1252, in the word lists of
// Debian's wfrench, wspanish, wngerman, witalian and wportuguese and the section 1 manual pages
// a-m of manpages-fr, manpages-de and manpages-es, each made into the four code pages by iconv,
// each language counted alike; bounded to +-40.
const signed char kLetterWeights[128] = {
    36,  40,  40,  40,  30,  26,  11,  40,  40,  20,  30,  35,  40,  40,  25,  20,   // 0x80
    40,  0,   -35, 4,   21,  36,  14,  22,  2,   40,  17,  13,  -13, 11,  -5,  0,    // 0x90
    25,  26,  40,  40,  40,  40,  14,  16,  34,  -24, -14, -40, 0,   9,   40,  40,   // 0xA0
    -28, -19, -13, -27, -3,  40,  39,  36,  20,  -13, -24, -40, 0,   0,   0,   -34,  // 0xB0
    -37, -40, -40, -35, -38, -20, 40,  -6,  -40, -40, -34, -9,  -32, -40, -33, -25,  // 0xC0
    20,  -40, -19, -40, 14,  -1,  1,   1,   7,   -15, -36, -27, -40, 0,   24,  -40,  // 0xD0
    -14, -13, -29, -8,  -18, 4,   -20, -40, -40, -32, -26, -17, -24, -40, -40, -33,  // 0xE0
    -2,  -31, -40, -40, -40, -39, -40, -7,  12,  -40, -40, -25, -36, -9,  -10, 40,   // 0xF0
};
const signed char kNoBreakSpaceWeight = -40;
const signed char kA0AfterNoLetterWeight = 13;

namespace {

bool is_french_spacing_before(unsigned char next) {
    return next == ':' || next == ';' || next == '!' || next == '?' || next == 0xBB;
}

bool is_letter(unsigned char byte) {
    return byte >= 0x80 || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

int a0_weight(unsigned char before, unsigned char next) {
    if (before == 0xAB || is_french_spacing_before(next)) {
        return kNoBreakSpaceWeight;
    }
    return is_letter(before) ? kLetterWeights[0x20] : kA0AfterNoLetterWeight;
}

}  // namespace

void note_head(TextSigns& signs, const unsigned char* in, std::size_t n) {
    for (std::size_t i = 0; signs.bytes + i < sizeof signs.head && i < n; ++i) {
        signs.head[signs.bytes + i] = in[i];
    }
    signs.bytes += n;
}

void begin_signs(TextSigns& signs, const unsigned char* in, std::size_t n) {
    if (signs.space_pending && n > 0) {
        signs.space_pending = false;
        add_weight(signs, signs.at - 1, a0_weight(signs.space_before, in[0]));
        signs.space_before = 0;
    }
}

void end_signs(TextSigns& signs, const unsigned char* in, std::size_t n) {
    if (n > 0) {
        signs.last = in[n - 1];
        // the part of the last byte open, whatever kernel closed the parts before it and when
        open_part(signs, (signs.at + n - 1) / kPartSpan);
    }
    signs.at += n;
}

void sign_no_break_space(TextSigns& signs, const unsigned char* in, std::size_t i, std::size_t n) {
    const unsigned char before = i > 0 ? in[i - 1] : signs.last;
    if (i + 1 < n) {
        add_weight(signs, signs.at + i, a0_weight(before, in[i + 1]));
    } else {
        signs.space_pending = true;
        signs.space_before = before;
    }
}

void sign_block_reference(TextSigns& signs, const unsigned char* in, std::size_t n) {
    begin_signs(signs, in, n);
    for (std::size_t i = 0; i < n; ++i) {
        sign_byte(signs, in, i, n);
    }
    end_signs(signs, in, n);
}

TextVerdict wide_text_of(const TextSigns& signs) {
    const unsigned char* h = signs.head;
    const std::uint64_t seen = signs.bytes;
    if (seen >= 4 && ((h[0] == 0xFF && h[1] == 0xFE && h[2] == 0 && h[3] == 0) ||
                      (h[0] == 0 && h[1] == 0 && h[2] == 0xFE && h[3] == 0xFF))) {
        return TextVerdict::utf32;
    }
    if (seen >= 2 && ((h[0] == 0xFF && h[1] == 0xFE) || (h[0] == 0xFE && h[1] == 0xFF))) {
        return TextVerdict::utf16;
    }
    return TextVerdict::ascii;
}

TextVerdict verdict_of(const TextSigns& signs) {
    if (const TextVerdict wide = wide_text_of(signs); wide != TextVerdict::ascii) {
        return wide;
    }
    if (signs.nul) {
        return TextVerdict::nul;
    }
    const unsigned char* h = signs.head;
    const bool utf8_mark = signs.bytes >= 3 && h[0] == 0xEF && h[1] == 0xBB && h[2] == 0xBF;
    // a character cut by the end of the file is no reason to take the rest for another code
    const bool utf8_valid = !signs.utf8.invalid;
    if (utf8_valid && (signs.utf8.multibyte || utf8_mark)) {
        return TextVerdict::utf8;
    }
    if (signs.utf8_then_other || (utf8_mark && !utf8_valid)) {
        return TextVerdict::utf8_then_other;
    }
    if (!signs.upper) {
        return TextVerdict::ascii;
    }
    // a no-break space that ends the file, and the part not yet closed, count too
    TextSigns whole = signs;
    if (whole.space_pending) {
        add_weight(whole, whole.at - 1, a0_weight(whole.space_before, '\n'));
    }
    close_part(whole);
    const std::int64_t weaker =
        whole.dos_parts < whole.latin_parts ? whole.dos_parts : whole.latin_parts;
    const std::int64_t stronger =
        whole.dos_parts < whole.latin_parts ? whole.latin_parts : whole.dos_parts;
    if (weaker > 0 && weaker * kDisagreeingShare >= stronger) {
        return TextVerdict::parts_disagree;
    }
    if (whole.weight >= kVerdictMargin) {
        return TextVerdict::ibm;
    }
    if (whole.weight <= -kVerdictMargin) {
        return TextVerdict::latin;
    }
    return TextVerdict::doubt;
}

}  // namespace voxa
