/*
 * Maps a failure cause to a string literal that a message can take as its tail. The result is
 * never null and never has to be freed, so line() in outcome_text.cpp appends it without a test.
 */
#include "messages/cause_text.h"

namespace voxa {

// A switch, so that a cause added without its text is a warning (an error in the test builds).
const char* cause_text(FailureCause cause) {
    // Leave out a default label: it would silence the compiler's warning about a missing cause.
    switch (cause) {
        // Empty, so a message without a cause runs straight on to its line end.
        case FailureCause::none:
            return "";
        case FailureCause::too_many_open_files:
            return " (trop de fichiers ouverts)";
        case FailureCause::no_inode_left:
            return " (plus d'inode libre)";
        case FailureCause::no_space_left:
            return " (plus de place sur le disque)";
        case FailureCause::quota_exceeded:
            return " (quota depasse)";
        case FailureCause::path_too_long:
            return " (chemin trop long)";
        case FailureCause::permission_denied:
            return " (permission refusee)";
        case FailureCause::too_many_links:
            return " (trop de liens symboliques)";
        case FailureCause::read_only_file_system:
            return " (systeme de fichiers en lecture seule)";
        case FailureCause::input_output_error:
            return " (erreur d'entree-sortie)";
        case FailureCause::out_of_memory:
            return " (pas assez de memoire)";
        case FailureCause::file_in_use:
            return " (fichier utilise par un autre programme)";
        case FailureCause::dangling_link:
            return " (lien vers un fichier absent)";
        case FailureCause::new_file_changed:
            return " (nouveau fichier modifie par un autre programme)";
    }
    // Needed because a cast can produce such a value, and running off the end of the function
    // would be undefined; the message then merely lacks its cause.
    return "";  // a value outside the enumeration
}

}  // namespace voxa
