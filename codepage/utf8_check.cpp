#include "codepage/utf8_check.h"

#include <cstdint>
#include <cstring>

namespace voxa {
namespace {

// One byte through the scan: the well-formed sequences of the Unicode standard, so no overlong
// form, no surrogate (ED A0..BF) and nothing above U+10FFFF.
inline void scan_byte(Utf8Scan& scan, unsigned char byte) {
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

constexpr std::uint64_t kHighBits = 0x8080808080808080u;

inline std::uint64_t load_word(const unsigned char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

}  // namespace

void scan_utf8_reference(Utf8Scan& scan, const unsigned char* in, std::size_t n) {
    for (std::size_t i = 0; i < n && !scan.invalid; ++i) {
        scan_byte(scan, in[i]);
    }
}

void scan_utf8(Utf8Scan& scan, const unsigned char* in, std::size_t n) {
    std::size_t i = 0;
    while (i < n && !scan.invalid) {
        if (scan.need == 0) {
            // between characters: pass over ASCII 32, then 8 bytes at a time
            while (n - i >= 32 && ((load_word(in + i) | load_word(in + i + 8) |
                                    load_word(in + i + 16) | load_word(in + i + 24)) &
                                   kHighBits) == 0) {
                i += 32;
            }
            while (n - i >= 8 && (load_word(in + i) & kHighBits) == 0) {
                i += 8;
            }
            if (i == n) {
                break;
            }
        }
        scan_byte(scan, in[i++]);
    }
}

}  // namespace voxa
