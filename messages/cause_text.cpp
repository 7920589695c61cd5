#include "messages/cause_text.h"

namespace voxa {

namespace {

// In the order of FailureCause.
constexpr const char* kCauseTexts[] = {
    "",
    " (trop de fichiers ouverts)",
    " (plus d'inode libre)",
    " (plus de place sur le disque)",
    " (quota depasse)",
    " (chemin trop long)",
    " (permission refusee)",
    " (trop de liens symboliques)",
    " (systeme de fichiers en lecture seule)",
    " (erreur d'entree-sortie)",
    " (pas assez de memoire)",
    " (fichier utilise par un autre programme)",
    " (lien vers un fichier absent)",
    " (nouveau fichier modifie par un autre programme)",
};
static_assert(sizeof kCauseTexts / sizeof kCauseTexts[0] == kFailureCauseCount,
              "one text for every cause");

}  // namespace

const char* cause_text(FailureCause cause) {
    const auto at = static_cast<int>(cause);
    return at >= 0 && at < kFailureCauseCount ? kCauseTexts[at] : "";
}

}  // namespace voxa
