// What tells headmark, numstrip and unremark apart, side by side.
#include "dictool/dictool.h"
#include "dictool/frame.h"

namespace voxa {
namespace {

// Closes its own text: the last line ends in a blank line and already tells of the LF conversion,
// so kHeadmark sets no intro_closing.
constexpr const char* kHeadmarkIntro[] = {
    "Il va rajouter dans chaque fichier l'entete destine a realiser\n",
    "la version de distribution.\n\n",
    "Tout autre commentaire sera supprime, et sous DOS les fichiers\n",
    "seront passes au format texte Unix.(LF au lieu de CR-LF).\n\n",
};
// Breaks off in mid-sentence at "il passera le"; the first line of kUnixLineEnds, "format texte
// CR-LF...", finishes it, so neither can be reworded alone.
constexpr const char* kNumstripIntro[] = {
    "Il va supprimer  toutes  les lignes  comportant des codes\n",
    "postaux,  et  si  vous  etes  sous  MS-DOS, il passera le\n",
};
constexpr const char* kUnremarkIntro[] = {
    "Il va supprimer  toutes les lignes  de commentaires qu'il\n",
    "rencontrera, et si  vous  etes  sous  MS-DOS,  passera le\n",
};
// What numstrip and unremark do to a DOS text's line ends, where headmark's own lines say it.
constexpr const char* kUnixLineEnds[] = {
    "format texte CR-LF au format Un*X, un LF  par ligne, afin\n",
    "de gagner un peu de place. (Le programme VOXA et les bons\n",
    "editeurs de texte DOS s'accomodent tres bien de ce format.\n\n",
};

}  // namespace

// The frame writers rely on this line_rule: the '#' lines of an earlier frame are dropped before a
// new one is put round the entries.
const ToolProfile kHeadmark = {
    .display_name = "HEADMARK",
    .version = "1.0",
    .intro_name = "HEADMARK",
    .intro_lines = kHeadmarkIntro,
    .executable_name = "headmark",
    .progress_format = "Traite la lettre %c...\n",
    .line_rule = LineRule::drop_comments_and_empty,
    .write_header = write_letter_header,
    .write_footer = write_letter_footer,
    .help_summary =
        "Prepare la version de distribution du dictionnaire: supprime les lignes\n"
        "de commentaires (#) et les lignes vides de chaque fichier, encadre ses\n"
        "entrees de l'entete et du pied de distribution, et ecrit chaque ligne\n"
        "avec un LF seul (format texte Unix).\n\n",
};

// A digit or tab anywhere drops the line: "Paris 75001" goes, while "# Paris" and an empty line
// stay. The frame headmark writes holds neither digit nor tab, so it passes through numstrip
// untouched.
const ToolProfile kNumstrip = {
    .display_name = "NUMSTRIP",
    .version = "1.0",
    .intro_name = "NUMSTRIP",
    .intro_lines = kNumstripIntro,
    .intro_closing = kUnixLineEnds,
    .executable_name = "numstrip",
    .progress_format = "Nettoie la lettre %c...\n",
    .line_rule = LineRule::drop_digits_and_tabs,
    .help_summary =
        "Supprime du dictionnaire toutes les lignes comportant un chiffre ou une\n"
        "tabulation (les entrees avec un code postal), et ecrit chaque ligne\n"
        "avec un LF seul (format texte Unix).\n\n",
};

// Same line_rule as kHeadmark but no frame writers, so a run over headmark's output takes the
// frame off and leaves the bare entries. Here intro_name differs from display_name in case, so one
// can't stand in for the other.
const ToolProfile kUnremark = {
    .display_name = "UNREMARK",
    .version = "1.1",
    .intro_name = "Unremark",
    .intro_lines = kUnremarkIntro,
    .intro_closing = kUnixLineEnds,
    .executable_name = "unremark",
    .progress_format = "Nettoie la lettre %c...\n",
    .line_rule = LineRule::drop_comments_and_empty,
    .help_summary =
        "Supprime du dictionnaire toutes les lignes de commentaires (#) et les\n"
        "lignes vides, et ecrit chaque ligne avec un LF seul (format texte Unix).\n\n",
};

}  // namespace voxa
