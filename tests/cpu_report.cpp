// Prints the builds of the line copier and the conversion kernels that this processor runs, the
// fastest last: the emulated runs check that each processor model stops where it should.
#include <cstdio>

#include "codepage/kernels.h"
#include "dictool/line_copier.h"

int main() {
    const char* const copier_names[] = {"baseline", "ssse3", "avx2"};
    std::fputs("copier:", stdout);
    for (voxa::CopierIsa isa : voxa::runnable_copier_isas()) {
        std::printf(" %s", copier_names[static_cast<int>(isa)]);
    }
    std::fputs("\nkernels:", stdout);
    for (const voxa::KernelSet& kernels : voxa::available_kernels()) {
        std::printf(" %s", kernels.name);
    }
    std::fputs("\n", stdout);
    return 0;
}
