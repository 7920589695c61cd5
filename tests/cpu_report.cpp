// Prints the implementations of the line copier and of the conversion kernels that this processor
// runs, the fastest last: the emulated runs check that each processor model stops where it should.
#include <cstdio>

#include "codepage/kernels.h"
#include "dictool/line_copier.h"

int main() {
    std::fputs("copier:", stdout);
    for (const auto& kernels : voxa::copier_kernels().available()) {
        std::printf(" %s", kernels.name);
    }
    std::fputs("\nkernels:", stdout);
    for (const auto& kernels : voxa::conversion_kernels().available()) {
        std::printf(" %s", kernels.name);
    }
    std::fputs("\n", stdout);
    return 0;
}
