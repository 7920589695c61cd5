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
#include "platform/platform.h"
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

std::string open_failure_text(OpenStatus status, FailureCause cause, const std::string& name) {
    switch (status) {
        case OpenStatus::not_regular:
            return message("Fichier %s n'est pas un fichier ordinaire !", name);
        case OpenStatus::untrusted_link:
            return message("Fichier %s est un lien d'un autre utilisateur, il reste intact !",
                           name);
        default:
            if (cause == FailureCause::dangling_link) {
                return message("Fichier %s est un lien vers un fichier absent !", name);
            }
            return message("Impossible de lire fichier %s", name, cause);
    }
}

// The letters go through the queue of replacements one by one: written ahead, several at a
// time, so that their flushes to disk are done together; then each takes its place in order,
// right after its progress line, and its directory is flushed before the next line: a letter
// begun means the one before is on disk. Output, and what a failure or a stop leaves, are those
// of one letter at a time. This class only writes each letter and says what became of it.
class LetterRewriter : public ReplacementRun {
  public:
    explicit LetterRewriter(const ToolProfile& profile)
        : profile_(profile), queue_(ReplacementQueue::Pace::one_by_one, *this) {
        say_on_interruption("Interrompu : aucune lettre modifiee.\n");
    }

    // False when the run must stop, everything up to there reported.
    bool rewrite(char letter) {
        return queue_.replace(static_cast<std::size_t>(letter - 'a'), letter_file_name(letter));
    }

    bool finish() { return queue_.finish(); }

    Written write(std::size_t ticket, FileReplacement& out) override {
        return write_new_content(letter_of(ticket), out) ? Written::ready : Written::failed;
    }

    // Flushed at once: a log of an interrupted run shows how far it went.
    bool announce(std::size_t ticket) override {
        std::printf(profile_.progress_format, letter_of(ticket));
        return flush_standard_output();
    }

    bool report(std::size_t ticket, const Outcome& outcome) override {
        const bool told = report_outcome(ticket, outcome);
        if (!outcome.unremoved_path.empty()) {
            tell(message("Fichier temporaire %s pas supprime !", outcome.unremoved_path,
                         outcome.unremoved_cause));
        }
        for (const std::string& leftover : outcome.leftovers) {
            tell(message("Fichier %s laisse par une execution interrompue, a examiner.", leftover));
        }
        return told;
    }

  private:
    bool report_outcome(std::size_t ticket, const Outcome& outcome) {
        const char letter = letter_of(ticket);
        const std::string name = letter_file_name(letter);
        switch (outcome.step) {
            case Outcome::Step::open: {
                // the help tells where the word list belongs: only for one that is not there
                const bool missing = outcome.opened == OpenStatus::cannot_open &&
                                     outcome.cause == FailureCause::none;
                tell(open_failure_text(outcome.opened, outcome.cause, name));
                if (missing) {
                    print_install_help(profile_);
                }
                return true;
            }
            case Outcome::Step::begin:
                if (outcome.status == ReplaceStatus::cannot_create_temp) {
                    tell(
                        message("Fichier temporaire %s impossible !", outcome.path, outcome.cause));
                    return true;
                }
                return begun(letter) &&
                       tell(message(replace_failure_format(outcome.status), name, outcome.cause));
            case Outcome::Step::write:
                return begun(letter) && tell(failure_);
            case Outcome::Step::prepare:
                return begun(letter) &&
                       tell(message(replace_failure_format(outcome.status), name, outcome.cause));
            case Outcome::Step::flush:
                // its progress line is out: the queue was about to put it in place
                return tell(message(replace_failure_format(outcome.status), name, outcome.cause));
            case Outcome::Step::place:
                if (is_in_place(outcome.status)) {
                    // a progress line says only that the letter before is done: an
                    // interruption from here on names this one
                    say_on_interruption(placed_note(letter));
                }
                return outcome.done() || tell(replace_failure_text(outcome.status, name,
                                                                   outcome.cause, outcome.path));
            case Outcome::Step::skipped:
                return true;
        }
        return true;
    }

    static char letter_of(std::size_t ticket) { return static_cast<char>('a' + ticket); }

    static std::string placed_note(char letter) {
        return std::string("Interrompu apres la lettre ") + letter +
               (letter == 'z' ? " : toutes sont faites.\n"
                              : " : les suivantes restent intactes.\n");
    }

    // A failure found once the letter was begun comes after its progress line.
    bool begun(char letter) { return announce(static_cast<std::size_t>(letter - 'a')); }

    // stdout may be a pipe, fully buffered: the progress line must come out before the error.
    static bool tell(const std::string& text) {
        std::fflush(stdout);
        std::fputs(text.c_str(), stderr);
        return true;
    }

    // The header, the lines that pass and the footer, in the replacement; false with the message
    // in failure_ when the letter cannot be rewritten.
    bool write_new_content(char letter, FileReplacement& out) {
        const std::string name = letter_file_name(letter);
        // Running out of memory ends this letter like any other failure.
        try {
            if (profile_.write_header != nullptr) {
                profile_.write_header(letter, out);
            }
            FileSource source(out);
            ReplacementSink sink(out);
            if (!copier_.copy(source, profile_.line_rule, sink)) {
                failure_ = message("Erreur de lecture du fichier %s, il reste intact !", name,
                                   out.input().failure_cause());
                return false;
            }
            if (profile_.write_footer != nullptr) {
                profile_.write_footer(letter, out);
            }
            return true;
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        failure_ = message("Pas assez de memoire pour fichier %s, il reste intact !", name);
        return false;
    }

    const ToolProfile& profile_;
    LineCopier copier_;
    std::string failure_;  // why the letter being written could not be
    ReplacementQueue queue_;
};

// What the head of a letter file says when it is text of two or four bytes a character, which the
// line copier would take apart at every 0D 00; null for text of one byte a character.
const char* wide_text_refusal(const unsigned char* head, std::size_t n) {
    if (n >= 4 && ((head[0] == 0xFF && head[1] == 0xFE && head[2] == 0 && head[3] == 0) ||
                   (head[0] == 0 && head[1] == 0 && head[2] == 0xFE && head[3] == 0xFF))) {
        return "Fichier %s en UTF-32, aucune lettre n'est reecrite !";
    }
    if (n >= 2 && ((head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF))) {
        return "Fichier %s en UTF-16, aucune lettre n'est reecrite !";
    }
    // without a mark: its Latin letters have a NUL beside each; a stray NUL in a line is no sign
    std::size_t nuls = 0;
    for (std::size_t i = 0; i < n; ++i) {
        nuls += head[i] == 0;
    }
    if (nuls >= 2 && 4 * nuls >= n) {
        return "Fichier %s en UTF-16 ou UTF-32 sans BOM, aucune lettre n'est reecrite !";
    }
    return nullptr;
}

// The letters are written ahead of their turn, so each one's head is looked at before the first
// is replaced: a word list with one letter in UTF-16 is left whole. A letter that is not there,
// or is no regular file, is left to the pass, which says so at its turn; one that cannot be
// opened or read for another cause stops the run here, since its head could not be looked at.
bool no_letter_in_wide_text() {
    // after the dialogue on standard output, which may be a fully buffered pipe
    const auto refuse = [](const std::string& text) {
        std::fflush(stdout);
        std::fputs(text.c_str(), stderr);
        return false;
    };
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        const std::string name = letter_file_name(letter);
        InputFile input;
        if (const OpenStatus opened = input.open(name); opened != OpenStatus::ok) {
            if (opened == OpenStatus::cannot_open && input.failure_cause() != FailureCause::none &&
                input.failure_cause() != FailureCause::dangling_link) {
                return refuse(open_failure_text(opened, input.failure_cause(), name));
            }
            continue;
        }
        unsigned char head[512];
        const long got = input.read(head, sizeof head);
        if (got < 0) {
            return refuse(message("Erreur de lecture du fichier %s, il reste intact !", name,
                                  input.failure_cause()));
        }
        if (const char* refusal = wide_text_refusal(head, static_cast<std::size_t>(got))) {
            return refuse(message(refusal, name));
        }
    }
    return true;
}

}  // namespace

int rewrite_letter_files(const ToolProfile& profile) {
    if (!no_letter_in_wide_text()) {
        return 1;
    }
    LetterRewriter rewriter(profile);
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        if (!rewriter.rewrite(letter)) {
            return 1;
        }
    }
    if (!rewriter.finish()) {
        return 1;
    }
    std::fputs("Hop, j'ai fini.\n", stdout);
    return flush_standard_output() ? 0 : 1;
}

}  // namespace voxa
