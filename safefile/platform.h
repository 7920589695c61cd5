// What the programs ask of their host beyond the replacement of files: their arguments and
// environment in UTF-8, names as the console shows them, the host's help option and path
// separator, where the program itself is. Implemented beside the replacement, in the host's part
// of safefile/.
#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace voxa {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// True when something, of any kind, is at `path`.
bool path_exists(const std::string& path);
// The full path of the running program, or "" when the host cannot tell.
std::string running_program_path();

// A name's control characters (below 0x20, and 0x7F) as '?': an escape sequence in a file name
// must not clear the user's screen or fake a line of ours. The file keeps its own name.
inline std::string with_controls_shown(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
}

// Paths are UTF-8 inside the programs on every host. Windows hands the C runtime's arguments and
// environment over in the ANSI code page, which cannot name every file: they are taken there
// again as wide strings, and names are shown in the console's code page as far as it can.
// console_text() is a name as every message shows it: its control characters as '?', and on
// Windows in the console's code page.
#ifdef _WIN32
std::vector<std::string> utf8_arguments();  // empty when the command line cannot be read
std::optional<std::string> environment_value(const char* name);
std::string console_text(const std::string& text);
#else
inline std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}
inline std::string console_text(const std::string& text) {
    return with_controls_shown(text);
}
#endif

// The arguments of main, in UTF-8.
class ProgramArguments {
  public:
    ProgramArguments(int argc, char** argv) : count_(argc), values_(argv) {
#ifdef _WIN32
        strings_ = utf8_arguments();
        if (!strings_.empty()) {
            for (std::string& text : strings_) {
                pointers_.push_back(text.data());
            }
            pointers_.push_back(nullptr);
            count_ = static_cast<int>(strings_.size());
            values_ = pointers_.data();
        }
#endif
    }
    ProgramArguments(const ProgramArguments&) = delete;
    ProgramArguments& operator=(const ProgramArguments&) = delete;
    int count() const {
        return count_;
    }
    char** values() const {
        return values_;
    }

  private:
    int count_;
    char** values_;
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// "/?", which every Windows console tool answers with its help; elsewhere a path like any other.
inline bool is_host_help_option([[maybe_unused]] const char* argument) {
#ifdef _WIN32
    return std::strcmp(argument, "/?") == 0;
#else
    return false;
#endif
}

}  // namespace voxa
