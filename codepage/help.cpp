/*
 * Answers the two informational requests of the converter, its usage text and its version lines,
 * on standard output. The caller has already settled the direction and passes it as to_latin; the
 * path the program was started under serves only to show a name in the usage lines. Writes go
 * unchecked one by one, and the single flush at the end decides the exit status.
 */
#include "codepage/help.h"

#include <cstdio>

#include "console/console.h"
#include "platform/platform.h"
#include "safefile/safe_file.h"  // console_text
#include "voxa/version.h"

namespace voxa {

std::string program_name(const std::string& invocation) {
    // Both separators count on every platform. "bin/lat2dos" has its last one at 3, so the name
    // starts at 4; a path ending in a separator gives an empty name, since substr accepts a start
    // equal to the length.
    const std::size_t slash = invocation.find_last_of("/\\");
    return slash == std::string::npos ? invocation : invocation.substr(slash + 1);
}

namespace {

void print_usage(const std::string& invocation, bool to_latin) {
    // Kept in a local so that c_str() stays valid for the three lines below. It is passed as an
    // argument, never as the format, so a % in a file name prints as itself.
    const std::string name = console_text(program_name(invocation));
    std::fputs("DOS2LAT / LAT2DOS\n\n", stdout);
    std::printf("Usage: %s file1 file2 file...\n", name.c_str());
    std::printf("       %s -f | --force [--] file1 file2 file...\n", name.c_str());
    std::printf("       %s --help | --version\n\n", name.c_str());
    std::fputs(to_latin ? "       Passe un fichier texte MSDOS au format UNIX: code page 437\n"
                          "       et CR-LF vers ISO 8859-1 et LF.\n\n"
                        : "       Passe un fichier texte UNIX au format MSDOS: ISO 8859-1\n"
                          "       et LF vers code page 437 et CR-LF.\n\n",
               stdout);
    // Shared by both directions. The French is written without accents: plain ASCII reads the same
    // under code page 437 and ISO 8859-1.
    std::fputs(
        "Un programme dont le nom (sans son repertoire) contient dos2lat passe au\n"
        "format UNIX, tout autre nom (lat2dos) au format MSDOS. Chaque fichier est\n"
        "converti sur place, du dernier nomme au premier; le premier echec arrete\n"
        "le traitement. Les noms sont pris tels quels: pour un fichier nomme\n"
        "--help, ecrire ./--help; pour un fichier nomme -f, ecrire -- -f.\n\n",
        stdout);
    std::fputs(
        "Les lettres accentuees disent la page de code: chaque octet a partir de\n"
        "0x80 pese pour la code page 437/850 ou pour l'ISO 8859-1/Windows-1252,\n"
        "selon l'usage du francais, de l'espagnol, de l'allemand, du portugais et\n"
        "de l'italien. Un fichier sans accent (ASCII) est juge a ses fins de ligne.\n\n",
        stdout);
    // The doubled backslash prints \r as two characters, so the tr command can be copied as shown.
    std::fputs(to_latin ? "Converti: la code page 437 ou 850, quelles que soient ses fins de\n"
                          "ligne, et l'ASCII avec des CR. Laisse tel quel, sans erreur: l'ISO\n"
                          "8859-1 sans CR, l'ASCII avec des LF seuls. Refuse: l'ISO 8859-1 ou\n"
                          "Windows-1252 avec des CR-LF (seules ses fins de ligne sont MSDOS:\n"
                          "tr -d '\\r' les ote).\n"
                        : "Converti: l'ISO 8859-1 ou Windows-1252, quelles que soient ses fins\n"
                          "de ligne, et l'ASCII avec des LF. Laisse tel quel, sans erreur: la\n"
                          "code page 437 ou 850, l'ASCII avec des CR-LF seuls.\n",
               stdout);
    std::fputs(
        "Refuse, fichier intact: l'UTF-8, l'UTF-16 et l'UTF-32 (avec ou sans BOM),\n"
        "un fichier avec un octet nul, un fichier dont les parties disent deux\n"
        "codes, et un fichier dont les lettres ne disent pas la page de code.\n"
        "Un fichier deja converti dans la meme commande est laisse tel quel.\n\n"
        "-f ou --force, avant les noms: convertit selon la table quoi que disent\n"
        "les lettres (seul l'UTF-16/32 avec BOM reste refuse).\n",
        stdout);
    std::fputs(
        "\nUn fichier en UTF-8 se passe d'abord en ISO 8859-1:\n"
        "    iconv -f UTF-8 -t ISO-8859-1 fichier > fichier.latin1\n",
        stdout);
    std::fputs(
        "\nCode de sortie: 0 si tous les fichiers ont ete convertis ou laisses tels\n"
        "quels, 1 sinon (un refus compris).\n",
        stdout);
    // The page follows the direction, not the name shown above: a renamed program that converts to
    // DOS still points to lat2dos. The temporary string lives until printf returns.
    std::printf("Voir: %s\n", manual_reference(to_latin ? "dos2lat" : "lat2dos").c_str());
}

}  // namespace

int print_converter_help_or_version(const std::string& invocation, bool to_latin,
                                    const char* request) {
    // Whatever is not a version request gets the usage; request is not checked further here. The
    // version lines macro must stay a string literal, as it is joined to the name at compile time.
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
