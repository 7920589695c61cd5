#include "tool_run.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <string>

extern char** environ;

namespace voxa::powerloss {

bool write_all(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out.flush());
}

// Text of about `size` bytes in the tool's input code page, CR LF or LF, with the accented
// letters of that code page, so that its letters tell it; the same for every run.
std::string text_of(std::size_t size, bool dos, unsigned seed) {
    std::string text;
    unsigned state = seed * 2654435761u + 1;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        const std::size_t length = 3 + (state >> 16) % 40;
        for (std::size_t i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            const unsigned pick = (state >> 16) % 64;
            // the accented letters of the code page: 0x80 to 0xA5 in 437, 0xE0 up in 8859-1
            const unsigned accent = dos ? 0x80 + (state >> 8) % 0x26 : 0xe0 + (state >> 8) % 0x20;
            text += pick < 52 ? static_cast<char>('a' + pick % 26) : static_cast<char>(accent);
        }
        text += dos ? "\r\n" : "\n";
    }
    return text;
}

// The dictionary tools: a letter is done once the next one is begun or the run says it is over.
std::set<std::string> letters_done(std::string_view out) {
    std::set<std::string> done;
    std::string last;
    for (std::size_t at = out.find("la lettre "); at != std::string_view::npos;
         at = out.find("la lettre ", at + 1)) {
        const std::size_t letter = at + 10;
        if (letter + 4 <= out.size() && out.substr(letter + 1, 4) == "...\n") {
            if (!last.empty()) {
                done.insert(last);
            }
            last = std::string(1, out[letter]) + ".dic";
        }
    }
    if (!last.empty() && out.find("Hop, j'ai fini.\n") != std::string_view::npos) {
        done.insert(last);
    }
    return done;
}

// The converter: "Traitement de NAME...termine."
std::set<std::string> files_done(std::string_view out) {
    std::set<std::string> done;
    const std::string_view head = "Traitement de ";
    const std::string_view tail = "...termine.\n";
    for (std::size_t at = out.find(head); at != std::string_view::npos;
         at = out.find(head, at + 1)) {
        const std::size_t end = out.find(tail, at);
        const std::size_t line_end = out.find('\n', at);
        if (end != std::string_view::npos && end + tail.size() - 1 == line_end) {
            done.insert(std::string(out.substr(at + head.size(), end - at - head.size())));
        }
    }
    return done;
}

void make_absolute(std::initializer_list<std::string*> paths) {
    for (std::string* path : paths) {
        char cwd[PATH_MAX];
        if (!path->empty() && (*path)[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr) {
            *path = std::string(cwd) + "/" + *path;
        }
    }
}

std::vector<std::string> environment_without(std::initializer_list<std::string_view> dropped) {
    std::vector<std::string> env;
    for (char** at = environ; *at != nullptr; ++at) {
        const std::string_view entry = *at;
        bool kept = true;
        for (std::string_view name : dropped) {
            kept = kept && !(entry.starts_with(name) && entry.substr(name.size()).starts_with('='));
        }
        if (kept) {
            env.emplace_back(entry);
        }
    }
    return env;
}

std::vector<char*> null_ended(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace voxa::powerloss
