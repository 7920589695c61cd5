#include <cstdio>

#include "dictool/dictool.h"

#ifndef VOXA_PLATFORM_TAG
#define VOXA_PLATFORM_TAG "unknown"
#endif

namespace voxa {
namespace {

constexpr const char* kRefusal = "\nAucune modification faite.\n";

}  // namespace

void print_version_banner(const ToolProfile& profile) {
    std::printf("\n%s V %s (%s)\n\n", profile.display_name, profile.version, VOXA_PLATFORM_TAG);
}

Confirmation confirm_changes(const ToolProfile& profile) {
    for (std::size_t i = 0; i < profile.intro_lines.size(); ++i) {
        if (i == 1) {
            std::printf(profile.intro_lines[i], dictionary_dir().c_str());
        } else {
            std::fputs(profile.intro_lines[i], stdout);
        }
    }
    char answer[80];
    for (;;) {
        std::fputs("\tVoulez-vous continuer (O/N) ? :", stdout);
        std::fflush(stdout);
        // at most 77 characters a read: the rest of a long answer is the next answer
        if (std::fgets(answer, 78, stdin) == nullptr) {
            return Confirmation::refuse;  // no answer will ever come
        }
        switch (static_cast<signed char>(answer[0])) {
            case 'Y':
            case 'y':
            case 'J':
            case 'j':
            case 'O':
            case 'o':
                return Confirmation::proceed;
            case 'N':
            case 'n':
                return Confirmation::refuse;
            default:
                break;
        }
    }
}

int run_dictionary_tool(const ToolProfile& profile, const char* invocation_path) {
    find_dictionary_dir(invocation_path);
    print_version_banner(profile);
    if (confirm_changes(profile) == Confirmation::refuse) {
        std::fputs(kRefusal, stdout);
        return 1;
    }
    return rewrite_letter_files(profile);
}

}  // namespace voxa
