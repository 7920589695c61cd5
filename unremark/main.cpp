// unremark: drops every comment and empty line of the word list.
#include "dictool/dictool.h"
#include "platform/platform.h"

namespace {

constexpr const char* kIntro[] = {
    "Unremark va modifier tous les fichiers [a-z].dic presents\n",
    "dans le repertoire %s.\n\n",
    "Il va supprimer  toutes les lignes  de commentaires qu'il\n",
    "rencontrera, et si  vous  etes  sous  MS-DOS,  passera le\n",
    "format texte CR-LF au format Un*X, un LF  par ligne, afin\n",
    "de gagner un peu de place. (Le programme VOXA et les bons\n",
    "editeurs de texte DOS s'accomodent tres bien de ce format.\n\n",
};

constexpr voxa::ToolProfile kProfile = {
    .display_name = "UNREMARK",
    .version = "1.1",
    .intro_lines = kIntro,
    .executable_name = "unremark",
    .progress_format = "Nettoie la lettre %c...\n",
    .line_rule = voxa::LineRule::drop_comments_and_empty,
    .write_header = nullptr,
    .write_footer = nullptr,
    .help_summary =
        "Supprime du dictionnaire toutes les lignes de commentaires (#) et les\n"
        "lignes vides, et ecrit chaque ligne avec un LF seul (format texte Unix).\n\n",
};

}  // namespace

int main(int argc, char** argv) {
    voxa::ProgramArguments arguments(argc, argv);
    if (voxa::asks_help_or_version(arguments.count(), arguments.values())) {
        return voxa::print_help_or_version(kProfile, arguments.values()[1]);
    }
    return voxa::run_dictionary_tool(kProfile, arguments.values()[0]);
}
