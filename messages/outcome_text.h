// What the tools say of each file a run replaces: the texts of every outcome, worded as each
// tool words them. A tool chooses its wording and where and when a text goes; the texts are
// here, and the file layer only hands over values (statuses, causes, paths).
#pragma once

#include <string>

#include "platform/failure_cause.h"
#include "safefile/safe_file.h"

namespace voxa {

// A tool's wording of the outcomes. Each format takes a name for its one %s (the file's own,
// unless said otherwise); the cause, where there is one, and the line end follow it.
struct OutcomeWording {
    // The file could not be opened or read: missing, or unreadable for the cause that follows; a
    // link to nothing (null where not_found says it with its cause); no regular file; a link of
    // another user; a read that failed.
    const char *not_found, *dangling_link, *not_regular, *untrusted_link, *read_failed;
    // No new file could be made: names the new file, or the pattern of the names tried.
    const char* new_file_not_made;
    // The replacement ended with this ReplaceStatus; replace_failed for any status not named.
    const char *cannot_create_temp, *not_writable, *disk_full, *write_failed, *changed,
        *replace_failed;
    // A named new file that could not be removed: names that file.
    const char* not_removed;
    // The whole text of a file replaced and on disk, line end included; "" for none.
    const char* done;
};

// headmark, numstrip and unremark: every message names the letter file.
extern const OutcomeWording kDictionaryToolWording;
// dos2lat and lat2dos: every message follows "Traitement de <file>..." on its line.
extern const OutcomeWording kConverterWording;

// Each text below takes the file's name as the console shows it (console_text), and shows the
// other paths it names likewise; each ends with its line end.

// A file that could not be opened.
std::string open_failure_text(const OutcomeWording& wording, const std::string& shown_name,
                              OpenStatus status, FailureCause cause);
// A file that could not be read to its end: it is left as it was.
std::string read_failure_text(const OutcomeWording& wording, const std::string& shown_name,
                              FailureCause cause);
// A replacement that ended with `status`, not ok; `stray` is the name left holding what the
// file held, if any.
std::string replace_failure_text(const OutcomeWording& wording, const std::string& shown_name,
                                 ReplaceStatus status, FailureCause cause,
                                 const std::string& stray = "");
// What `outcome` says of the file: a failure at open, begin, prepare, flush or place, or
// wording.done; "" for skipped and write, whose text is the tool's own.
std::string outcome_text(const OutcomeWording& wording, const std::string& shown_name,
                         const Outcome& outcome);
// What follows a file's outcome, whatever it is: the named new file that could not be removed,
// and the files left beside it by an interrupted run; "" for none.
std::string aftermath_text(const OutcomeWording& wording, const Outcome& outcome);

}  // namespace voxa
