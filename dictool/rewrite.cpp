#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "dictool/byte_source.h"
#include "dictool/dictool.h"
#include "dictool/line_copier.h"
#include "safefile/safe_file.h"

namespace voxa {
namespace {

// Every message names the letter file, which a failed replacement has left as it was, unless it
// says otherwise; the cause, if any, and the line end follow.
const char* replace_failure_format(ReplaceStatus status) {
    switch (status) {
        case ReplaceStatus::not_on_disk:
            return "Fichier %s remplace, mais pas ecrit sur le disque !";
        case ReplaceStatus::not_writable:
            return "Impossible de reecrire fichier %s";
        case ReplaceStatus::disk_full:
            return "Plus de place sur le disque pour fichier %s, il reste intact !";
        case ReplaceStatus::write_failed:
            return "Erreur d'ecriture pour fichier %s, il reste intact !";
        case ReplaceStatus::changed:
            return "Fichier %s a change pendant le traitement, il reste intact !";
        default:
            return "Impossible de remplacer fichier %s, il reste intact !";
    }
}

// A message as text: its %s filled with the name, then the cause and the line end.
std::string message(const char* format, const std::string& name,
                    FailureCause cause = FailureCause::none) {
    return formatted(format, console_text(name)) + cause_text(cause) + "\n";
}

// What a replacement that ended with `status` says; `stray` is the name left beside the letter
// file in place, if any.
std::string replace_failure_text(ReplaceStatus status, const std::string& name, FailureCause cause,
                                 const std::string& stray) {
    if (status == ReplaceStatus::old_name_left) {
        return formatted("Fichier %s remplace, l'ancien reste sous le nom %s !", console_text(name),
                         console_text(stray)) +
               cause_text(cause) + "\n";
    }
    if (status == ReplaceStatus::replaced_anyway) {
        return (stray.empty()
                    ? formatted("Fichier %s remplace malgre tout !", console_text(name))
                    : formatted("Fichier %s remplace malgre tout, l'ancien reste sous le nom %s !",
                                console_text(name), console_text(stray))) +
               cause_text(cause) + "\n";
    }
    return message(replace_failure_format(status), name, cause);
}

// Whether the letters waiting may be what this one lacked: their room on disk, their descriptors.
bool room_may_be_the_waiting_letters(FailureCause cause) {
    return cause == FailureCause::no_space_left || cause == FailureCause::no_inode_left ||
           cause == FailureCause::too_many_open_files;
}

// The letters are written ahead, several at a time, so that their flushes to disk are done
// together; then each takes its place in order, right after its progress line, and its
// directory is flushed before the next line: a letter begun means the one before is on disk.
// Output, and what a failure or a stop leaves, are those of one letter at a time.
class LetterRewriter {
  public:
    explicit LetterRewriter(const ToolProfile& profile) : profile_(profile) {}

    // False when the run must stop, everything up to there reported.
    bool rewrite(char letter) {
        const std::string name = letter_file_name(letter);
        InputFile input;
        const OpenStatus opened = input.open(name);
        if (opened != OpenStatus::ok) {
            if (input.failure_cause() == FailureCause::too_many_open_files && !batch_.empty()) {
                return put_waiting_in_place() && rewrite(letter);
            }
            // the help tells where the word list belongs: only for one that is not there
            const bool missing =
                opened == OpenStatus::cannot_open && input.failure_cause() == FailureCause::none;
            return stop(letter, false, open_failure_text(opened, input, name), missing);
        }
        if (!batch_.empty() && (batch_.holds(input) || !batch_.has_room_for(input.size()))) {
            // opened anew after: a link may lead to a letter that is put in place meanwhile;
            // closed first, since Windows renames nothing over a file that is still open
            input.close();
            return put_waiting_in_place() && rewrite(letter);
        }
        const ReplaceStatus begun = replacement_.begin(std::move(input));
        if (begun != ReplaceStatus::ok && begun != ReplaceStatus::not_writable) {
            if (room_may_be_the_waiting_letters(replacement_.failure_cause()) && !batch_.empty()) {
                return put_waiting_in_place() && rewrite(letter);  // as it would run alone
            }
            return stop(letter, false,
                        message("Fichier temporaire %s impossible !", replacement_.temp_path(),
                                replacement_.failure_cause()));
        }
        if (begun == ReplaceStatus::not_writable) {
            return stop(letter, true,
                        message(replace_failure_format(begun), name, replacement_.failure_cause()));
        }
        std::string failure;
        if (!write_new_content(letter, name, failure)) {
            return stop(letter, true, failure);
        }
        PreparedFile prepared;
        const ReplaceStatus status = replacement_.prepare(prepared);
        if (status != ReplaceStatus::ok) {
            if (status == ReplaceStatus::disk_full && !batch_.empty()) {
                return put_waiting_in_place() && rewrite(letter);
            }
            return stop(
                letter, true,
                message(replace_failure_format(status), name, replacement_.failure_cause()));
        }
        batch_.add(std::move(prepared));
        waiting_.push_back(letter);
        return true;
    }

    // The waiting letters, flushed to disk together, then each announced and put in place.
    bool put_waiting_in_place() {
        ReplaceStatus flush_failure = ReplaceStatus::ok;
        const std::size_t flushed = batch_.flush(flush_failure);
        const FailureCause flush_cause = batch_.failure_cause();
        std::vector<char> letters;
        letters.swap(waiting_);
        for (std::size_t i = 0; i < flushed; ++i) {
            if (!announce(letters[i])) {
                batch_.discard();
                return false;
            }
            const ReplaceStatus status = batch_.commit_first();
            if (status != ReplaceStatus::ok) {
                const std::string text =
                    replace_failure_text(status, letter_file_name(letters[i]),
                                         batch_.failure_cause(), batch_.stray_path());
                batch_.discard();  // the letters after it stay as they are
                return report(text);
            }
        }
        if (flush_failure != ReplaceStatus::ok) {
            const char letter = letters[flushed];
            return announce(letter) && report(message(replace_failure_format(flush_failure),
                                                      letter_file_name(letter), flush_cause));
        }
        return true;
    }

  private:
    // The header, the lines that pass and the footer, in the replacement; false with the message
    // when the letter cannot be rewritten.
    bool write_new_content(char letter, const std::string& name, std::string& failure) {
        // Running out of memory ends this letter like any other failure.
        try {
            if (profile_.write_header != nullptr) {
                profile_.write_header(letter, replacement_);
            }
            FileSource source(replacement_);
            if (!copier_.copy(source, profile_.line_rule, sink_)) {
                const FailureCause cause = replacement_.input().failure_cause();
                replacement_.discard();
                failure =
                    message("Erreur de lecture du fichier %s, il reste intact !", name, cause);
                return false;
            }
            if (profile_.write_footer != nullptr) {
                profile_.write_footer(letter, replacement_);
            }
            return true;
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        replacement_.discard();
        failure = message("Pas assez de memoire pour fichier %s, il reste intact !", name);
        return false;
    }

    static std::string open_failure_text(OpenStatus status, const InputFile& input,
                                         const std::string& name) {
        switch (status) {
            case OpenStatus::not_regular:
                return message("Fichier %s n'est pas un fichier ordinaire !", name);
            case OpenStatus::untrusted_link:
                return message("Fichier %s est un lien d'un autre utilisateur, il reste intact !",
                               name);
            default:
                if (input.failure_cause() == FailureCause::dangling_link) {
                    return message("Fichier %s est un lien vers un fichier absent !", name);
                }
                return message("Impossible de lire fichier %s", name, input.failure_cause());
        }
    }

    // Flushed at once: a log of an interrupted run shows how far it went.
    bool announce(char letter) {
        std::printf(profile_.progress_format, letter);
        return flush_standard_output();
    }

    // stdout may be a pipe, fully buffered: the progress line must come out before the error.
    static bool report(const std::string& text) {
        std::fflush(stdout);
        std::fputs(text.c_str(), stderr);
        return false;
    }

    // The run ends at `letter`, once the letters before it are in place; `begun`: the letter's
    // progress line comes before the message.
    bool stop(char letter, bool begun, const std::string& text, bool install_help = false) {
        replacement_.discard();
        if (!put_waiting_in_place() || (begun && !announce(letter))) {
            return false;
        }
        report(text);
        if (install_help) {
            print_install_help(profile_);
        }
        return false;
    }

    const ToolProfile& profile_;
    LineCopier copier_;
    FileReplacement replacement_;
    ReplacementSink sink_{replacement_};
    ReplacementBatch batch_;
    std::vector<char> waiting_;  // the letters in the batch, in order
};

}  // namespace

int rewrite_letter_files(const ToolProfile& profile) {
    LetterRewriter rewriter(profile);
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        if (!rewriter.rewrite(letter)) {
            return 1;
        }
    }
    if (!rewriter.put_waiting_in_place()) {
        return 1;
    }
    std::fputs("Hop, j'ai fini.\n", stdout);
    return flush_standard_output() ? 0 : 1;
}

}  // namespace voxa
