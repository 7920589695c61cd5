// numstrip: drops the entries that carry postal codes, i.e. every line with a digit or a tab.
#include "dictool/dictool.h"
#include "platform/platform.h"

namespace {

constexpr const char* kIntro[] = {
    "NUMSTRIP va modifier tous les fichiers [a-z].dic presents\n",
    "dans le repertoire %s.\n\n",
    "Il va supprimer  toutes  les lignes  comportant des codes\n",
    "postaux,  et  si  vous  etes  sous  MS-DOS, il passera le\n",
    "format texte CR-LF au format Un*X, un LF  par ligne, afin\n",
    "de gagner un peu de place. (Le programme VOXA et les bons\n",
    "editeurs de texte DOS s'accomodent tres bien de ce format.\n\n",
};

constexpr voxa::ToolProfile kProfile = {
    .display_name = "NUMSTRIP",
    .version = "1.0",
    .intro_lines = kIntro,
    .executable_name = "numstrip",
    .progress_format = "Nettoie la lettre %c...\n",
    .line_rule = voxa::LineRule::drop_digits_and_tabs,
    .write_header = nullptr,
    .write_footer = nullptr,
    .help_summary =
        "Supprime du dictionnaire toutes les lignes comportant un chiffre ou une\n"
        "tabulation (les entrees avec un code postal), et ecrit chaque ligne\n"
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
