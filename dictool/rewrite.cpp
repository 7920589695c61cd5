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
#include "messages/outcome_text.h"
#include "platform/platform.h"
#include "safefile/safe_file.h"

namespace voxa {
namespace {

// Every message names the letter file, which a failed replacement has left as it was, unless it
// says otherwise.
const OutcomeWording& kWording = kDictionaryToolWording;

// A message of this tool's own: its %s filled with the name as shown, then the line end.
std::string message(const char* format, const std::string& name) {
    return formatted(format, console_text(name)) + "\n";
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
        if (const std::string after = aftermath_text(kWording, outcome); !after.empty()) {
            tell(after);
        }
        return told;
    }

  private:
    bool report_outcome(std::size_t ticket, const Outcome& outcome) {
        const char letter = letter_of(ticket);
        const std::string text =
            outcome_text(kWording, console_text(letter_file_name(letter)), outcome);
        switch (outcome.step) {
            case Outcome::Step::open:
                tell(text);
                // the help tells where the word list belongs: only for one that is not there
                if (outcome.opened == OpenStatus::cannot_open &&
                    outcome.cause == FailureCause::none) {
                    print_install_help(profile_);
                }
                return true;
            case Outcome::Step::begin:
                // a new file that could not be made names itself, not the letter
                if (outcome.status == ReplaceStatus::cannot_create_temp) {
                    return tell(text);
                }
                return begun(letter) && tell(text);
            case Outcome::Step::write:
                return begun(letter) && tell(failure_);
            case Outcome::Step::prepare:
                return begun(letter) && tell(text);
            case Outcome::Step::flush:
                // its progress line is out: the queue was about to put it in place
                return tell(text);
            case Outcome::Step::place:
                if (is_in_place(outcome.status)) {
                    // a progress line says only that the letter before is done: an
                    // interruption from here on names this one
                    say_on_interruption(placed_note(letter));
                }
                return outcome.done() || tell(text);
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
                failure_ =
                    read_failure_text(kWording, console_text(name), out.input().failure_cause());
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
                return refuse(
                    open_failure_text(kWording, console_text(name), opened, input.failure_cause()));
            }
            continue;
        }
        unsigned char head[512];
        const long got = input.read(head, sizeof head);
        if (got < 0) {
            return refuse(read_failure_text(kWording, console_text(name), input.failure_cause()));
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
