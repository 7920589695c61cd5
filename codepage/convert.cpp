#include "codepage/convert.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "codepage/help.h"
#include "codepage/kernels.h"
#include "codepage/utf8_check.h"
#include "safefile/safe_file.h"

namespace voxa {

namespace {

// Reads as large as the writes, for fewer system calls; the kernels take IO_BLOCK_SIZE at a time,
// whose output always fits in the replacement's buffer.
constexpr std::size_t kReadSize = WRITE_BLOCK_SIZE;
static_assert(WRITE_BLOCK_SIZE >= unix_to_dos_max_output(IO_BLOCK_SIZE));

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
// "Traitement de" text and on the same line; the cause, if any, and the line end follow.
const char* replace_failure_format(ReplaceStatus status) {
    switch (status) {
        case ReplaceStatus::cannot_create_temp:
            return "Fichier %s pas pu etre cree.";
        case ReplaceStatus::not_writable:
            return "Impossible de reecrire le Fichier %s";
        case ReplaceStatus::disk_full:
            return "Plus de place sur le disque, Fichier %s laisse intact !";
        case ReplaceStatus::write_failed:
            return "Erreur d'ecriture, Fichier %s laisse intact !";
        case ReplaceStatus::changed:
            return "Fichier %s a change pendant le traitement, laisse intact !";
        default:
            return "Impossible de remplacer le Fichier %s, laisse intact !";
    }
}

// Standard output carries every report of this tool; a run whose reports are lost must stop.
bool flush_standard_output() {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
        return true;
    }
    std::fputs("Erreur d'ecriture sur la sortie standard !\n", stderr);
    return false;
}

// What the line ends of a file say of its form, seen as it streams: a file already in the form
// the direction gives is left as it is, so that a run done again converts nothing twice.
struct LineEndScan {
    bool line_feed = false;
    bool carriage_return = false;  // dos2lat: any CR at all
    bool bare_line_feed = false;   // lat2dos: an LF after anything but a CR
    unsigned char last = 0;        // the byte before the block, for a CR LF across blocks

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

class Converter {
  public:
    explicit Converter(Direction direction)
        : direction_(direction), input_buffer_(kReadSize), replacement_(WRITE_BLOCK_SIZE) {}

    // Reports the outcome after the "Traitement de" text; false when the run must stop.
    bool convert(const std::string& path) {
        // found by its own name, shown as the console can show it
        const std::string shown = console_text(path);
        const char* name = shown.c_str();
        std::printf("Traitement de %s...", name);
        // a large file takes a while: show which one, even on a line-buffered terminal; and no
        // file is changed that the user could not be told about
        if (!flush_standard_output()) {
            return false;
        }
        InputFile input;
        switch (input.open(path)) {
            case OpenStatus::ok:
                break;
            case OpenStatus::cannot_open:
                std::printf("Fichier %s pas trouve !%s\n", name, cause_text(input.failure_cause()));
                return false;
            case OpenStatus::not_regular:
                std::printf("Fichier %s n'est pas un fichier ordinaire !\n", name);
                return false;
            case OpenStatus::untrusted_link:
                std::printf("Fichier %s est un lien d'un autre utilisateur, laisse intact !\n",
                            name);
                return false;
        }
        utf8_ = Utf8Scan{};
        ReplaceStatus status = replacement_.begin(std::move(input));
        if (status != ReplaceStatus::ok) {
            // names the temporary file: the user's own file is fine, its directory is not
            if (status == ReplaceStatus::not_writable) {
                report_failure(status, name);
            } else {
                std::printf("Fichier %s pas pu etre cree.%s\n",
                            console_text(replacement_.temp_path()).c_str(),
                            cause_text(replacement_.failure_cause()));
            }
            return false;
        }
        ends_ = LineEndScan{};
        for (;;) {
            const long got = replacement_.input().read(input_buffer_.data(), input_buffer_.size());
            if (got == 0) {
                break;
            }
            if (got < 0) {
                const FailureCause cause = replacement_.input().failure_cause();
                replacement_.discard();
                std::printf("Erreur de lecture, Fichier %s laisse intact !%s\n", name,
                            cause_text(cause));
                return false;
            }
            convert_block(static_cast<std::size_t>(got));
            if (replacement_.failed()) {
                break;  // nothing more can be written: commit() says why, at once
            }
        }
        if (direction_ == Direction::lat2dos && is_utf8_text(utf8_)) {
            // not ISO 8859-1 text: converting it would turn each accented letter into two
            replacement_.discard();
            std::printf("Fichier %s en UTF-8, laisse intact !\n", name);
            return false;
        }
        if (already_converted()) {
            // neither a failure nor a reason to stop: the run may be a retry after one
            replacement_.discard();
            std::printf(direction_ == Direction::dos2lat
                            ? "Fichier %s deja au format UNIX, laisse tel quel.\n"
                            : "Fichier %s deja au format MSDOS, laisse tel quel.\n",
                        name);
            return flush_standard_output();
        }
        // The flush to disk may take long: Ctrl-C still stops the run there, the file untouched.
        status = replacement_.finish();
        if (status != ReplaceStatus::ok) {
            report_failure(status, name);
            return false;
        }
        // From the rename until "termine." is out, an interruption waits: a file replaced is a
        // file reported, and a file reported is never converted twice by a second run.
        InterruptionsDeferred deferred;
        status = replacement_.commit();
        if (status != ReplaceStatus::ok) {
            report_failure(status, name);
            return false;
        }
        std::fputs("termine.\n", stdout);
        return flush_standard_output();
    }

  private:
    void report_failure(ReplaceStatus status, const char* name) {
        std::printf(replace_failure_format(status), name);
        std::printf("%s\n", cause_text(replacement_.failure_cause()));
    }

    // Line feeds, and none after a CR has been dropped or, for lat2dos, none without its CR.
    bool already_converted() const {
        return ends_.line_feed &&
               (direction_ == Direction::dos2lat ? !ends_.carriage_return : !ends_.bare_line_feed);
    }

    void convert_block(std::size_t size) {
        const auto* block = reinterpret_cast<const unsigned char*>(input_buffer_.data());
        for (std::size_t at = 0; at < size; at += IO_BLOCK_SIZE) {
            const unsigned char* in = block + at;
            const std::size_t n = size - at < IO_BLOCK_SIZE ? size - at : IO_BLOCK_SIZE;
            if (direction_ == Direction::dos2lat) {
                if (!ends_.line_feed) {
                    ends_.line_feed = std::memchr(in, '\n', n) != nullptr;
                }
                auto* out = reinterpret_cast<unsigned char*>(replacement_.reserve(n));
                const std::size_t written = kernels_.dos_to_unix(in, n, out);
                // the kernel drops every CR and nothing else
                ends_.carriage_return = ends_.carriage_return || written < n;
                replacement_.advance(written);
            } else {
                scan_utf8(utf8_, in, n);
                ends_.look_for_bare_line_feed(in, n);
                auto* out = reinterpret_cast<unsigned char*>(
                    replacement_.reserve(unix_to_dos_max_output(n)));
                replacement_.advance(kernels_.unix_to_dos(in, n, out));
            }
        }
    }

    Direction direction_;
    const KernelSet& kernels_ = fastest_kernels();
    BlockBuffer input_buffer_;
    FileReplacement replacement_;
    Utf8Scan utf8_;
    LineEndScan ends_;
};

// A failure was reported already: the rest of the output goes out as it can.
int fail() {
    std::fflush(stdout);
    return 1;
}

int convert_all(int argc, char** argv) {
    const std::string name = lower_case_ascii(argc > 0 && argv[0] != nullptr ? argv[0] : "");
    // the whole invocation path counts, as on DOS where it is C:\BIN\DOS2LAT.EXE
    const Direction direction =
        name.find("dos2lat") != std::string::npos ? Direction::dos2lat : Direction::lat2dos;
    if (asks_converter_help_or_version(argc, argv)) {
        return print_converter_help_or_version(name, direction == Direction::dos2lat, argv[1]);
    }
    if (argc < 2) {
        print_usage(name, direction);
        return fail();
    }
    Converter converter(direction);
    // the last argument first; the first failure ends the run
    for (int i = argc - 1; i >= 1; --i) {
        if (!converter.convert(argv[i])) {
            return fail();
        }
    }
    return 0;
}

}  // namespace

int convert_files(int argc, char** argv) {
    // Whatever escapes ends the run like any failure: the pending temporary file has gone with
    // the unwinding, and the files done stay done.
    try {
        return convert_all(argc, argv);
    } catch (const std::bad_alloc&) {
        std::printf("Pas assez de memoire !\n");
    } catch (...) {
        std::printf("Erreur interne, arret !\n");
    }
    return fail();
}

}  // namespace voxa
