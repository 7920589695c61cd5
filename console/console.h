// What every tool does the same way with its standard streams.
#pragma once

#include <cstdio>
#include <string>

namespace voxa {

namespace console_detail {
inline const char* text_of(const std::string& text) {
    return text.c_str();
}
inline const char* text_of(const char* text) {
    return text;
}
}  // namespace console_detail

// A message of a tool as text, each %s of `format` filled with a name or a cause.
template <class... Texts>
std::string formatted(const char* format, const Texts&... texts) {
    const int size = std::snprintf(nullptr, 0, format, console_detail::text_of(texts)...);
    if (size <= 0) {
        return "";
    }
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, console_detail::text_of(texts)...);
    text.pop_back();
    return text;
}

// Flushes standard output; false, after saying so on standard error, when it cannot be written.
bool flush_standard_output();

// True for a command line of exactly one argument, --help or --version (or the host's own help
// option). Any other command line is the tool's ordinary work.
bool asks_help_or_version(int argc, char** argv);
// For a request that asks_help_or_version accepted: the version rather than the usage.
bool asks_version(const char* request);

// The host's name in the banners, e.g. "Linux" or "Win32".
const char* platform_tag();

// Where the help sends the reader for the rest: the manual page PAGE where the tools have
// manual pages, the README that comes with the Windows programs, which have none.
std::string manual_reference(const char* page);

}  // namespace voxa
