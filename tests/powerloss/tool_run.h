// What the checkers that run the tools need alike: their command lines, the tool's environment and
// words, its input texts and what its output says is done. The model's checker and the replay on
// real file systems judge a crash state by them alike; the system call sweep reads its command
// line the same way.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxa::powerloss {

// `content` as the whole of the file at `path`; false when it could not be written.
bool write_all(const std::string& path, const std::string& content);

// Text of about `size` bytes in the tool's input code page (437 with CR LF where `dos`, else
// 8859-1 with LF), its accented letters telling the code page; the same for each `seed`.
std::string text_of(std::size_t size, bool dos, unsigned seed);

// The letter files a dictionary tool's output says are done ("a.dic", ...).
std::set<std::string> letters_done(std::string_view out);

// The files the converter's output says are done: its "Traitement de NAME...termine." lines.
std::set<std::string> files_done(std::string_view out);

// What a checker's command line may hold besides the options `Arguments` reads itself: lone
// flags, and `--name value` options whose value is kept as it is given.
template <typename Arguments>
struct CommandLine {
    std::vector<std::pair<const char*, bool Arguments::*>> flags;
    std::vector<std::pair<const char*, std::string Arguments::*>> words;
    // any other `name value`; false for a name it does not know or a value it refuses
    bool (*other)(Arguments& args, const std::string& name, const std::string& value);
};

// Reads `argv` into `args` as `line` says; false at a word it cannot place, or a last name
// without its value.
template <typename Arguments>
bool read_command_line(int argc, char** argv, const CommandLine<Arguments>& line, Arguments& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        bool placed = false;
        for (const auto& [flag, field] : line.flags) {
            if (name == flag) {
                args.*field = true;
                placed = true;
            }
        }
        if (placed) {
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        for (const auto& [word, field] : line.words) {
            if (name == word) {
                args.*field = value;
                placed = true;
            }
        }
        if (!placed && !line.other(args, name, value)) {
            return false;
        }
    }
    return true;
}

// Each of `paths` that is relative made absolute from the current directory, as a tool that
// starts in another directory needs them.
void make_absolute(std::initializer_list<std::string*> paths);

// This process's environment without the variables named in `dropped` ("LD_PRELOAD", ...).
std::vector<std::string> environment_without(std::initializer_list<std::string_view> dropped);

// Pointers to each of `words` and a null after them: an argv or envp for posix_spawn.
std::vector<char*> null_ended(std::vector<std::string>& words);

}  // namespace voxa::powerloss
