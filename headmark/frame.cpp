/*
 * Writes the block of '#' lines that goes before and after the entries of one letter, straight
 * into the file being replaced. The header and the footer share the same helpers: write_rule draws
 * the outer lines from the letter itself, and every line ends up in write_line. The notice is the
 * same for each letter. No state is kept between the two calls, so the caller alone sees to the
 * order header, entries, footer.
 */
#include "headmark/frame.h"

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

// Takes 'a' to 'z' only: 'a' (97) becomes 'A' (65), but a capital 'A' would become '!' (33).
char capital(char letter) {
    return static_cast<char>(letter - 32);
}

void write_line(FileReplacement& out, const std::string& line) {
    out.write(line);
    out.put('\n');
}

// 73 columns: the '#' that lets the filters drop the line, then 72 capitals.
void write_rule(FileReplacement& out, char letter) {
    write_line(out, "#" + std::string(72, capital(letter)));
}

}  // namespace

// 8 lines down to the notice, 11 of notice with 2 separators between its 3 paragraphs, then 3 to
// close: 24, the count frame.h states.
void write_letter_header(char letter, FileReplacement& out) {
    const std::string indent(27, ' ');
    write_rule(out, letter);
    write_line(out, "#" + indent + "+----------+");
    write_line(out, "#" + indent + "|  Le Voxa |");
    write_line(out, "#" + indent + "+----------+");
    write_line(out, "#");
    write_line(out, "#" + indent + "La Lettre  " + capital(letter));
    write_line(out, "#");
    write_line(out, "#");
    bool first = true;
    for (const auto& paragraph : kNoticeParagraphs) {
        if (!first) {
            write_line(out, "#");
        }
        first = false;
        for (const char* line : paragraph) {
            // Paragraphs shorter than 5 lines are filled up with null pointers (the second has 3),
            // and a std::string must not be built from one.
            if (line != nullptr) {
                write_line(out, line);
            }
        }
    }
    write_line(out, "#");
    write_line(out, "#");
    write_rule(out, letter);
}

void write_letter_footer(char letter, FileReplacement& out) {
    write_line(out, "#");
    write_line(out,
               std::string("#             Le Voxa - Fin de la lettre ") + capital(letter) + " -");
    write_rule(out, letter);
}

}  // namespace voxa
