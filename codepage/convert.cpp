#include "codepage/convert.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codepage/help.h"
#include "codepage/kernels.h"
#include "codepage/text_form.h"
#include "console/console.h"
#include "messages/outcome_text.h"
#include "platform/platform.h"
#include "safefile/safe_file.h"

namespace voxa {

namespace {

// Reads as large as the writes, for fewer system calls; the kernels take kIoBlockSize at a time,
// whose output always fits in the replacement's buffer.
constexpr std::size_t kReadSize = kWriteBlockSize;
static_assert(kWriteBlockSize >= unix_to_dos_max_output(kIoBlockSize));

// Named after the program names that choose them.
enum class Direction { dos2lat, lat2dos };

// Only A to Z: the name is a DOS or Unix path, whatever the locale says of the other bytes.
std::string lower_case_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

void print_usage(const std::string& name, Direction direction) {
    std::fputs("DOS2LAT / LAT2DOS\n\n\n", stdout);
    std::printf("Usage: %s file1 file2 file...\n\n", console_text(name).c_str());
    std::fputs(direction == Direction::dos2lat
                   ? "       Passe un fichier texte MSDOS au format UNIX \n"
                   : "       Passe un fichier texte UNIX au format MSDOS \n",
               stdout);
    std::fputs("\n Les caracteres accentues IBM sont traduits en ISO 8859-1.\n\n", stdout);
}

// Every message of this tool, errors included, goes to standard output, after the file's
// "Traitement de" text and on the same line.
const OutcomeWording& kWording = kConverterWording;

// What the line ends of a file say of its form, seen as it streams.
struct LineEndScan {
    bool line_feed = false;
    bool carriage_return = false;  // dos2lat: any CR at all
    bool bare_line_feed = false;   // lat2dos: an LF after anything but a CR
    unsigned char last = 0;        // lat2dos: the byte before the block, for a CR LF across it

    // For lat2dos; stops looking at the first bare LF.
    void look_for_bare_line_feed(const unsigned char* block, std::size_t n) {
        const unsigned char* at = block;
        const unsigned char* const end = block + n;
        while (!bare_line_feed) {
            const auto* lf = static_cast<const unsigned char*>(
                std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            if (lf == nullptr) {
                break;
            }
            line_feed = true;
            bare_line_feed = (lf == block ? last : lf[-1]) != '\r';
            at = lf + 1;
        }
        last = block[n - 1];
    }
};

// Copies the n bytes at `in` to `out` without the CR of each CR LF pair, so that the kernel,
// which writes a CR before every LF, gives each line one CR. A CR that ends the block stays: the
// caller knows whether an LF follows it.
std::size_t drop_carriage_returns_before_line_feeds(const unsigned char* in, std::size_t n,
                                                    unsigned char* out) {
    const unsigned char* at = in;
    const unsigned char* const end = in + n;
    std::size_t written = 0;
    while (at < end) {
        const auto* cr = static_cast<const unsigned char*>(
            std::memchr(at, '\r', static_cast<std::size_t>(end - at)));
        const unsigned char* const stop = cr != nullptr ? cr : end;
        std::memcpy(out + written, at, static_cast<std::size_t>(stop - at));
        written += static_cast<std::size_t>(stop - at);
        if (cr == nullptr) {
            break;
        }
        if (cr + 1 == end || cr[1] != '\n') {
            out[written++] = '\r';
        }
        at = cr + 1;
    }
    return written;
}

// Identities as a set can order them.
struct IdentityOrder {
    bool operator()(const FileIdentity& a, const FileIdentity& b) const {
        return a.volume != b.volume ? a.volume < b.volume : a.index < b.index;
    }
};

// The run, file by file in the order given, through the queue of replacements: this class only
// converts each file and says what became of it.
class Converter : public ReplacementRun {
  public:
    Converter(Direction direction, bool force)
        : direction_(direction),
          force_(force),
          input_buffer_(kReadSize),
          scratch_(kIoBlockSize),
          queue_(ReplacementQueue::Pace::together, *this) {}

    // One file of the run. False when the run must stop, everything up to there reported.
    bool convert_file(const std::string& path) {
        names_.push_back(console_text(path));  // found by its own name, shown as it can be
        texts_.emplace_back();
        return queue_.replace(names_.size() - 1, path);
    }

    bool finish() { return queue_.finish(); }

    bool wanted(std::size_t ticket, const InputFile& input) override {
        if (made_.count(input.identity()) == 0) {
            return true;
        }
        // named twice, or again through a link: what this run wrote is not converted again
        texts_[ticket] = formatted("Fichier %s deja converti, laisse tel quel.\n", names_[ticket]);
        return false;
    }

    Written write(std::size_t ticket, FileReplacement& out) override {
        return write_new_content(names_[ticket], out, texts_[ticket]);
    }

    // The first file of those put in place together, or a large file before its conversion:
    // a run whose reports cannot be written stops before it changes a file.
    bool announce(std::size_t ticket) override {
        std::printf("Traitement de %s...", names_[ticket].c_str());
        announced_ = ticket;
        return flush_standard_output();
    }

    bool report(std::size_t ticket, const Outcome& outcome) override {
        const std::string& name = names_[ticket];
        if (announced_ != ticket) {
            std::printf("Traitement de %s...", name.c_str());
        }
        announced_.reset();
        const bool own_text =
            outcome.step == Outcome::Step::skipped || outcome.step == Outcome::Step::write;
        std::fputs(
            own_text ? texts_[ticket].c_str() : outcome_text(kWording, name, outcome).c_str(),
            stdout);
        std::fputs(aftermath_text(kWording, outcome).c_str(), stdout);
        if (outcome.step == Outcome::Step::place && is_in_place(outcome.status)) {
            made_.insert(outcome.identity);
        }
        texts_[ticket].clear();
        return true;
    }

    // From the first rename until the last report is out, an interruption waits: a file
    // replaced is a file reported, and a file reported is never converted twice.
    bool reports_out() override { return flush_standard_output(); }

  private:
    // The converted content in the replacement, ready to be put in place; or what to report.
    Written write_new_content(const std::string& name, FileReplacement& replacement,
                              std::string& text) {
        signs_ = TextSigns{};
        ends_ = LineEndScan{};
        for (;;) {
            const long got = replacement.input().read(input_buffer_.data(), input_buffer_.size());
            if (got == 0) {
                break;
            }
            if (got < 0) {
                text = read_failure_text(kWording, name, replacement.input().failure_cause());
                return Written::failed;
            }
            convert_input_buffer(replacement, static_cast<std::size_t>(got));
            if (replacement.failed()) {
                break;  // nothing more can be written: the end of the writing says why, at once
            }
            // a NUL in the first 4 bytes may still begin a UTF-32 mark that a short read cut
            if (signs_.bytes >= 4 &&
                ((signs_.nul && !force_) || wide_text_of(signs_) != TextVerdict::ascii)) {
                break;  // refused below: the rest need not be read
            }
        }
        if (const char* refusal = refusal_text(verdict_of(signs_))) {
            text = formatted(refusal, name);
            return Written::failed;
        }
        if (const char* seen = already_converted()) {
            // neither a failure nor a reason to stop: the run may be a retry after one
            text = formatted(seen, name);
            return Written::left;
        }
        return Written::ready;
    }

    // Why a file that no direction can convert, or this one should not, is left intact; null when
    // it is converted. Forced, only text that its byte-order mark says is UTF-16 or UTF-32.
    const char* refusal_text(TextVerdict verdict) const {
        switch (verdict) {
            case TextVerdict::utf16:
                // two or four bytes a character: either table would take each one apart
                return "Fichier %s en UTF-16, laisse intact !\n";
            case TextVerdict::utf32:
                return "Fichier %s en UTF-32, laisse intact !\n";
            default:
                break;
        }
        if (force_) {
            return nullptr;
        }
        switch (verdict) {
            case TextVerdict::nul:
                return "Fichier %s contient un octet nul (UTF-16 ou UTF-32 sans BOM, ou pas du "
                       "texte), laisse intact !\n";
            case TextVerdict::utf8:
                // either table would turn each accented letter into two wrong ones
                return "Fichier %s en UTF-8, laisse intact !\n";
            case TextVerdict::utf8_then_other:
                return "Fichier %s en UTF-8 melange d'un autre code, laisse intact !\n";
            case TextVerdict::parts_disagree:
                return "Fichier %s melange code page 437 et ISO 8859-1, laisse intact !\n";
            case TextVerdict::doubt:
                return direction_ == Direction::dos2lat
                           ? "Fichier %s: les lettres ne disent pas si c'est de la code page 437, "
                             "laisse intact (-f pour convertir) !\n"
                           : "Fichier %s: les lettres ne disent pas si c'est de l'ISO 8859-1, "
                             "laisse intact (-f pour convertir) !\n";
            case TextVerdict::latin:
                // the Windows editor's file: its letters are right already, its line ends are not
                return direction_ == Direction::dos2lat && ends_.carriage_return
                           ? "Fichier %s deja en ISO 8859-1 (ou Windows-1252), seules ses fins "
                             "de ligne sont MSDOS, laisse intact !\n"
                           : nullptr;
            default:
                return nullptr;
        }
    }

    // The message for a file already in the form the direction gives, or null. The code page
    // decides where the letters tell it; where there are none (ASCII text), the line ends do.
    const char* already_converted() const {
        if (force_) {
            return nullptr;
        }
        const TextVerdict verdict = verdict_of(signs_);
        if (direction_ == Direction::dos2lat) {
            if (verdict == TextVerdict::latin) {
                return "Fichier %s deja au format UNIX (ISO 8859-1), laisse tel quel.\n";
            }
            const bool unix_ascii =
                verdict == TextVerdict::ascii && !ends_.carriage_return && ends_.line_feed;
            return unix_ascii ? "Fichier %s deja au format UNIX, laisse tel quel.\n" : nullptr;
        }
        const bool dos_line_ends = ends_.line_feed && !ends_.bare_line_feed;
        if (verdict == TextVerdict::ibm) {
            // its letters would be taken for ISO 8859-1 ones: a line end is no reason for that
            return dos_line_ends
                       ? "Fichier %s deja au format MSDOS (code page 437), laisse tel quel.\n"
                       : "Fichier %s deja en code page 437, laisse tel quel.\n";
        }
        return verdict == TextVerdict::ascii && dos_line_ends
                   ? "Fichier %s deja au format MSDOS, laisse tel quel.\n"
                   : nullptr;
    }

    // One read: the `size` bytes of the input buffer, kIoBlockSize at a time.
    void convert_input_buffer(FileReplacement& replacement, std::size_t size) {
        const auto* block = reinterpret_cast<const unsigned char*>(input_buffer_.data());
        for (std::size_t at = 0; at < size; at += kIoBlockSize) {
            const unsigned char* in = block + at;
            const std::size_t n = size - at < kIoBlockSize ? size - at : kIoBlockSize;
            note_head(signs_, in, n);
            if (direction_ == Direction::dos2lat) {
                if (!ends_.line_feed) {
                    ends_.line_feed = std::memchr(in, '\n', n) != nullptr;
                }
                auto* out = reinterpret_cast<unsigned char*>(replacement.reserve(n));
                const std::size_t written = kernels_.dos_to_unix(in, n, out, signs_);
                // the kernel drops every CR and nothing else
                ends_.carriage_return = ends_.carriage_return || written < n;
                replacement.advance(written);
            } else {
                const unsigned char before = ends_.last;
                ends_.look_for_bare_line_feed(in, n);
                convert_block_to_dos(replacement, before, in, n);
            }
        }
    }

    // One block of lat2dos, one CR a line: the kernel adds one before every LF, so the CRs already
    // there before an LF go first; `before` is the byte that ended the block before.
    void convert_block_to_dos(FileReplacement& replacement, unsigned char before,
                              const unsigned char* in, std::size_t n) {
        if (before == '\r' && in[0] == '\n') {
            // its CR is the last byte written
            *replacement.reserve(1) = '\n';
            replacement.advance(1);
            ++in;
            --n;
        }
        if (std::memchr(in, '\r', n) != nullptr) {
            auto* without = reinterpret_cast<unsigned char*>(scratch_.data());
            n = drop_carriage_returns_before_line_feeds(in, n, without);
            in = without;
        }
        auto* out =
            reinterpret_cast<unsigned char*>(replacement.reserve(unix_to_dos_max_output(n)));
        replacement.advance(kernels_.unix_to_dos(in, n, out, signs_));
    }

    Direction direction_;
    bool force_;  // converted as the tables say, whatever the letters
    const ConversionKernels& kernels_ = conversion_kernels().chosen().functions;
    BlockBuffer input_buffer_;
    BlockBuffer scratch_;  // a block of lat2dos without the CRs of its CR LF pairs
    ReplacementQueue queue_;
    std::vector<std::string> names_;        // by ticket, as the messages show them
    std::vector<std::string> texts_;        // by ticket: what the conversion found to say
    std::optional<std::size_t> announced_;  // whose "Traitement de" line is out already
    TextSigns signs_;
    LineEndScan ends_;
    // the new files of this run, which their names lead to now
    std::set<FileIdentity, IdentityOrder> made_;
};

// A failure was reported already: the rest of the output goes out as it can.
int fail() {
    std::fflush(stdout);
    return 1;
}

// The run: the direction from the program's name, then every file named.
int run_converter(int argc, char** argv) {
    const std::string name = lower_case_ascii(argc > 0 && argv[0] != nullptr ? argv[0] : "");
    // the program's own name, not the directory it was kept in: ~/src/dos2lat/lat2dos is lat2dos
    const Direction direction = program_name(name).find("dos2lat") != std::string::npos
                                    ? Direction::dos2lat
                                    : Direction::lat2dos;
    if (asks_help_or_version(argc, argv)) {
        return print_converter_help_or_version(name, direction == Direction::dos2lat, argv[1]);
    }
    // -f or --force before the names; -- ends them, for a file named -f
    bool force = false;
    int first_name = 1;
    for (; first_name < argc; ++first_name) {
        const std::string_view word = argv[first_name];
        if (word == "-f" || word == "--force") {
            force = true;
        } else {
            first_name += word == "--" ? 1 : 0;
            break;
        }
    }
    if (first_name >= argc) {
        print_usage(name, direction);
        flush_standard_output();  // says so when the usage could not be shown
        return fail();
    }
    if (!conversion_kernels().forced_name_is_available()) {
        return fail();
    }
    Converter converter(direction, force);
    // the last argument first; the first failure ends the run
    for (int i = argc - 1; i >= first_name; --i) {
        if (!converter.convert_file(argv[i])) {
            return fail();
        }
    }
    return converter.finish() ? 0 : fail();
}

}  // namespace

int convert_files(int argc, char** argv) {
    // Whatever escapes ends the run like any failure: the pending temporary file has gone with
    // the unwinding, and the files done stay done.
    try {
        return run_converter(argc, argv);
    } catch (const std::bad_alloc&) {
        std::printf("Pas assez de memoire !\n");
    } catch (...) {
        std::printf("Erreur interne, arret !\n");
    }
    return fail();
}

}  // namespace voxa
