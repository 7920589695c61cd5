// The message layer: each tool's wording reaches the outcome it belongs to, the cause follows
// the message, and the other paths a message names are shown as the console shows them.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include "messages/cause_text.h"
#include "messages/outcome_text.h"

namespace voxa {
namespace {

// Walks the causes by number from 1 to kFailureCauseCount - 1, so it relies on none being 0 and on
// values without gaps. A cause added in that range without a text of its own fails here.
TEST(CauseText, EveryCauseButNoneHasItsOwnText) {
    EXPECT_STREQ(cause_text(FailureCause::none), "");
    std::set<std::string> seen;
    for (int at = 1; at < kFailureCauseCount; ++at) {
        const std::string text = cause_text(static_cast<FailureCause>(at));
        // The leading space and the brackets let the text be joined straight onto a message. rfind
        // from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(text.rfind(" (", 0), 0u) << text;
        EXPECT_EQ(text.back(), ')') << text;
        // insert gives false for a text already seen, as when two causes fall back on one shared
        // text.
        EXPECT_TRUE(seen.insert(text).second) << "twice: " << text;
    }
}

// The walk above would still pass if two causes had swapped their texts; these pairs tie a text to
// its cause.
TEST(CauseText, EachTextSaysItsCause) {
    EXPECT_STREQ(cause_text(FailureCause::too_many_open_files), " (trop de fichiers ouverts)");
    EXPECT_STREQ(cause_text(FailureCause::no_space_left), " (plus de place sur le disque)");
    EXPECT_STREQ(cause_text(FailureCause::permission_denied), " (permission refusee)");
    EXPECT_STREQ(cause_text(FailureCause::new_file_changed),
                 " (nouveau fichier modifie par un autre programme)");
}

// An outcome from a step after the opening, where status and not opened says what happened. opened
// keeps its default. The path is for outcomes that name a second file: the new file that could not
// be made, or the old one left under another name.
Outcome outcome_at(Outcome::Step step, ReplaceStatus status,
                   FailureCause cause = FailureCause::none, std::string path = "") {
    Outcome outcome;
    outcome.step = step;
    outcome.status = status;
    outcome.cause = cause;
    outcome.path = std::move(path);
    return outcome;
}

// An outcome that ended at the opening: opened says how, and status keeps its default. The cause
// still matters, since cannot_open is worded differently for none, permission_denied and
// dangling_link.
Outcome open_outcome(OpenStatus opened, FailureCause cause) {
    Outcome outcome;
    outcome.step = Outcome::Step::open;
    outcome.opened = opened;
    outcome.cause = cause;
    return outcome;
}

// One row of the table: an outcome, the tool that words it, and the whole message expected, line
// end included. An empty text means that the tool prints nothing. The wording is held by address,
// so it has to outlive the row.
struct OutcomeCase {
    const char* label;
    const OutcomeWording* wording;
    Outcome outcome;
    std::string text;
};

// GoogleTest finds this through the namespace of OutcomeCase. The cases are instantiated without a
// name generator, so their names end in a number; the label printed here tells which row failed,
// where the default would dump the bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.label;
}

class OutcomeText : public ::testing::TestWithParam<OutcomeCase> {};

// Each row is worded for the same file, a.dic, so any other name in an expected text comes from
// outcome.path.
TEST_P(OutcomeText, IsTheToolsOwnWording) {
    EXPECT_EQ(outcome_text(*GetParam().wording, "a.dic", GetParam().outcome), GetParam().text);
}

using Step = Outcome::Step;
using Status = ReplaceStatus;
using Cause = FailureCause;
const OutcomeWording* const dictool = &kDictionaryToolWording;
const OutcomeWording* const converter = &kConverterWording;

// The step picks the family of messages, then opened or status picks the sentence, and the cause
// goes in brackets before the line end. Two cases bend this. A dangling link gets a sentence of
// its own from the dictionary tools, without brackets, while the converter keeps its "pas trouve"
// and adds the cause. cannot_create_temp names outcome.path at begin, but a.dic at prepare. With
// old_name_left or replaced_anyway, a path that is set adds where the old file remains. An ok
// status prints "termine." for the converter at place, and nothing at write.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutcomeText,
    ::testing::Values(
        OutcomeCase{"DictoolMissing", dictool, open_outcome(OpenStatus::cannot_open, Cause::none),
                    "Impossible de lire fichier a.dic\n"},
        OutcomeCase{"ConverterMissing", converter,
                    open_outcome(OpenStatus::cannot_open, Cause::none),
                    "Fichier a.dic pas trouve !\n"},
        OutcomeCase{"DictoolUnreadable", dictool,
                    open_outcome(OpenStatus::cannot_open, Cause::permission_denied),
                    "Impossible de lire fichier a.dic (permission refusee)\n"},
        OutcomeCase{"DictoolDanglingLink", dictool,
                    open_outcome(OpenStatus::cannot_open, Cause::dangling_link),
                    "Fichier a.dic est un lien vers un fichier absent !\n"},
        OutcomeCase{"ConverterDanglingLink", converter,
                    open_outcome(OpenStatus::cannot_open, Cause::dangling_link),
                    "Fichier a.dic pas trouve ! (lien vers un fichier absent)\n"},
        OutcomeCase{"DictoolNotRegular", dictool,
                    open_outcome(OpenStatus::not_regular, Cause::none),
                    "Fichier a.dic n'est pas un fichier ordinaire !\n"},
        OutcomeCase{"ConverterUntrustedLink", converter,
                    open_outcome(OpenStatus::untrusted_link, Cause::none),
                    "Fichier a.dic est un lien d'un autre utilisateur, laisse intact !\n"},
        OutcomeCase{"DictoolUntrustedLink", dictool,
                    open_outcome(OpenStatus::untrusted_link, Cause::none),
                    "Fichier a.dic est un lien d'un autre utilisateur, il reste intact !\n"},
        // a new file that could not be made names itself, its controls shown as '?'
        OutcomeCase{"DictoolNoNewFile", dictool,
                    outcome_at(Step::begin, Status::cannot_create_temp, Cause::no_inode_left,
                               "d/a.dic.tmp-\x1b"
                               "XXXXX"),
                    "Fichier temporaire d/a.dic.tmp-?XXXXX impossible ! (plus d'inode libre)\n"},
        OutcomeCase{
            "ConverterNoNewFile", converter,
            outcome_at(Step::begin, Status::cannot_create_temp, Cause::none, "t.txt.tmp-XXXXXX"),
            "Fichier t.txt.tmp-XXXXXX pas pu etre cree.\n"},
        OutcomeCase{"DictoolNotWritable", dictool, outcome_at(Step::begin, Status::not_writable),
                    "Impossible de reecrire fichier a.dic\n"},
        OutcomeCase{"ConverterNotWritable", converter,
                    outcome_at(Step::begin, Status::not_writable),
                    "Impossible de reecrire le Fichier a.dic\n"},
        OutcomeCase{"DictoolDiskFull", dictool,
                    outcome_at(Step::prepare, Status::disk_full, Cause::quota_exceeded),
                    "Plus de place sur le disque pour fichier a.dic, il reste intact ! (quota "
                    "depasse)\n"},
        OutcomeCase{"ConverterDiskFull", converter, outcome_at(Step::flush, Status::disk_full),
                    "Plus de place sur le disque, Fichier a.dic laisse intact !\n"},
        OutcomeCase{"DictoolWriteFailed", dictool,
                    outcome_at(Step::flush, Status::write_failed, Cause::input_output_error),
                    "Erreur d'ecriture pour fichier a.dic, il reste intact ! (erreur "
                    "d'entree-sortie)\n"},
        OutcomeCase{"ConverterWriteFailed", converter,
                    outcome_at(Step::prepare, Status::write_failed),
                    "Erreur d'ecriture, Fichier a.dic laisse intact !\n"},
        OutcomeCase{"DictoolChanged", dictool, outcome_at(Step::place, Status::changed),
                    "Fichier a.dic a change pendant le traitement, il reste intact !\n"},
        OutcomeCase{"ConverterChanged", converter, outcome_at(Step::prepare, Status::changed),
                    "Fichier a.dic a change pendant le traitement, laisse intact !\n"},
        OutcomeCase{"DictoolReplaceFailed", dictool,
                    outcome_at(Step::place, Status::replace_failed, Cause::file_in_use),
                    "Impossible de remplacer fichier a.dic, il reste intact ! (fichier utilise "
                    "par un autre programme)\n"},
        OutcomeCase{"ConverterReplaceFailed", converter,
                    outcome_at(Step::place, Status::replace_failed),
                    "Impossible de remplacer le Fichier a.dic, laisse intact !\n"},
        // past its begin, the converter says it of the file itself; a dictionary tool, as of
        // any replacement that failed
        OutcomeCase{"ConverterNoNewFileLater", converter,
                    outcome_at(Step::prepare, Status::cannot_create_temp),
                    "Fichier a.dic pas pu etre cree.\n"},
        OutcomeCase{"DictoolNoNewFileLater", dictool,
                    outcome_at(Step::prepare, Status::cannot_create_temp),
                    "Impossible de remplacer fichier a.dic, il reste intact !\n"},
        OutcomeCase{"NotOnDisk", dictool,
                    outcome_at(Step::place, Status::not_on_disk, Cause::input_output_error),
                    "Fichier a.dic remplace, mais pas ecrit sur le disque ! (erreur "
                    "d'entree-sortie)\n"},
        OutcomeCase{"OldNameLeft", converter,
                    outcome_at(Step::place, Status::old_name_left, Cause::none,
                               "a.dic.tmp-\x9b"
                               "abcde"),
                    "Fichier a.dic remplace, l'ancien reste sous le nom a.dic.tmp-?abcde !\n"},
        OutcomeCase{"ReplacedAnyway", dictool,
                    outcome_at(Step::place, Status::replaced_anyway, Cause::permission_denied),
                    "Fichier a.dic remplace malgre tout ! (permission refusee)\n"},
        OutcomeCase{"ReplacedAnywayOldNameLeft", converter,
                    outcome_at(Step::place, Status::replaced_anyway, Cause::none, "a.dic.tmp-1"),
                    "Fichier a.dic remplace malgre tout, l'ancien reste sous le nom a.dic.tmp-1 "
                    "!\n"},
        OutcomeCase{"ConverterDone", converter, outcome_at(Step::place, Status::ok), "termine.\n"},
        OutcomeCase{"DictoolDone", dictool, outcome_at(Step::place, Status::ok), ""},
        // the tool's own text
        OutcomeCase{"Written", converter, outcome_at(Step::write, Status::ok), ""},
        OutcomeCase{"Skipped", dictool, outcome_at(Step::skipped, Status::ok), ""}));

// A read failure is worded from its cause alone, without an Outcome. With FailureCause::none the
// sentence ends without brackets, as the converter's line shows.
TEST(ReadFailureText, IsTheToolsOwnWordingWithTheCause) {
    EXPECT_EQ(read_failure_text(kDictionaryToolWording, "a.dic", FailureCause::input_output_error),
              "Erreur de lecture du fichier a.dic, il reste intact ! (erreur d'entree-sortie)\n");
    EXPECT_EQ(read_failure_text(kConverterWording, "t.txt", FailureCause::none),
              "Erreur de lecture, Fichier t.txt laisse intact !\n");
}

// The aftermath is told apart from the result: the outcome here is a success throughout, and lines
// appear only once there are files to name. The new file that could not be removed comes first,
// then the leftovers in the order of their vector.
TEST(AftermathText, NamesTheNewFileLeftThenEachLeftover) {
    Outcome outcome = outcome_at(Step::place, Status::ok);
    // No unremoved path and no leftovers give an empty text, not an empty line.
    EXPECT_EQ(aftermath_text(kConverterWording, outcome), "");
    // The literal is split because b to f are hexadecimal digits: in one piece, the escape would
    // swallow them. The control byte 0x1b is then shown as a single '?', and "bcdef" stays as it
    // is.
    outcome.unremoved_path =
        "t.txt.tmp-\x1b"
        "bcdef";
    // This cause belongs to the unremoved file alone, so the lines for the leftovers carry no
    // brackets. outcome.cause stays none and plays no part here.
    outcome.unremoved_cause = FailureCause::read_only_file_system;
    outcome.leftovers = {"t.txt.tmp-111111", "t.txt.tmp-222222"};
    EXPECT_EQ(aftermath_text(kConverterWording, outcome),
              "Fichier t.txt.tmp-?bcdef pas pu etre supprime. (systeme de fichiers en lecture "
              "seule)\n"
              "Fichier t.txt.tmp-111111 laisse par une execution interrompue, a examiner.\n"
              "Fichier t.txt.tmp-222222 laisse par une execution interrompue, a examiner.\n");
    // unremoved_path and its cause stay set, so the dictionary tools' wording is tried on the same
    // file, and one line is all that is expected.
    outcome.leftovers.clear();
    EXPECT_EQ(aftermath_text(kDictionaryToolWording, outcome),
              "Fichier temporaire t.txt.tmp-?bcdef pas supprime ! (systeme de fichiers en lecture "
              "seule)\n");
}

}  // namespace
}  // namespace voxa
