#include "console/console.h"

#include <cstdio>
#include <cstring>

#include "safefile/safe_file.h"  // is_host_help_option

#ifndef VOXA_PLATFORM_TAG
#define VOXA_PLATFORM_TAG "unknown"
#endif

namespace voxa {

bool flush_standard_output() {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
        return true;
    }
    std::fputs("Erreur d'ecriture sur la sortie standard !\n", stderr);
    return false;
}

bool asks_help_or_version(int argc, char** argv) {
    return argc == 2 && argv[1] != nullptr &&
           (std::strcmp(argv[1], "--help") == 0 || asks_version(argv[1]) ||
            is_host_help_option(argv[1]));
}

bool asks_version(const char* request) {
    return std::strcmp(request, "--version") == 0;
}

const char* platform_tag() {
    return VOXA_PLATFORM_TAG;
}

}  // namespace voxa
