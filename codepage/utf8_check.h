// Whether a file that lat2dos is given is UTF-8 text rather than ISO 8859-1: its bytes are valid
// UTF-8 and hold at least one multi-byte character. French ISO 8859-1 text never is, since an
// accented letter followed by an ASCII byte is no valid UTF-8. The file is scanned block by block
// as it is converted, and a block may end inside a character.
#pragma once

#include <cstddef>

namespace voxa {

struct Utf8Scan {
    bool invalid = false;    // proven not UTF-8: the scan is over
    bool multibyte = false;  // at least one complete multi-byte character seen
    unsigned char need = 0;  // continuation bytes still to come for the character begun
    // the range of the next continuation byte, narrower after E0, ED, F0 and F4
    unsigned char low = 0x80;
    unsigned char high = 0xBF;

    bool operator==(const Utf8Scan&) const = default;
};

// One byte through the scan: the well-formed sequences of the Unicode standard, so no overlong
// form, no surrogate (ED A0..BF) and nothing above U+10FFFF.
inline void scan_utf8_byte(Utf8Scan& scan, unsigned char byte) {
    if (scan.need > 0) {
        if (byte < scan.low || byte > scan.high) {
            scan.invalid = true;
            return;
        }
        scan.low = 0x80;
        scan.high = 0xBF;
        if (--scan.need == 0) {
            scan.multibyte = true;
        }
        return;
    }
    if (byte < 0x80) {
        return;
    }
    if (byte >= 0xC2 && byte <= 0xDF) {
        scan.need = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        scan.need = 2;
        if (byte == 0xE0) {
            scan.low = 0xA0;  // below: an overlong form
        } else if (byte == 0xED) {
            scan.high = 0x9F;  // above: a surrogate
        }
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        scan.need = 3;
        if (byte == 0xF0) {
            scan.low = 0x90;  // below: an overlong form
        } else if (byte == 0xF4) {
            scan.high = 0x8F;  // above: beyond U+10FFFF
        }
    } else {
        scan.invalid = true;  // a continuation byte out of place, C0, C1 or F5 to FF
    }
}

// Feeds the next `n` bytes of the file to the scan; both versions return at once when it is over.
// They agree on whether the bytes are still valid and, while they are, on the whole state; once
// invalid, the other fields mean nothing.
void scan_utf8(Utf8Scan& scan, const unsigned char* in, std::size_t n);
void scan_utf8_reference(Utf8Scan& scan, const unsigned char* in, std::size_t n);

// After the whole file: valid UTF-8, not cut inside a character, with a multi-byte character.
inline bool is_utf8_text(const Utf8Scan& scan) {
    return !scan.invalid && scan.need == 0 && scan.multibyte;
}

}  // namespace voxa
