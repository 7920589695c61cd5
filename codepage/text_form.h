// What a file's bytes say of its form, gathered by the kernels in the loop that converts each
// block, so that the converter knows, once the file is read, whether a direction can convert it.
// Line ends (seen apart) tell DOS from Unix text; the code page is told by the letters: every
// byte from 0x80 up weighs for code page 437 / 850 (the DOS side) or ISO 8859-1 / Windows-1252
// (the Latin side), by how often the languages written in them use it there. The file's side is
// the sum, with a margin; the sums of its parts show a file whose parts disagree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codepage/utf8_check.h"

namespace voxa {

// Per byte value from 0x80: positive for the DOS side, negative for the Latin side.
extern const signed char kLetterWeights[128];
// 0xA0 after a letter weighs as the table says; before : ; ! ? >> or after << it is the
// no-break space of French typography; after anything else it weighs apart.
extern const signed char kNoBreakSpaceWeight;
extern const signed char kA0AfterNoLetterWeight;

// A verdict needs this much weight, a part of the file kPartWeight. A part is the kPartSpan
// bytes from a multiple of kPartSpan on: fixed spans close at vector ends, without counting
// letters. The parts disagree when the strong parts of the weaker side weigh at least a quarter
// of those of the other: a few words of the other side (a quote, a table of characters) are not
// enough.
inline constexpr std::int64_t kVerdictMargin = 12;
inline constexpr std::int32_t kPartWeight = 40;
inline constexpr std::uint64_t kPartSpan = 128;
inline constexpr std::int64_t kDisagreeingShare = 4;
// the vector kernels close a part at most once a vector, at a vector's start where the block
// starts at one, and sum a part's weights in 16-bit lanes
static_assert(kPartSpan % 32 == 0 && kPartSpan * 40 < 32768);

struct TextSigns {
    std::uint64_t bytes = 0;
    unsigned char head[4] = {};  // the first bytes of the file, for a byte-order mark
    std::uint64_t at = 0;     // the bytes signed: where the next block starts in what the kernels
                              // were given (for lat2dos, the file without the CRs of its CR LF)
    bool upper = false;       // a byte from 0x80 up
    std::int64_t weight = 0;  // their weights' sum
    std::uint64_t part = 0;   // the part being summed, as its start over kPartSpan
    std::int32_t part_weight = 0;  // ... and its weight so far
    std::int64_t dos_parts = 0;    // the weight of the parts whose letters say the DOS side
    std::int64_t latin_parts = 0;  // ... the Latin side, as a positive sum
    bool nul = false;              // a NUL byte: no text of one byte a character
    bool utf8_then_other = false;  // valid UTF-8 characters, then bytes that are not UTF-8
    unsigned char last = '\n';     // the last byte of the block before; the file follows a line end
    bool space_pending = false;    // 0xA0 ended the block before: the next byte weighs it
    unsigned char space_before = 0;  // ... and the byte before it
    Utf8Scan utf8;

    // the same whatever the blocks the file was cut into, and whichever kernel gathered them
    bool operator==(const TextSigns&) const = default;
};

// The first bytes, kept for the byte-order mark, and the count; by the caller, once a block.
void note_head(TextSigns& signs, const unsigned char* in, std::size_t n);

// A byte the kernels must look at: NUL, or from 0x80 up. The vector kernels find them with one
// compare, as bytes below 1 taken as signed.
inline bool is_marked(unsigned char byte) {
    return static_cast<signed char>(byte) < 1;
}

// The start and end of a block, around the kernel's loop.
void begin_signs(TextSigns& signs, const unsigned char* in, std::size_t n);
void end_signs(TextSigns& signs, const unsigned char* in, std::size_t n);

// The weight of each part goes to its side once it is strong enough to tell.
inline void close_part(TextSigns& signs) {
    if (signs.part_weight >= kPartWeight) {
        signs.dos_parts += signs.part_weight;
    } else if (signs.part_weight <= -kPartWeight) {
        signs.latin_parts -= signs.part_weight;
    }
    signs.part_weight = 0;
}

// The part `part` is the one summed from now on; a part without weights closes as nothing.
inline void open_part(TextSigns& signs, std::uint64_t part) {
    if (part != signs.part) {
        close_part(signs);
        signs.part = part;
    }
}

// The weight of the byte at `offset` in the file.
inline void add_weight(TextSigns& signs, std::uint64_t offset, int weight) {
    open_part(signs, offset / kPartSpan);
    signs.weight += weight;
    signs.part_weight += weight;
}

// in[i] = 0xA0, whose weight depends on the bytes around it.
void sign_no_break_space(TextSigns& signs, const unsigned char* in, std::size_t i, std::size_t n);

// in[i], a marked byte of the block of n bytes at `in`. Inline, since the kernels call it for
// every accented letter.
inline void sign_marked_byte(TextSigns& signs, const unsigned char* in, std::size_t i,
                             std::size_t n) {
    const unsigned char byte = in[i];
    if (!signs.utf8.invalid) {
        const bool had_characters = signs.utf8.multibyte;
        scan_utf8_byte(signs.utf8, byte);
        signs.utf8_then_other = signs.utf8.invalid && had_characters;
    }
    if (byte == 0) {
        signs.nul = true;
        return;
    }
    signs.upper = true;
    if (byte == 0xA0) {
        sign_no_break_space(signs, in, i, n);
        return;
    }
    add_weight(signs, signs.at + i, kLetterWeights[byte - 0x80]);
}

// An unmarked byte: only a UTF-8 character it cuts needs it.
inline void sign_plain_byte(TextSigns& signs, unsigned char byte) {
    if (signs.utf8.need > 0 && !signs.utf8.invalid) {
        const bool had_characters = signs.utf8.multibyte;
        scan_utf8_byte(signs.utf8, byte);
        signs.utf8_then_other = signs.utf8.invalid && had_characters;
    }
}

// in[i] of the block of n bytes, whatever it is.
inline void sign_byte(TextSigns& signs, const unsigned char* in, std::size_t i, std::size_t n) {
    if (is_marked(in[i])) {
        sign_marked_byte(signs, in, i, n);
    } else {
        sign_plain_byte(signs, in[i]);
    }
}

// The plain form of what the kernels gather: every byte in turn, a block of n bytes.
void sign_block_reference(TextSigns& signs, const unsigned char* in, std::size_t n);

// What a file is, once read (or as far as it was read).
enum class TextVerdict {
    ascii,            // no byte from 0x80 up: only the line ends can tell
    ibm,              // code page 437 or 850
    latin,            // ISO 8859-1 or Windows-1252
    doubt,            // bytes from 0x80 up, too few or too even to tell
    parts_disagree,   // a part of each side
    utf8,             // valid UTF-8 with bytes from 0x80 up, or with its byte-order mark
    utf8_then_other,  // UTF-8, then bytes that are not
    nul,              // a NUL byte: UTF-16 or UTF-32 without a byte-order mark, or not text
    utf16,            // by its byte-order mark
    utf32,
};

TextVerdict verdict_of(const TextSigns& signs);

// Only the byte-order mark of text wider than a byte: final once 4 bytes were seen, so the rest
// of such a file need not be read.
TextVerdict wide_text_of(const TextSigns& signs);

}  // namespace voxa
