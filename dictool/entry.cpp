#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>

#include "dictool/dictool.h"
#include "dictool/line_copier.h"
#include "messages/cause_text.h"
#include "platform/failure_cause.h"
#include "platform/platform.h"

namespace voxa {
namespace {

constexpr const char* kRefusal = "\nAucune modification faite.\n";

}  // namespace

void print_version_banner(const ToolProfile& profile) {
    std::printf("\n%s V %s (%s)\n\n", profile.display_name, profile.version, platform_tag());
}

Confirmation confirm_changes(const ToolProfile& profile) {
    std::printf("%s va modifier tous les fichiers [a-z].dic presents\n", profile.intro_name);
    std::printf("dans le repertoire %s.\n\n", console_text(dictionary_dir()).c_str());
    for (const char* line : profile.intro_lines) {
        std::fputs(line, stdout);
    }
    for (const char* line : profile.intro_closing) {
        std::fputs(line, stdout);
    }
    char answer[80];
    for (;;) {
        std::fputs("\tVoulez-vous continuer (O/N) ? :", stdout);
        // nothing is changed on the word of a user who could not read what it means
        if (!flush_standard_output()) {
            return Confirmation::unseen;
        }
        // at most 77 characters a read: the rest of a long answer is the next answer
        if (std::fgets(answer, 78, stdin) == nullptr) {
            if (std::ferror(stdin) != 0) {
                std::fprintf(stderr, "Erreur de lecture de l'entree standard !%s\n",
                             cause_text(stream_failure_cause(errno)));
            }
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

int dictionary_tool_main(const ToolProfile& profile, int argc, char** argv) {
    ProgramArguments arguments(argc, argv);
    if (asks_help_or_version(arguments.count(), arguments.values())) {
        return print_help_or_version(profile, arguments.values()[1]);
    }
    return run_dictionary_tool(profile, arguments.values()[0]);
}

int run_dictionary_tool(const ToolProfile& profile, const char* invocation_path) {
    // Whatever escapes ends the run like any failure: the pending temporary file has gone with
    // the unwinding, and the letters done stay done.
    try {
        if (!copier_kernels().forced_name_is_available()) {
            return 1;
        }
        find_dictionary_dir(invocation_path);
        print_version_banner(profile);
        switch (confirm_changes(profile)) {
            case Confirmation::proceed:
                return rewrite_letter_files(profile);
            case Confirmation::refuse:
                std::fputs(kRefusal, stdout);
                flush_standard_output();
                return 1;
            case Confirmation::unseen:
                return 1;
        }
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fputs("Pas assez de memoire !\n", stderr);
    } catch (...) {
        std::fflush(stdout);
        std::fputs("Erreur interne, arret !\n", stderr);
    }
    return 1;
}

}  // namespace voxa
