/*
 * Builds the header and footer of one letter as strings, then hands each whole to the
 * FileReplacement in a single write. The text depends on the letter alone, so a letter gives the
 * same bytes on each run. The writers return nothing: whether a write failed is for the holder of
 * the replacement to ask.
 */
#include "dictool/frame.h"

#include <string>

#include "safefile/safe_file.h"

namespace voxa {
namespace {

// Every line starts with '#': the comment filters drop the frame again, so a second run
// replaces it instead of stacking a new one.
constexpr const char* kNoticeParagraphs[][5] = {
    {"#  Ce fichier fait partie du Voxa, liste de mots de la langue",
     "#  francaise. Chaque fichier de lettre en rassemble les entrees",
     "#  qui commencent par sa lettre, une entree par ligne, sans",
     "#  autre commentaire que cet entete et les lignes de la fin."},
    {"#  Cette version de distribution est faite par headmark a",
     "#  partir de la liste de travail : ne la modifiez pas a la main."},
    {"#  La liste peut etre copiee et distribuee librement, pourvu",
     "#  qu'elle reste entiere et garde ces lignes d'entete.",
     "#  Elle est fournie telle quelle, sans aucune garantie.",
     "#  Envoyez corrections et mots nouveaux aux responsables de la",
     "#  liste de travail, et non a partir de cette version."},
};

// Takes a to z only, unchecked: in ASCII 'a' is 97 and 'A' is 65.
char capital(char letter) {
    return static_cast<char>(letter - 32);
}

std::string rule(char letter) {
    return "#" + std::string(72, capital(letter)) + "\n";
}

}  // namespace

std::string letter_header(char letter) {
    const std::string indent(27, ' ');
    std::string text = rule(letter);
    text += "#" + indent + "+----------+\n";
    text += "#" + indent + "|  Le Voxa |\n";
    text += "#" + indent + "+----------+\n";
    text += "#\n";
    text += "#" + indent + "La Lettre  " + capital(letter) + "\n";
    text += "#\n#\n";
    bool first = true;
    for (const auto& paragraph : kNoticeParagraphs) {
        // Separators go between paragraphs only: 4 + 2 + 5 lines and 2 separators make 13 of the
        // header's 24 lines.
        if (!first) {
            text += "#\n";
        }
        first = false;
        for (const char* line : paragraph) {
            // A paragraph shorter than five lines leaves null pointers at its row's end, three in
            // the second, and std::string must not be built from one.
            if (line != nullptr) {
                text += std::string(line) + "\n";
            }
        }
    }
    text += "#\n#\n";
    return text + rule(letter);
}

std::string letter_footer(char letter) {
    // Starting from a std::string makes each + append.
    return std::string("#\n#             Le Voxa - Fin de la lettre ") + capital(letter) + " -\n" +
           rule(letter);
}

void write_letter_header(char letter, FileReplacement& out) {
    out.write(letter_header(letter));
}

void write_letter_footer(char letter, FileReplacement& out) {
    out.write(letter_footer(letter));
}

}  // namespace voxa
