// The programs under test as the build made them: the one table every test runs them from.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "program_runner.h"

namespace voxa::testing {

// As a user starts them: on Windows from a full DOS-form path.
extern const std::string kHeadmark;
extern const std::string kNumstrip;
extern const std::string kUnremark;
extern const std::string kDos2lat;
extern const std::string kLat2dos;  // the link or copy beside dos2lat

// A run of the converter on `files`, in `cwd` when one is given, with nothing on standard input:
// the program must never wait for it.
ProgramRun converter_run(std::vector<std::string> files, const std::string& cwd = "",
                         const std::string& program = kDos2lat);

// A run of a dictionary tool on the word list in `dir` (VOXA), with "o" for its question.
ProgramRun dictionary_run(const std::string& program, const std::string& dir);

using Letters = std::array<std::string, 26>;

// The 26 letter files of a dictionary directory, made if need be, each holding what `content`
// gives for its letter, and every one writable by anybody, so that a run as an unprivileged user
// may rewrite them.
class WordList {
  public:
    using Content = std::string (*)(char letter);
    // A word and a comment with CR LF line ends: every dictionary tool changes every letter.
    static std::string word_and_note(char letter);

    explicit WordList(std::string dir, Content content = word_and_note);
    const std::string& dir() const { return dir_; }
    std::string path(char letter) const;
    void write(char letter, const std::string& content) const;
    std::string read(char letter) const;
    Letters snapshot() const;
    // Puts back the letters that differ from `letters`.
    void restore(const Letters& letters) const;

  private:
    std::string dir_;
};

// The converter's two directions, named as the programs that take them: dos2lat to Latin,
// lat2dos to IBM.
enum class Direction { dos2lat, lat2dos };

// What the converter makes of a whole file that it converts, by the plain rule, a byte at a time:
// to Latin, every CR dropped and every other byte mapped; to IBM, every byte mapped, and a CR
// given to each LF that does not come right after one.
std::string converted(std::string_view text, Direction direction);

}  // namespace voxa::testing
