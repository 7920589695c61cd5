// The Windows host's part of platform.h, and the conversions between the programs' UTF-8 and the
// host's wide strings that safefile/host_win32.cpp also uses (wide_text.h).
#include <windows.h>

#include <shellapi.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/failure_cause.h"
#include "platform/platform.h"
#include "platform/wide_text.h"

namespace voxa {
namespace {

bool starts_with(const std::wstring& text, const wchar_t* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::wstring wide_from_utf8(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string multibyte_from_wide(const std::wstring& wide, UINT code_page) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    // a character the code page cannot show becomes '?', never a look-alike letter
    const DWORD flags = code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const int length =
        WideCharToMultiByte(code_page, flags, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(code_page, flags, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

std::string utf8_from_wide(const std::wstring& wide) {
    return multibyte_from_wide(wide, CP_UTF8);
}

// The form every call takes: absolute, and \\?\C:\... or \\?\UNC\server\share\... from the
// length where the plain form stops working (248 for a directory, 260 for a file), which also
// leaves ".." and "/" to GetFullPathNameW, since the long form takes names as they are. Short
// paths stay as given: "NUL" must still name the device.
std::wstring host_path(const std::string& path) {
    constexpr std::size_t kLongFrom = MAX_PATH - 12;
    const std::wstring wide = wide_from_utf8(path);
    if (starts_with(wide, L"\\\\?\\") || starts_with(wide, L"\\\\.\\")) {
        return wide;
    }
    DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        return wide;
    }
    std::wstring full(length, L'\0');
    length = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
    if (length == 0 || length >= full.size()) {
        return wide;
    }
    full.resize(length);
    if (full.size() < kLongFrom) {
        return wide;
    }
    if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\")) {
        return full;
    }
    if (starts_with(full, L"\\\\")) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

bool path_exists(const std::string& path) {
    return GetFileAttributesW(host_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string running_program_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return "";
        }
        if (length < path.size()) {
            path.resize(length);
            return utf8_from_wide(path);
        }
        if (path.size() >= 32768) {
            return "";
        }
        path.resize(path.size() * 2);
    }
}

std::vector<std::string> utf8_arguments() {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr) {
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(utf8_from_wide(words[i]));
    }
    LocalFree(words);
    return arguments;
}

std::optional<std::string> environment_value(const char* name) {
    const std::wstring wide_name = wide_from_utf8(name);
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                     static_cast<DWORD>(value.size()));
        if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return std::nullopt;
        }
        if (length < value.size()) {
            value.resize(length);  // 0 for a variable set empty
            return utf8_from_wide(value);
        }
        value.resize(length);  // the room it needs, its end included
    }
}

std::string console_text(const std::string& text) {
    // with its output in a file or a pipe, the console it was started from still shows it
    UINT code_page = GetConsoleOutputCP();
    if (code_page == 0) {
        code_page = GetOEMCP();
    }
    const std::string shown = with_controls_shown(text);
    return code_page == CP_UTF8 ? shown : multibyte_from_wide(wide_from_utf8(shown), code_page);
}

// The C runtime's errno, not the system's error codes.
FailureCause stream_failure_cause(int error) {
    static constexpr ErrorCause kRuntimeErrorCauses[] = {
        {ENOSPC, FailureCause::no_space_left},
        {EIO, FailureCause::input_output_error},
        {EACCES, FailureCause::permission_denied},
        {ENOMEM, FailureCause::out_of_memory},
    };
    return cause_in(kRuntimeErrorCauses, error);
}

}  // namespace voxa
