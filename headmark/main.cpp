// headmark: the distribution form of the word list, each letter framed by a header and footer.
#include "dictool/dictool.h"
#include "headmark/frame.h"
#include "platform/platform.h"

namespace {

constexpr const char* kIntro[] = {
    "HEADMARK va modifier tous les fichiers [a-z].dic presents\n",
    "dans le repertoire %s.\n\n",
    "Il va rajouter dans chaque fichier l'entete destine a realiser\n",
    "la version de distribution.\n\n",
    "Tout autre commentaire sera supprime, et sous DOS les fichiers\n",
    "seront passes au format texte Unix.(LF au lieu de CR-LF).\n\n",
};

constexpr voxa::ToolProfile kProfile = {
    .display_name = "HEADMARK",
    .version = "1.0",
    .intro_lines = kIntro,
    .executable_name = "headmark",
    .progress_format = "Traite la lettre %c...\n",
    .line_rule = voxa::LineRule::drop_comments_and_empty,
    .write_header = voxa::write_letter_header,
    .write_footer = voxa::write_letter_footer,
    .help_summary =
        "Prepare la version de distribution du dictionnaire: supprime les lignes\n"
        "de commentaires (#) et les lignes vides de chaque fichier, encadre ses\n"
        "entrees de l'entete et du pied de distribution, et ecrit chaque ligne\n"
        "avec un LF seul (format texte Unix).\n\n",
};

}  // namespace

int main(int argc, char** argv) {
    voxa::ProgramArguments arguments(argc, argv);
    if (voxa::asks_help_or_version(arguments.count(), arguments.values())) {
        return voxa::print_help_or_version(kProfile, arguments.values()[1]);
    }
    return voxa::run_dictionary_tool(kProfile, arguments.values()[0]);
}
