#include "codepage/help.h"

#include <cstdio>

#include "console/console.h"
#include "safefile/platform.h"
#include "safefile/safe_file.h"  // console_text
#include "voxa/version.h"

namespace voxa {

std::string program_name(const std::string& invocation) {
    const std::size_t slash = invocation.find_last_of("/\\");
    return slash == std::string::npos ? invocation : invocation.substr(slash + 1);
}

namespace {

void print_usage(const std::string& invocation, bool to_latin) {
    const std::string name = console_text(program_name(invocation));
    std::fputs("DOS2LAT / LAT2DOS\n\n", stdout);
    std::printf("Usage: %s file1 file2 file...\n", name.c_str());
    std::printf("       %s --help | --version\n\n", name.c_str());
    std::fputs(to_latin ? "       Passe un fichier texte MSDOS au format UNIX: code page 437\n"
                          "       et CR-LF vers ISO 8859-1 et LF.\n\n"
                        : "       Passe un fichier texte UNIX au format MSDOS: ISO 8859-1\n"
                          "       et LF vers code page 437 et CR-LF.\n\n",
               stdout);
    std::fputs(
        "Un programme dont le nom (sans son repertoire) contient dos2lat passe au\n"
        "format UNIX, tout autre nom (lat2dos) au format MSDOS. Chaque fichier est\n"
        "converti sur place, du dernier nomme au premier; le premier echec arrete\n"
        "le traitement. Les noms sont pris tels quels: pour un fichier nomme\n"
        "--help, ecrire ./--help.\n\n",
        stdout);
    std::fputs(to_latin ? "Un fichier deja en ISO 8859-1 sans CR, ou en ASCII avec des LF seuls,\n"
                        : "Un fichier deja en code page 437, ou en ASCII avec des CR-LF seuls,\n",
               stdout);
    std::fputs(
        "est laisse tel quel, sans erreur; de meme un fichier deja converti dans la\n"
        "meme commande. Pour le convertir quand meme: voir le manuel. Un fichier en\n"
        "UTF-16 ou UTF-32 est laisse intact.\n",
        stdout);
    if (!to_latin) {
        std::fputs(
            "\nUn fichier en UTF-8 est laisse intact; le passer d'abord en ISO 8859-1:\n"
            "    iconv -f UTF-8 -t ISO-8859-1 fichier > fichier.latin1\n",
            stdout);
    }
    std::fputs(
        "\nCode de sortie: 0 si tous les fichiers ont ete convertis ou laisses tels\n"
        "quels, 1 sinon.\n",
        stdout);
    std::printf("Voir: %s\n", manual_reference(to_latin ? "dos2lat" : "lat2dos").c_str());
}

}  // namespace

int print_converter_help_or_version(const std::string& invocation, bool to_latin,
                                    const char* request) {
    if (asks_version(request)) {
        // named as installed for its direction, as Debian and GNU tools give their version
        std::fputs(
            to_latin ? "dos2lat" VOXA_PACKAGE_VERSION_LINES : "lat2dos" VOXA_PACKAGE_VERSION_LINES,
            stdout);
    } else {
        print_usage(invocation, to_latin);
    }
    // the answer is all the program was asked for: it must have reached its reader
    return flush_standard_output() ? 0 : 1;
}

}  // namespace voxa
