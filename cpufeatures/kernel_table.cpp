/*
 * Looks VOXA_KERNEL up once and keeps getenv's pointer, not a copy.
 */
#include "cpufeatures/kernel_table.h"

#include <cstdlib>

namespace voxa {

std::string_view forced_kernel_name() {
    static const char* const name = std::getenv("VOXA_KERNEL");
    return name != nullptr ? name : "";
}

}  // namespace voxa
