// The block kernels of dos2lat / lat2dos: the plain reference and vector versions for the CPUs
// that have the instructions. Every one gives the reference's output for every input.
#pragma once

#include <cstddef>
#include <span>

#include "cpufeatures/cpu_features.h"

namespace voxa {

// Converts the n bytes at `in` into `out` and returns the number written; it may leave anything
// in the room of `out` past them. `out` either does not overlap `in` or lies where the direction
// below allows, so that a block can be converted in the buffer it was read into. A kernel keeps
// no state between calls, so a file may be cut into blocks anywhere.
using BlockKernel = std::size_t (*)(const unsigned char* in, std::size_t n, unsigned char* out);

// IBM PC text to Unix text: drops every CR, wherever it stands, and maps the other bytes by
// ibm_to_latin. `out` needs room for n bytes; it may also be `in` itself.
std::size_t dos_to_unix_reference(const unsigned char* in, std::size_t n, unsigned char* out);

// Unix text to IBM PC text: writes a CR before every LF and maps every byte by latin_to_ibm.
// `out` needs room for unix_to_dos_max_output(n) bytes; `in` may also lie in the same buffer at
// out + n or further up, as in the upper half of that room.
std::size_t unix_to_dos_reference(const unsigned char* in, std::size_t n, unsigned char* out);
constexpr std::size_t unix_to_dos_max_output(std::size_t n) {
    return 2 * n;
}

struct KernelSet {
    const char* name;
    CpuFeatures needs;  // what the processor must offer to run them
    BlockKernel dos_to_unix;
    BlockKernel unix_to_dos;
};

// Those this CPU can run, the reference first and the fastest last.
std::span<const KernelSet> available_kernels();

// The fastest of them, chosen once per process.
const KernelSet& fastest_kernels();

}  // namespace voxa
