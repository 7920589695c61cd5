// What the runner does the same on every host: files read and written whole, and the texts the
// programs print alike.
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "program_runner.h"

namespace voxa::testing {

// Opened in binary so that CR LF and Ctrl-Z bytes arrive unchanged on Windows too. A file that
// cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open leaves the stream in error and the write keeps it so, which lets this one test
    // cover both.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string install_help(const std::string& program) {
    return "\nLe dictionnaire doit etre installe par defaut dans l'un des\n"
           "repertoires suivants:\n\n"
           "    - Dans un repertoire precise par la variable\n"
           "      d'environnement nommee VOXA,\n\n"
           "    - Un sous-repertoire  'lexique' a l'endroit\n"
           "      ou se trouve le programme '" +
           program + kExeSuffix +
           "',\n\n"
           "    - Dans le repertoire /usr/local/lib/voxa par\n"
           "      compatibilite avec la version normale UN*X,\n\n"
           "    - Dans le repertoire courant.\n\n";
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        // The blank depends on the text so far, not on the word's position: "a", "", "b" gives two
        // blanks between a and b, while leading empty words leave none.
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

}  // namespace voxa::testing
