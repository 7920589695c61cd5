// What the programs ask of their host beyond the replacement of files: their arguments and
// environment in UTF-8, names as the console shows them, the host's help option and path
// separator, where the program itself is. The host's part is in platform_posix.cpp or
// platform_win32.cpp; nothing here is about replacing files, which is safefile/'s.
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

// The length of the well-formed UTF-8 character at the start of `text` (no overlong form, no
// surrogate, nothing above U+10FFFF) and its code point; 0 when the bytes there are not one.
inline std::size_t utf8_character_at(const std::string& text, std::size_t at, char32_t& point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        point = (point << 6) | (byte(i) & 0x3F);
    }
    if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// The characters a terminal acts on instead of showing: the C0 and C1 controls and DEL, and the
// bidirectional overrides and isolates, which show the rest of a line reversed.
inline bool acts_on_terminal(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) ||
           (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

// A name's control characters as '?': an escape sequence in a file name must not clear the
// user's screen, fake a line of ours or turn a name around. A control written in UTF-8 is one
// '?'; a byte that starts no UTF-8 character is taken alone, so that a Latin-1 name shows as it
// did, its bytes 0x80 to 0x9F (the 8-bit controls, CSI among them) as '?'. The file keeps its
// own name.
inline std::string with_controls_shown(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        char32_t point = c;
        std::size_t length = c < 0x80 ? 1 : utf8_character_at(text, at, point);
        if (length == 0) {
            length = 1;
            point = c;  // a byte on its own, as in Latin-1
        }
        if (acts_on_terminal(point)) {
            shown += '?';
        } else {
            shown.append(text, at, length);
        }
        at += length;
    }
    return shown;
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
