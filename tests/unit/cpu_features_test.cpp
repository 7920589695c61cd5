#include "cpufeatures/cpu_features.h"

#include <gtest/gtest.h>

#include "cpufeatures/kernel_table.h"
#include "dictool/line_copier.h"

namespace voxa {
namespace {

// What a target list turns on, with what the compiler implies: a kernel built for "avx2" may
// use SSE4.2 and POPCNT instructions as well, so a processor must have them to run it.
static_assert(cpu_features_of_target("sse2") == kCpuSse2);
static_assert(cpu_features_of_target("ssse3") == (kCpuSsse3 | kCpuSse3 | kCpuSse2));
static_assert(cpu_features_of_target("sse4.2").includes(kCpuPopcnt | kCpuSse4_1 | kCpuSsse3));
static_assert(cpu_features_of_target("avx2") == (kCpuAvx2 | kCpuAvx | kCpuSse4_2 | kCpuPopcnt |
                                                 kCpuSse4_1 | kCpuSsse3 | kCpuSse3 | kCpuSse2));
static_assert(cpu_features_of_target("avx2,bmi,bmi2,lzcnt,popcnt") ==
              (cpu_features_of_target("avx2") | kCpuBmi1 | kCpuBmi2 | kCpuLzcnt));
static_assert(cpu_features_of_target("bmi,lzcnt") == (kCpuBmi1 | kCpuLzcnt));
static_assert(cpu_features_of_target("") == CpuFeatures{});

TEST(CpuFeatures, WhatIsFoundHoldsTogether) {
    const CpuFeatures found = cpu_features();
#if VOXA_X86 && defined(__x86_64__)
    EXPECT_TRUE(found.includes(kCpuSse2)) << "x86-64 always has SSE2";
#endif
    // AVX2 is counted only where the registers it needs are saved
    if (found.includes(kCpuAvx2)) {
        EXPECT_TRUE(found.includes(kCpuAvx));
    }
    // the copier's baseline runs everywhere, and it is first
    ASSERT_FALSE(copier_kernels().available().empty());
    EXPECT_STREQ(copier_kernels().available().front().name, "baseline");
}

// A table keeps, in their order, those whose needs this processor meets: the last of them is the
// fastest, and a name is found only among them.
TEST(KernelTable, OffersWhatThisProcessorRunsInOrder) {
    const Implementation<int> all[] = {
        {"plain", {}, 1},
        {"beyond-any-processor", CpuFeatures{~0u}, 2},
        {"found", cpu_features(), 3},
    };
    const KernelTable<int> table(all);
    ASSERT_EQ(table.available().size(), 2u);
    EXPECT_STREQ(table.available()[0].name, "plain");
    EXPECT_EQ(table.fastest().functions, 3);
    EXPECT_EQ(table.find("beyond-any-processor"), nullptr);
    ASSERT_NE(table.find("plain"), nullptr);
    EXPECT_EQ(table.find("plain")->functions, 1);
    EXPECT_EQ(table.find(""), nullptr);
}

}  // namespace
}  // namespace voxa
