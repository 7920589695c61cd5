#include "codepage/utf8_check.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace voxa {
namespace {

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
        scan_utf8_byte(scan, in[i]);
    }
}

// Between characters it passes over ASCII a word at a time and checks a character that lies
// whole in the block in one go; only a character cut by the block's edge goes byte by byte.
void scan_utf8(Utf8Scan& scan, const unsigned char* in, std::size_t n) {
    std::size_t i = 0;
    // the end of a character begun in the previous block
    while (i < n && scan.need > 0 && !scan.invalid) {
        scan_utf8_byte(scan, in[i++]);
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
                scan_utf8_byte(scan, in[i++]);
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
