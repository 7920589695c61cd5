#include <cstdio>

#include "dictool/dictool.h"
#include "voxa/version.h"

#ifndef VOXA_EXECUTABLE_SUFFIX
#define VOXA_EXECUTABLE_SUFFIX ""
#endif

namespace voxa {
namespace {

void print_usage(const ToolProfile& profile) {
    std::printf("Usage: %s%s [--help | --version]\n\n", profile.executable_name,
                VOXA_EXECUTABLE_SUFFIX);
    std::fputs(profile.help_summary, stdout);
    std::fputs(
        "Les fichiers a.dic a z.dic sont reecrits sur place, apres confirmation\n"
        "(O/N). Tout autre argument est ignore.\n\n"
        "Le dictionnaire est cherche dans cet ordre:\n"
        "    - dans le repertoire precise par la variable d'environnement VOXA,\n"
        "    - dans le sous-repertoire 'lexique' du repertoire du programme,\n"
        "      s'il contient a.dic,\n"
        "    - dans le repertoire /usr/local/lib/voxa, s'il contient a.dic,\n"
        "    - dans le repertoire courant.\n\n"
        "Code de sortie: 0 si les 26 fichiers ont ete reecrits, 1 sinon.\n",
        stdout);
    std::printf("Voir: %s\n", manual_reference(profile.executable_name).c_str());
}

}  // namespace

int print_help_or_version(const ToolProfile& profile, const char* request) {
    if (asks_version(request)) {
        // the package's version, as Debian and GNU tools give it; the banner keeps its own
        std::printf("%s" VOXA_PACKAGE_VERSION_LINES, profile.executable_name);
    } else {
        print_usage(profile);
    }
    // the answer is all these programs were asked for: it must have reached its reader
    return flush_standard_output() ? 0 : 1;
}

}  // namespace voxa
