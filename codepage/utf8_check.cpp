#include "codepage/utf8_check.h"

#include <bit>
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

// The index of the first byte of a word whose high bit is set, in memory order.
inline std::size_t first_marked_byte(std::uint64_t high_bits) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(high_bits)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(high_bits)) / 8;
    }
}

}  // namespace

void scan_utf8_reference(Utf8Scan& scan, const unsigned char* in, std::size_t n) {
    for (std::size_t i = 0; i < n && !scan.invalid; ++i) {
        scan_byte(scan, in[i]);
    }
}

// Between characters it passes over ASCII a word at a time and checks a character that lies
// whole in the block in one go; only a character cut by the block's edge goes byte by byte.
void scan_utf8(Utf8Scan& scan, const unsigned char* in, std::size_t n) {
    std::size_t i = 0;
    // the end of a character begun in the previous block
    while (i < n && scan.need > 0 && !scan.invalid) {
        scan_byte(scan, in[i++]);
    }
    while (i < n && !scan.invalid) {
        while (n - i >= 32 && ((load_word(in + i) | load_word(in + i + 8) | load_word(in + i + 16) |
                                load_word(in + i + 24)) &
                               kHighBits) == 0) {
            i += 32;
        }
        while (n - i >= 8) {
            const std::uint64_t high = load_word(in + i) & kHighBits;
            if (high != 0) {
                i += first_marked_byte(high);
                break;
            }
            i += 8;
        }
        while (i < n && in[i] < 0x80) {
            ++i;
        }
        if (i == n) {
            return;
        }
        const unsigned char lead = in[i];
        const std::size_t length = lead < 0xC2   ? 0
                                   : lead < 0xE0 ? 2
                                   : lead < 0xF0 ? 3
                                   : lead < 0xF5 ? 4
                                                 : 0;
        if (length == 0 || n - i < length) {
            // not a lead byte, or a character that the next block ends
            while (i < n && !scan.invalid) {
                scan_byte(scan, in[i++]);
            }
            return;
        }
        const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
        bool valid = in[i + 1] >= low && in[i + 1] <= high;
        for (std::size_t k = 2; k < length; ++k) {
            valid = valid && (in[i + k] & 0xC0) == 0x80;
        }
        if (!valid) {
            scan.invalid = true;
            return;
        }
        scan.multibyte = true;
        i += length;
    }
}

}  // namespace voxa
