// The character knowledge of dos2lat / lat2dos: one byte of the IBM PC set (code page 437) to
// ISO 8859-1 and back. Every byte maps to exactly one byte; line ends are handled by the caller.
#pragma once

#include <array>

namespace voxa {

using ByteTable = std::array<unsigned char, 256>;

extern const ByteTable kIbmToLatinTable;
extern const ByteTable kLatinToIbmTable;

// The byte translations: one byte looked up in its table.
inline unsigned char ibm_to_latin(unsigned char byte) {
    return kIbmToLatinTable[byte];
}
inline unsigned char latin_to_ibm(unsigned char byte) {
    return kLatinToIbmTable[byte];
}

}  // namespace voxa
