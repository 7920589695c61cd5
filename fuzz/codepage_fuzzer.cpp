// The conversion kernels against a conversion one byte at a time through the lookup functions:
// the whole input at once and cut into blocks anywhere, each into an output buffer of exactly the
// promised size so that a write past it is caught. Every kernel this CPU can run is held to it, and
// lat2dos's fast UTF-8 scan to the plain one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codepage/kernels.h"
#include "codepage/tables.h"
#include "codepage/utf8_check.h"

namespace {

using Kernel = voxa::BlockKernel;
using Bytes = std::basic_string<unsigned char>;
// Named as the tests name the two ways, after the programs: lat2dos's output needs more room.
enum class Direction { dos2lat, lat2dos };

std::size_t room_for(Direction direction, std::size_t n) {
    return direction == Direction::lat2dos ? voxa::unix_to_dos_max_output(n) : n;
}

Bytes plain_ibm_to_latin(const unsigned char* in, std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) {
        if (in[i] != '\r') {
            out += voxa::ibm_to_latin(in[i]);
        }
    }
    return out;
}

Bytes plain_latin_to_ibm(const unsigned char* in, std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) {
        if (in[i] == '\n') {
            out += '\r';
        }
        out += voxa::latin_to_ibm(in[i]);
    }
    return out;
}

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// One call into a buffer of exactly `room` bytes of its own, so AddressSanitizer sees any write
// past it.
Bytes run_once(Kernel kernel, const unsigned char* in, std::size_t n, std::size_t room,
               voxa::TextSigns& signs) {
    std::unique_ptr<unsigned char[]> out(new unsigned char[room == 0 ? 1 : room]);
    const std::size_t written = kernel(in, n, out.get(), signs);
    require(written <= room);
    return Bytes(out.get(), written);
}

// The input cut into blocks of `block` bytes, converted one after the other: the kernels keep no
// state between calls but the signs.
Bytes run_in_blocks(Kernel kernel, const unsigned char* in, std::size_t size, std::size_t block,
                    Direction direction, voxa::TextSigns& signs) {
    Bytes out;
    for (std::size_t at = 0; at < size; at += block) {
        const std::size_t n = size - at < block ? size - at : block;
        out += run_once(kernel, in + at, n, room_for(direction, n), signs);
    }
    return out;
}

// The signs too must be those of the reference kernel, whole or cut.
void check(Kernel kernel, const unsigned char* in, std::size_t size, std::size_t block,
           Direction direction, const Bytes& wanted, const voxa::TextSigns& wanted_signs) {
    voxa::TextSigns whole;
    require(run_once(kernel, in, size, room_for(direction, size), whole) == wanted);
    require(whole == wanted_signs);
    voxa::TextSigns cut;
    require(run_in_blocks(kernel, in, size, block, direction, cut) == wanted);
    require(cut == wanted_signs);
}

// Whether the scan ends valid, and with what state: the fast and the plain scan must agree, fed
// whole or in blocks.
void check_utf8_scan(const unsigned char* in, std::size_t size, std::size_t block) {
    voxa::Utf8Scan reference;
    voxa::scan_utf8_reference(reference, in, size);
    for (std::size_t piece : {size + 1, block}) {
        voxa::Utf8Scan fast;
        for (std::size_t at = 0; at < size; at += piece) {
            voxa::scan_utf8(fast, in + at, size - at < piece ? size - at : piece);
        }
        require(fast.invalid == reference.invalid);
        if (!reference.invalid) {
            require(fast.multibyte == reference.multibyte && fast.need == reference.need &&
                    fast.low == reference.low && fast.high == reference.high);
        }
    }
}

}  // namespace

// The first byte chooses the block size of the cut run (1 to 256) and where in memory the input
// starts, since vector kernels take aligned and unaligned data apart.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t block = std::size_t{data[0]} + 1;
    const std::size_t shift = data[0] % 64;
    const std::size_t n = size - 1;
    // the input ends where its allocation ends: a read past it is caught as well
    std::vector<unsigned char> storage(shift + n);
    if (n > 0) {
        std::memcpy(storage.data() + shift, data + 1, n);
    }
    const unsigned char* in = storage.data() + shift;

    const Bytes to_latin = plain_ibm_to_latin(in, n);
    const Bytes to_ibm = plain_latin_to_ibm(in, n);
    voxa::TextSigns signs;
    voxa::sign_block_reference(signs, in, n);
    check(voxa::dos_to_unix_reference, in, n, block, Direction::dos2lat, to_latin, signs);
    check(voxa::unix_to_dos_reference, in, n, block, Direction::lat2dos, to_ibm, signs);
    check_utf8_scan(in, n, block);
    for (const auto& kernels : voxa::conversion_kernels().available()) {
        check(kernels.functions.dos_to_unix, in, n, block, Direction::dos2lat, to_latin, signs);
        check(kernels.functions.unix_to_dos, in, n, block, Direction::lat2dos, to_ibm, signs);
    }
    return 0;
}
