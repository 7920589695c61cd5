// The implementations of the two conversion kernels: the plain reference and vector versions for
// the CPUs that have the instructions. Every one gives the reference's output for every input.
#pragma once

#include <cstddef>
#include <span>

namespace voxa {

// Same contract as convert_ibm_to_latin / convert_latin_to_ibm in convert.h; like them, a kernel
// may leave anything in the room of `out` past the bytes it counts.
using ConvertKernel = std::size_t (*)(const unsigned char* in, std::size_t n, unsigned char* out);

struct KernelSet {
    const char* name;
    ConvertKernel ibm_to_latin;
    ConvertKernel latin_to_ibm;
};

// Those this CPU can run, the reference first and the fastest last.
std::span<const KernelSet> available_kernels();

// The fastest of them, chosen once per process.
const KernelSet& fastest_kernels();

}  // namespace voxa
