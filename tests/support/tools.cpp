/*
 * Prepares runs of the tools and the word lists they work on, and computes what the converter
 * should produce. The run builders only fill in a ProgramRun, which the caller then starts. A word
 * list can be saved with snapshot before a run and put back with restore after it.
 */
#include "tools.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "codepage/tables.h"

namespace voxa::testing {

// These are set during start-up, so initialisers of globals in other source files cannot count on
// them.
const std::string kHeadmark = native_path(HEADMARK_PATH);
const std::string kNumstrip = native_path(NUMSTRIP_PATH);
const std::string kUnremark = native_path(UNREMARK_PATH);
const std::string kDos2lat = native_path(DOS2LAT_PATH);
const std::string kLat2dos = native_path(LAT2DOS_PATH);

ProgramRun converter_run(std::vector<std::string> files, const std::string& cwd,
                         const std::string& program) {
    ProgramRun run;
    run.program = program;
    run.args = std::move(files);
    run.no_input = true;
    run.cwd = cwd;
    return run;
}

ProgramRun dictionary_run(const std::string& program, const std::string& dir) {
    ProgramRun run;
    run.program = program;
    run.input = "o\n";
    // An explicit VOXA overrides the removal that run_program applies by default on Windows.
    run.env = {{"VOXA", dir}};
    return run;
}

std::string WordList::word_and_note(char letter) {
    return std::string(1, letter) + "mot\r\n# note\r\n";
}

WordList::WordList(std::string dir, Content content) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    // The umask can narrow the mode of a new directory, so it is set explicitly.
    chmod(dir_.c_str(), 0777);
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        write(letter, content(letter));
    }
}

std::string WordList::path(char letter) const {
    return dir_ + kPathSeparator + letter + ".dic";
}

void WordList::write(char letter, const std::string& content) const {
    write_file(path(letter), content);
    chmod(path(letter).c_str(), 0666);
}

std::string WordList::read(char letter) const {
    return read_file(path(letter));
}

Letters WordList::snapshot() const {
    Letters letters;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        // The letter gives the index: 'c' is stored at 2.
        letters[letter - 'a'] = read(letter);
    }
    return letters;
}

void WordList::restore(const Letters& letters) const {
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        // Files that already match are not written again.
        if (read(letter) != letters[letter - 'a']) {
            write(letter, letters[letter - 'a']);
        }
    }
}

std::string converted(std::string_view text, Direction direction) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    char before = '\0';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (direction == Direction::dos2lat) {
            if (c != '\r') {
                out += static_cast<char>(ibm_to_latin(byte));
            }
        } else {
            // The test looks at the source byte before, not the output: LF alone gains a CR, CR LF
            // stays as it is, and an LF at the very start gains one too.
            if (c == '\n' && before != '\r') {
                out += '\r';
            }
            out += static_cast<char>(latin_to_ibm(byte));
        }
        before = c;
    }
    return out;
}

}  // namespace voxa::testing
