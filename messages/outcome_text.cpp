/*
 * Turns the values describing a file's replacement into finished lines of French. outcome_text
 * goes by the step the run ended at and hands failures on to open_failure_text or
 * replace_failure_text; these choose a format from the caller's OutcomeWording or from the texts
 * common to the tools, and line() completes it. aftermath_text is a separate call for what remains
 * on disk. Nothing is printed or remembered here. The shown name must have been through
 * console_text already, while other paths are converted on the way.
 */
#include "messages/outcome_text.h"

#include <string>

#include "console/console.h"
#include "messages/cause_text.h"
#include "platform/platform.h"

namespace voxa {

// Formats are filled with a single name, so each needs exactly one %s. An empty done keeps a
// success silent; it must not be null, since a std::string is built from it.
const OutcomeWording kDictionaryToolWording = {
    .not_found = "Impossible de lire fichier %s",
    .dangling_link = "Fichier %s est un lien vers un fichier absent !",
    .not_regular = "Fichier %s n'est pas un fichier ordinaire !",
    .untrusted_link = "Fichier %s est un lien d'un autre utilisateur, il reste intact !",
    .read_failed = "Erreur de lecture du fichier %s, il reste intact !",
    .new_file_not_made = "Fichier temporaire %s impossible !",
    .cannot_create_temp = "Impossible de remplacer fichier %s, il reste intact !",
    .not_writable = "Impossible de reecrire fichier %s",
    .disk_full = "Plus de place sur le disque pour fichier %s, il reste intact !",
    .write_failed = "Erreur d'ecriture pour fichier %s, il reste intact !",
    .changed = "Fichier %s a change pendant le traitement, il reste intact !",
    .replace_failed = "Impossible de remplacer fichier %s, il reste intact !",
    .not_removed = "Fichier temporaire %s pas supprime !",
    .done = "",
};

// With dangling_link null, such a link is reported through not_found and its cause: "Fichier x pas
// trouve ! (lien vers un fichier absent)". The text of new_file_not_made equals that of
// cannot_create_temp, but the first is filled with the new file's path and the second with the
// user's file.
const OutcomeWording kConverterWording = {
    .not_found = "Fichier %s pas trouve !",
    .dangling_link = nullptr,
    .not_regular = "Fichier %s n'est pas un fichier ordinaire !",
    .untrusted_link = "Fichier %s est un lien d'un autre utilisateur, laisse intact !",
    .read_failed = "Erreur de lecture, Fichier %s laisse intact !",
    .new_file_not_made = "Fichier %s pas pu etre cree.",
    .cannot_create_temp = "Fichier %s pas pu etre cree.",
    .not_writable = "Impossible de reecrire le Fichier %s",
    .disk_full = "Plus de place sur le disque, Fichier %s laisse intact !",
    .write_failed = "Erreur d'ecriture, Fichier %s laisse intact !",
    .changed = "Fichier %s a change pendant le traitement, laisse intact !",
    .replace_failed = "Impossible de remplacer le Fichier %s, laisse intact !",
    .not_removed = "Fichier %s pas pu etre supprime.",
    .done = "termine.\n",
};

namespace {

// The same words in every tool: the new content is in place, but not all is well.
constexpr const char* kNotOnDisk = "Fichier %s remplace, mais pas ecrit sur le disque !";
// The first %s is the replaced file and the second the name its old content still has; the
// arguments in replace_failure_text follow this order.
constexpr const char* kOldNameLeft = "Fichier %s remplace, l'ancien reste sous le nom %s !";
constexpr const char* kReplacedAnyway = "Fichier %s remplace malgre tout !";
constexpr const char* kReplacedAnywayOldNameLeft =
    "Fichier %s remplace malgre tout, l'ancien reste sous le nom %s !";
constexpr const char* kLeftover = "Fichier %s laisse par une execution interrompue, a examiner.";

// A message's line: its format filled with the names, then the cause and the line end.
template <class... Names>
std::string line(FailureCause cause, const char* format, const Names&... names) {
    // The cause comes after the format's own punctuation: read_failed for "a.txt" with
    // permission_denied gives "Erreur de lecture, Fichier a.txt laisse intact ! (permission
    // refusee)" in the converters.
    return formatted(format, names...) + cause_text(cause) + "\n";
}

const char* status_format(const OutcomeWording& wording, ReplaceStatus status) {
    switch (status) {
        case ReplaceStatus::cannot_create_temp:
            return wording.cannot_create_temp;
        case ReplaceStatus::not_writable:
            return wording.not_writable;
        case ReplaceStatus::disk_full:
            return wording.disk_full;
        case ReplaceStatus::write_failed:
            return wording.write_failed;
        case ReplaceStatus::changed:
            return wording.changed;
        // Not taken from the wording: the new content is already in place, so a text saying the
        // file is intact would be false.
        case ReplaceStatus::not_on_disk:
            return kNotOnDisk;
        // old_name_left and replaced_anyway must be dealt with before this function is called, or
        // they would get a text that denies the replacement.
        default:
            return wording.replace_failed;
    }
}

}  // namespace

std::string open_failure_text(const OutcomeWording& wording, const std::string& shown_name,
                              OpenStatus status, FailureCause cause) {
    // This refusal and the next are fully told by their own text, so any cause passed in is left
    // out.
    if (status == OpenStatus::not_regular) {
        return line(FailureCause::none, wording.not_regular, shown_name);
    }
    if (status == OpenStatus::untrusted_link) {
        return line(FailureCause::none, wording.untrusted_link, shown_name);
    }
    // Recognised by the cause, not the status. The cause is then not appended, as the line would
    // say the same thing twice.
    if (cause == FailureCause::dangling_link && wording.dangling_link != nullptr) {
        return line(FailureCause::none, wording.dangling_link, shown_name);
    }
    return line(cause, wording.not_found, shown_name);
}

std::string read_failure_text(const OutcomeWording& wording, const std::string& shown_name,
                              FailureCause cause) {
    return line(cause, wording.read_failed, shown_name);
}

std::string replace_failure_text(const OutcomeWording& wording, const std::string& shown_name,
                                 ReplaceStatus status, FailureCause cause,
                                 const std::string& stray) {
    // This status needs a non-empty stray, because the format names it unconditionally;
    // outcome_text passes one only for the place step.
    if (status == ReplaceStatus::old_name_left) {
        return line(cause, kOldNameLeft, shown_name, console_text(stray));
    }
    if (status == ReplaceStatus::replaced_anyway) {
        // Here the old name may be gone, so an empty stray selects the format with a single %s.
        return stray.empty()
                   ? line(cause, kReplacedAnyway, shown_name)
                   : line(cause, kReplacedAnywayOldNameLeft, shown_name, console_text(stray));
    }
    return line(cause, status_format(wording, status), shown_name);
}

std::string outcome_text(const OutcomeWording& wording, const std::string& shown_name,
                         const Outcome& outcome) {
    // The step also decides what outcome.path means: the new file at begin, the name left with the
    // old content at place.
    switch (outcome.step) {
        case Outcome::Step::open:
            return open_failure_text(wording, shown_name, outcome.opened, outcome.cause);
        case Outcome::Step::begin:
            // names the new file: the user's own file is fine, its directory is not
            if (outcome.status == ReplaceStatus::cannot_create_temp) {
                return line(outcome.cause, wording.new_file_not_made, console_text(outcome.path));
            }
            // Other failures at begin, such as not_writable, concern the user's own file and name
            // that one.
            return replace_failure_text(wording, shown_name, outcome.status, outcome.cause);
        case Outcome::Step::skipped:
        case Outcome::Step::write:
            return "";
        case Outcome::Step::prepare:
        case Outcome::Step::flush:
            return replace_failure_text(wording, shown_name, outcome.status, outcome.cause);
        case Outcome::Step::place:
            // wording.done bypasses line(): it carries its own line end and takes neither name nor
            // cause.
            return outcome.done() ? std::string(wording.done)
                                  : replace_failure_text(wording, shown_name, outcome.status,
                                                         outcome.cause, outcome.path);
    }
    return "";
}

// Looks at neither step nor status, so it has to be asked after a success as well as after a
// failure. The file that could not be removed comes first, then one line for each leftover.
std::string aftermath_text(const OutcomeWording& wording, const Outcome& outcome) {
    std::string text;
    if (!outcome.unremoved_path.empty()) {
        text += line(outcome.unremoved_cause, wording.not_removed,
                     console_text(outcome.unremoved_path));
    }
    for (const std::string& leftover : outcome.leftovers) {
        // A leftover is a finding, not a failure of this run, hence no cause.
        text += line(FailureCause::none, kLeftover, console_text(leftover));
    }
    return text;
}

}  // namespace voxa
