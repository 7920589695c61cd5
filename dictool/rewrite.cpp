#include <cstdio>
#include <new>
#include <stdexcept>
#include <utility>

#include "dictool/byte_source.h"
#include "dictool/dictool.h"
#include "dictool/line_copier.h"
#include "safefile/safe_file.h"

namespace voxa {
namespace {

// stdout may be a pipe, fully buffered: the progress line must come out before the error.
void report(const char* format, const std::string& name) {
    std::fflush(stdout);
    std::fprintf(stderr, format, console_text(name).c_str());
}

// Every message names the letter file, which a failed replacement has left as it was; the
// cause, if any, and the line end follow.
const char* replace_failure_format(ReplaceStatus status) {
    switch (status) {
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

int out_of_memory(FileReplacement& replacement, const std::string& name) {
    replacement.discard();
    report("Pas assez de memoire pour fichier %s, il reste intact !\n", name);
    return 1;
}

}  // namespace

int rewrite_letter_files(const ToolProfile& profile) {
    LineCopier copier;
    FileReplacement replacement;
    ReplacementSink sink(replacement);
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        const std::string name = letter_file_name(letter);
        InputFile input;
        switch (input.open(name)) {
            case OpenStatus::ok:
                break;
            case OpenStatus::cannot_open:
                // the help tells where the word list belongs: only for one that is not there
                if (input.failure_cause() != FailureCause::none) {
                    report("Impossible de lire fichier %s", name);
                    std::fprintf(stderr, "%s\n", cause_text(input.failure_cause()));
                    return 1;
                }
                report("Impossible de lire fichier %s\n", name);
                print_install_help(profile);
                return 1;
            case OpenStatus::not_regular:
                report("Fichier %s n'est pas un fichier ordinaire !\n", name);
                return 1;
            case OpenStatus::untrusted_link:
                report("Fichier %s est un lien d'un autre utilisateur, il reste intact !\n", name);
                return 1;
        }
        const ReplaceStatus begun = replacement.begin(std::move(input));
        // the cause follows the message, before its line end
        const char* cause = cause_text(replacement.failure_cause());
        if (begun != ReplaceStatus::ok && begun != ReplaceStatus::not_writable) {
            report("Fichier temporaire %s impossible !", replacement.temp_path());
            std::fprintf(stderr, "%s\n", cause);
            return 1;
        }
        // flushed at once: a log of an interrupted run shows how far it went
        std::printf(profile.progress_format, letter);
        if (!flush_standard_output()) {
            return 1;
        }
        if (begun == ReplaceStatus::not_writable) {
            report(replace_failure_format(begun), name);
            std::fprintf(stderr, "%s\n", cause);
            return 1;
        }
        // Running out of memory ends this letter like any other failure.
        try {
            if (profile.write_header != nullptr) {
                profile.write_header(letter, replacement);
            }
            FileSource source(replacement);
            if (!copier.copy(source, profile.line_rule, sink)) {
                const FailureCause cause = replacement.input().failure_cause();
                replacement.discard();
                report("Erreur de lecture du fichier %s, il reste intact !", name);
                std::fprintf(stderr, "%s\n", cause_text(cause));
                return 1;
            }
            if (profile.write_footer != nullptr) {
                profile.write_footer(letter, replacement);
            }
        } catch (const std::bad_alloc&) {
            return out_of_memory(replacement, name);
        } catch (const std::length_error&) {
            return out_of_memory(replacement, name);
        }
        const ReplaceStatus status = replacement.commit();
        if (status != ReplaceStatus::ok) {
            report(replace_failure_format(status), name);
            std::fprintf(stderr, "%s\n", cause_text(replacement.failure_cause()));
            return 1;
        }
    }
    std::fputs("Hop, j'ai fini.\n", stdout);
    return flush_standard_output() ? 0 : 1;
}

}  // namespace voxa
