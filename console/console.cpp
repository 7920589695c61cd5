#include "console/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "messages/cause_text.h"
#include "platform/failure_cause.h"
#include "platform/platform.h"  // is_host_help_option

#ifndef VOXA_PLATFORM_TAG
#define VOXA_PLATFORM_TAG "unknown"
#endif
#ifndef VOXA_MANUAL_IN_README
#define VOXA_MANUAL_IN_README 0
#endif

namespace voxa {

bool flush_standard_output() {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
        return true;
    }
    // errno still tells the write that failed, now or at an earlier flush of the buffer: the
    // calls since succeeded, or failed in ways that name no cause (no attribute, no such file)
    std::fprintf(stderr, "Erreur d'ecriture sur la sortie standard !%s\n",
                 cause_text(stream_failure_cause(errno)));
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

std::string manual_reference(const char* page) {
    return VOXA_MANUAL_IN_README ? std::string("README.md") : std::string("man ") + page;
}

}  // namespace voxa
