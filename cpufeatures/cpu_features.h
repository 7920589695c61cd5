// The instruction-set extensions a fast kernel may be built for, and those this processor offers.
//
// An implementation names its extensions once, in the list its target attribute takes:
//
//     #define VOXA_AVX2_COPIER "avx2,bmi,bmi2,lzcnt,popcnt"
//     VOXA_TARGET(VOXA_AVX2_COPIER) void copy(...);
//     constexpr CpuFeatures needs = cpu_features_of_target(VOXA_AVX2_COPIER);
//
// and runs only where cpu_features().includes(needs) (KernelTable in kernel_table.h sees to it).
// The list is read at compile time, with everything each name makes the compiler use besides (avx2
// brings AVX, SSE4.2 and POPCNT), and a name the reader does not know does not compile: what the
// kernel is built for and what is checked before it runs cannot drift apart.
#pragma once

#include <cstdint>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#define VOXA_X86 1
#else
#define VOXA_X86 0
#endif

#define VOXA_TARGET(list) __attribute__((target(list)))

namespace voxa {

struct CpuFeatures {
    std::uint32_t bits = 0;

    constexpr bool includes(CpuFeatures other) const { return (bits & other.bits) == other.bits; }
    constexpr CpuFeatures operator|(CpuFeatures other) const { return {bits | other.bits}; }
    friend constexpr bool operator==(CpuFeatures, CpuFeatures) = default;
};

// One bit each. kCpuAvx stands for the instructions and for the operating system saving the
// 256-bit registers, without which they fault; AVX2 is only counted where AVX is usable.
inline constexpr CpuFeatures kCpuSse2{1u << 0};
inline constexpr CpuFeatures kCpuSse3{1u << 1};
inline constexpr CpuFeatures kCpuSsse3{1u << 2};
inline constexpr CpuFeatures kCpuSse4_1{1u << 3};
inline constexpr CpuFeatures kCpuSse4_2{1u << 4};
inline constexpr CpuFeatures kCpuPopcnt{1u << 5};
inline constexpr CpuFeatures kCpuAvx{1u << 6};
inline constexpr CpuFeatures kCpuAvx2{1u << 7};
inline constexpr CpuFeatures kCpuBmi1{1u << 8};
inline constexpr CpuFeatures kCpuBmi2{1u << 9};
inline constexpr CpuFeatures kCpuLzcnt{1u << 10};

namespace cpu_detail {

struct TargetName {
    std::string_view name;
    CpuFeatures enables;
};

// The names of the target attribute and what each turns on, as GCC and clang imply them.
inline constexpr CpuFeatures kTargetSse3 = kCpuSse3 | kCpuSse2;
inline constexpr CpuFeatures kTargetSsse3 = kCpuSsse3 | kTargetSse3;
inline constexpr CpuFeatures kTargetSse4_1 = kCpuSse4_1 | kTargetSsse3;
inline constexpr CpuFeatures kTargetSse4_2 = kCpuSse4_2 | kCpuPopcnt | kTargetSse4_1;
inline constexpr CpuFeatures kTargetAvx = kCpuAvx | kTargetSse4_2;
inline constexpr TargetName kTargetNames[] = {
    {"sse2", kCpuSse2},        {"sse3", kTargetSse3},
    {"ssse3", kTargetSsse3},   {"sse4.1", kTargetSse4_1},
    {"sse4.2", kTargetSse4_2}, {"popcnt", kCpuPopcnt},
    {"avx", kTargetAvx},       {"avx2", kCpuAvx2 | kTargetAvx},
    {"bmi", kCpuBmi1},         {"bmi2", kCpuBmi2},
    {"lzcnt", kCpuLzcnt},
};

// Reached only for a name missing above, which makes the constant evaluation fail.
inline CpuFeatures unknown_target_name() {
    return {};
}

}  // namespace cpu_detail

// What a comma-separated target list such as "avx2,bmi" makes the compiler use.
consteval CpuFeatures cpu_features_of_target(std::string_view list) {
    CpuFeatures all;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        bool known = false;
        CpuFeatures enables;
        for (const cpu_detail::TargetName& entry : cpu_detail::kTargetNames) {
            if (entry.name == name) {
                known = true;
                enables = entry.enables;
            }
        }
        all = all | (known ? enables : cpu_detail::unknown_target_name());
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return all;
}

// What this processor and its operating system let a program use, read once; nothing beyond
// the baseline on other architectures than x86.
CpuFeatures cpu_features();

}  // namespace voxa
