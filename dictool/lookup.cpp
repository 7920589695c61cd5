#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "dictool/dictool.h"
#include "platform/platform.h"
#include "safefile/safe_file.h"

#ifndef VOXA_EXECUTABLE_SUFFIX
#define VOXA_EXECUTABLE_SUFFIX ""
#endif

namespace voxa {
namespace {

constexpr const char* kEnvironmentVariable = "VOXA";
constexpr const char* kSubdirectory = "lexique";
constexpr const char* kSystemDirectory = "/usr/local/lib/voxa";
constexpr const char* kLetterSuffix = ".dic";

// Set once by find_dictionary_dir (the program directory by program_dir), read for the rest of
// the run.
std::string dictionary_directory;
std::string path_separator(1, kPathSeparator);
std::string remembered_program_directory;

// Everything before the last separator; a separator in first place is kept ("/unremark" gives
// "/"), as is the whole path when it holds none after its first character.
std::string directory_part(const std::string& path) {
    std::size_t cut = path.size();
    while (cut > 1 && path[cut] != kPathSeparator) {
        --cut;
    }
    return path.substr(0, cut);
}

// The directory of the running executable, for a program started by name through PATH.
std::string running_executable_dir() {
    const std::string path = running_program_path();
    return path.empty() ? path : directory_part(path);
}

}  // namespace

const std::string& dictionary_dir() {
    return dictionary_directory;
}
const std::string& remembered_program_dir() {
    return remembered_program_directory;
}

void program_dir(const char* invocation_path) {
    std::string path = invocation_path != nullptr ? invocation_path : "";
    if (path.find(kPathSeparator) != std::string::npos) {
        remembered_program_directory = directory_part(path);
    } else {
        remembered_program_directory = running_executable_dir();
    }
}

void find_dictionary_dir(const char* invocation_path) {
    program_dir(invocation_path);
    path_separator.assign(1, kPathSeparator);
    // set but empty is not set, as ${VOXA:-...} reads it: an unset variable in a script must not
    // make the root directory's word list the one rewritten
    const std::optional<std::string> value = environment_value(kEnvironmentVariable);
    if (value && !value->empty()) {
        dictionary_directory = *value;  // taken as it is
        return;
    }
    if (!remembered_program_directory.empty()) {
        // "<program dir>/lexique/a.dic"; the Windows build keeps the backslash before lexique
        std::string beside = remembered_program_directory + kPathSeparator + kSubdirectory;
        if (path_exists(beside + "/a" + kLetterSuffix)) {
            dictionary_directory = beside;
            return;
        }
    }
    if (path_exists(std::string(kSystemDirectory) + "/a" + kLetterSuffix)) {
        dictionary_directory = kSystemDirectory;
        return;
    }
    dictionary_directory.clear();
    path_separator.clear();
}

std::string letter_file_name(char letter) {
    return dictionary_directory + path_separator + letter + kLetterSuffix;
}

void print_install_help(const ToolProfile& profile) {
    std::fputs("\nLe dictionnaire doit etre installe par defaut", stderr);
    std::fputs(" dans l'un des\nrepertoires suivants:\n\n", stderr);
    std::fputs("    - Dans un repertoire precise par la variable\n", stderr);
    std::fputs("      d'environnement nommee VOXA,\n\n", stderr);
    std::fputs("    - Un sous-repertoire  'lexique' a l'endroit\n", stderr);
    std::fprintf(stderr, "      ou se trouve le programme '%s%s',\n\n", profile.executable_name,
                 VOXA_EXECUTABLE_SUFFIX);
    std::fputs("    - Dans le repertoire /usr/local/lib/voxa par\n", stderr);
    std::fputs("      compatibilite avec la version normale UN*X,\n\n", stderr);
    std::fputs("    - Dans le repertoire courant.\n\n", stderr);
}

}  // namespace voxa
