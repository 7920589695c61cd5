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
};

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
