// The block kernels of dos2lat / lat2dos: the plain reference and vector versions for the CPUs
// that have the instructions. Every one gives the reference's output for every input.
#pragma once

#include <cstddef>

#include "codepage/text_form.h"
#include "cpufeatures/kernel_table.h"

namespace voxa {

// Converts the n bytes at `in` into `out`, which does not overlap them, and returns the number
// written; it may leave anything in the room of `out` past them. In the same loop it adds what
// the bytes say of the text to `signs` (all but the head, which the caller notes). A kernel keeps
// no state between calls but the signs, so a file may be cut into blocks anywhere.
using BlockKernel = std::size_t (*)(const unsigned char* in, std::size_t n, unsigned char* out,
                                    TextSigns& signs);

// IBM PC text to Unix text: drops every CR, wherever it stands, and maps the other bytes by
// ibm_to_latin. `out` needs room for n bytes.
std::size_t dos_to_unix_reference(const unsigned char* in, std::size_t n, unsigned char* out,
                                  TextSigns& signs);

// Unix text to IBM PC text: writes a CR before every LF and maps every byte by latin_to_ibm.
// `out` needs room for unix_to_dos_max_output(n) bytes.
std::size_t unix_to_dos_reference(const unsigned char* in, std::size_t n, unsigned char* out,
                                  TextSigns& signs);
constexpr std::size_t unix_to_dos_max_output(std::size_t n) {
    return 2 * n;
}

// One implementation of both directions.
struct ConversionKernels {
    BlockKernel dos_to_unix;
    BlockKernel unix_to_dos;
};

// reference, then avx2 on x86 where the processor has it; the program runs
// conversion_kernels().chosen().
const KernelTable<ConversionKernels>& conversion_kernels();

}  // namespace voxa
