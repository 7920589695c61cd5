/*
 * Asks the processor through CPUID which extensions it has and gathers the answers into one bit
 * set, computed at the first call and kept for later ones. AVX is counted only once XGETBV shows
 * that the system saves its registers, and AVX2 builds on that result. Other architectures get the
 * empty set.
 */
#include "cpufeatures/cpu_features.h"

#if VOXA_X86
#include <cpuid.h>
#endif

namespace voxa {
namespace {

#if VOXA_X86

bool bit(unsigned word, int n) {
    return ((word >> n) & 1u) != 0;
}

// The register state the operating system saves on a task switch (XCR0).
std::uint64_t saved_register_state() {
    unsigned low = 0;
    unsigned high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t{high} << 32) | low;
}

CpuFeatures read_cpu_features() {
    CpuFeatures found;
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    const auto highest = static_cast<unsigned>(__get_cpuid_max(0, nullptr));
    if (highest < 1) {
        return found;
    }
    __cpuid(1, eax, ebx, ecx, edx);
    const CpuFeatures leaf1[] = {
        bit(edx, 26) ? kCpuSse2 : CpuFeatures{},   bit(ecx, 0) ? kCpuSse3 : CpuFeatures{},
        bit(ecx, 9) ? kCpuSsse3 : CpuFeatures{},   bit(ecx, 19) ? kCpuSse4_1 : CpuFeatures{},
        bit(ecx, 20) ? kCpuSse4_2 : CpuFeatures{}, bit(ecx, 23) ? kCpuPopcnt : CpuFeatures{},
    };
    for (CpuFeatures f : leaf1) {
        found = found | f;
    }
    // AVX needs the instructions, XGETBV (OSXSAVE) and the saving of the SSE and AVX registers
    constexpr std::uint64_t kSseAndAvxState = 0x6;
    // Bit 27 must be tested before the call, since XGETBV faults without OSXSAVE. A saved state of
    // 0x7 passes the mask; 0x3 lacks the AVX bit and fails.
    const bool avx = bit(ecx, 28) && bit(ecx, 27) &&
                     (saved_register_state() & kSseAndAvxState) == kSseAndAvxState;
    if (avx) {
        found = found | kCpuAvx;
    }
    if (highest >= 7) {
        // Overwrites the leaf 1 registers, so AVX has to be settled before this.
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        if (avx && bit(ebx, 5)) {
            found = found | kCpuAvx2;
        }
        found = found | (bit(ebx, 3) ? kCpuBmi1 : CpuFeatures{}) |
                (bit(ebx, 8) ? kCpuBmi2 : CpuFeatures{});
    }
    // Extended leaves have a maximum of their own, unrelated to `highest`.
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000001u) {
        __cpuid(0x80000001u, eax, ebx, ecx, edx);
        if (bit(ecx, 5)) {
            found = found | kCpuLzcnt;  // named ABM by AMD
        }
    }
    return found;
}

#else

CpuFeatures read_cpu_features() {
    return {};
}

#endif

}  // namespace

CpuFeatures cpu_features() {
    static const CpuFeatures features = read_cpu_features();
    return features;
}

}  // namespace voxa
