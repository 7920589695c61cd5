// The Windows half of the runner: CreateProcessW with wide strings, scratch files for the
// standard streams, and the long form of paths.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "program_runner.h"

namespace voxa::testing {

// Runs a test program as a child process and collects its exit status and output, and makes, lists
// and removes the files that tests use. Names are UTF-8 in the tests and are widened here for the
// Windows calls, first asking for the length, then filling a string of that size. A run builds a
// command line and an environment block, hands the child scratch files as its standard streams,
// waits for it to end and only then reads them back. Scratch names come from one suffix generator
// and are claimed by exclusive creation.
std::wstring wide_path(const std::string& utf8) {
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

// Passing the size instead of -1 keeps a terminating NUL out of the count. The length is in bytes
// and may exceed the number of wide units: a single é takes two.
std::string utf8_text(const std::wstring& wide) {
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

// MAX_PATH is 260, so a drive path gets the prefix from 248 characters on, where Windows already
// refuses to make a directory. Relative and network paths stay as they are, since this prefix
// needs a full drive path.
std::filesystem::path fs_path(const std::string& utf8) {
    std::wstring wide = wide_path(utf8);
    if (wide.size() >= MAX_PATH - 12 && wide.size() > 2 && wide[1] == L':') {
        wide = L"\\\\?\\" + wide;
    }
    return std::filesystem::path(wide);
}

std::string console_form(const std::string& utf8) {
    // This is 0 when the process has no console; the system's OEM code page then stands in.
    UINT code_page = GetConsoleOutputCP();
    if (code_page == 0) {
        code_page = GetOEMCP();
    }
    const std::wstring wide = wide_path(utf8);
    const int size = static_cast<int>(wide.size());
    const int length = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), size,
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), size, text.data(), length,
                        nullptr, nullptr);
    return text;
}

// Gives owner, group and access list as one SDDL string, or nullopt when the descriptor cannot be
// read or converted.
std::optional<std::string> security_text(const std::string& path) {
    constexpr SECURITY_INFORMATION kParts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(fs_path(path).c_str(), SE_FILE_OBJECT, kParts, nullptr, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    LPWSTR text = nullptr;
    const bool converted = ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, kParts, &text, nullptr);
    // The text is an allocation of its own, so the descriptor can go before the result is checked,
    // and both ways out release it.
    LocalFree(descriptor);
    if (!converted) {
        return std::nullopt;
    }
    std::string sddl = utf8_text(text);
    LocalFree(text);
    return sddl;
}

namespace {

// The names in a directory given in the long form, without "." and "..".
std::vector<std::wstring> names_in(const std::wstring& dir) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(name);
        }
    } while (FindNextFileW(search, &found));
    // An open search holds the directory, which would keep remove_tree from removing it
    // afterwards.
    FindClose(search);
    return names;
}

// Everything under a path in the long form, then the path itself; read-only files too, which
// Windows will not delete as they are.
void remove_tree(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    // A junction or directory link is not entered, so the files it points to stay. Contents go
    // first because RemoveDirectoryW takes only an empty directory.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        for (const std::wstring& name : names_in(path)) {
            remove_tree(path + L"\\" + name);
        }
        RemoveDirectoryW(path.c_str());
    } else {
        DeleteFileW(path.c_str());
    }
}

}  // namespace

std::string temp_root() {
    char dir[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof dir, dir);
    // A value above MAX_PATH is the size that would have been needed, and dir then holds no path.
    if (length == 0 || length > MAX_PATH) {
        throw std::runtime_error("no temporary directory");
    }
    std::string root(dir, length);
    // Callers add their own backslash after the root.
    if (root.size() > 1 && root.back() == '\\') {
        root.pop_back();
    }
    return root;
}

namespace {

// Six letters that differ between calls and between test processes running side by side;
// uniqueness itself comes from creating the name exclusively.
std::string unique_suffix() {
    static std::uint64_t counter = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // The counter rises with each call, so two calls that read the same timer value still start
    // from different bits.
    std::uint64_t bits = (static_cast<std::uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15ull) ^
                         (static_cast<std::uint64_t>(GetCurrentProcessId()) << 20) ^ ++counter;
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        // Takes the lowest base-36 digit, then divides it away: bits of 37 would give "bbaaaa".
        // Six digits allow 36^6, about 2.18 billion, names.
        suffix += "abcdefghijklmnopqrstuvwxyz0123456789"[bits % 36];
        bits /= 36;
    }
    return suffix;
}

// A file for one of the child's standard streams: inherited by it, gone when the last handle is.
HANDLE scratch_stream() {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    const std::string root = temp_root();
    // CREATE_NEW fails on a name that exists, so a file of another process is never opened; the
    // next attempt draws a new suffix.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = root + "\\voxa-test-io-" + unique_suffix();
        HANDLE file =
            CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                        CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            return file;
        }
    }
    throw std::runtime_error("cannot make a file for a standard stream");
}

// The child's inherited handle shares its file position with this one, so after the run it has to
// go back to the start. At the end of the file ReadFile succeeds with zero bytes, which ends the
// loop.
std::string read_handle_to_end(HANDLE file) {
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    std::string text;
    char block[65536];
    DWORD got = 0;
    while (ReadFile(file, block, sizeof block, &got, nullptr) && got > 0) {
        text.append(block, got);
    }
    return text;
}

// Drops a CR only when an LF comes right after it: CR CR LF becomes CR LF, and a lone or final CR
// stays.
std::string with_lf_line_ends(const std::string& text) {
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            lf += text[i];
        }
    }
    return lf;
}

// The first word of a command line, or one of the others.
enum class Word { program_name, argument };

// As the C runtime splits a command line: backslashes are literal unless they come before a
// quote. The program name is split by simpler rules and only needs quotes around blanks.
std::string quoted_argument(const std::string& arg, Word word) {
    // An empty argument needs quotes too, or it would vanish and shift the ones after it.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        return arg;
    }
    if (word == Word::program_name) {
        return "\"" + arg + "\"";
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character shows what they mean. Before a quote
        // they are doubled and one more escapes the quote, so one backslash becomes three; before
        // anything else they go out unchanged.
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // Trailing backslashes come before the closing quote and are doubled, or the last would escape
    // it.
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

bool same_name(const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

// The caller's environment with the run's changes (UTF-8), as CreateProcessW takes it. Names are
// compared without case, as Windows does; "=C:" entries keep the current directories of the
// drives.
std::wstring environment_block(const ProgramRun& run) {
    // VOXA is removed by default, so the caller's own setting does not reach the child. It stands
    // first, so a VOXA in run.env comes later and wins.
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> changes = {
        {L"VOXA", std::nullopt}};
    for (const auto& [name, value] : run.env) {
        changes.emplace_back(wide_path(name),
                             value ? std::optional<std::wstring>(wide_path(*value)) : std::nullopt);
    }
    std::vector<std::wstring> entries;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring text = entry;
        // The search starts at 1 to step over the leading = of a drive entry: "=C:=C:\work" gives
        // the name "=C:", and "PATH=x" gives "PATH".
        const std::wstring name = text.substr(0, text.find(L'=', 1));
        bool changed = false;
        for (const auto& change : changes) {
            changed = changed || same_name(name, change.first);
        }
        if (!changed) {
            entries.push_back(text);
        }
    }
    FreeEnvironmentStringsW(strings);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // the last change of a name wins
        bool later = false;
        for (std::size_t j = i + 1; j < changes.size(); ++j) {
            later = later || same_name(changes[i].first, changes[j].first);
        }
        // A change without a value adds nothing, and the inherited entry was left out above, so
        // the child does not have the variable.
        if (!later && changes[i].second) {
            entries.push_back(changes[i].first + L"=" + *changes[i].second);
        }
    }
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    // An extra NUL closes the block: A=1 and B=2 become A=1, NUL, B=2, NUL, NUL.
    block += L'\0';
    return block;
}

}  // namespace

// Options this platform cannot honour are refused before anything is created, so a test cannot go
// on without the condition it asked for.
ProgramResult run_program(const ProgramRun& run) {
    if (run.as_user || run.file_size_limit || run.memory_limit || run.free_descriptors ||
        run.ignore_sigxfsz || run.file_creation_mask) {
        throw std::runtime_error("no other users or file size limits on Windows");
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in = INVALID_HANDLE_VALUE;
    if (run.no_input) {
        in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr);
    } else {
        in = scratch_stream();
        DWORD written = 0;
        if (!run.input.empty() &&
            (!WriteFile(in, run.input.data(), static_cast<DWORD>(run.input.size()), &written,
                        nullptr) ||
             written != run.input.size())) {
            throw std::runtime_error("cannot write the input");
        }
        // Writing left the shared position at the end, where the child would find no input.
        SetFilePointer(in, 0, nullptr, FILE_BEGIN);
    }
    HANDLE out = scratch_stream();
    HANDLE err = scratch_stream();

    // This word is only the name the child sees for itself; the file that is started comes from
    // the separate program path given to CreateProcessW.
    std::string command_line = quoted_argument(run.argv0.value_or(run.program), Word::program_name);
    for (const std::string& arg : run.args) {
        command_line += ' ' + quoted_argument(arg, Word::argument);
    }
    // wide strings, so that any name reaches the program as it is
    std::wstring environment = environment_block(run);
    const std::string program = native_path(run.program);
    std::wstring wide_command_line = wide_path(command_line);
    const std::wstring cwd = wide_path(run.cwd);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    // Under load Wine now and then fails a start with an internal error, before the program
    // runs at all: it is started again, which hides nothing.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        // CreateProcessW may write into the command line, so it gets a mutable buffer. TRUE lets
        // the child inherit the stream handles, and the flag says that the environment is wide.
        if (CreateProcessW(wide_path(program).c_str(), wide_command_line.data(), nullptr, nullptr,
                           TRUE, CREATE_UNICODE_ENVIRONMENT, environment.data(),
                           cwd.empty() ? nullptr : cwd.c_str(), &startup, &process)) {
            break;
        }
        const DWORD error = GetLastError();
        // An internal error on attempt 1 or 2 goes round again; on attempt 3, or with another
        // error, the run throws.
        if (error != ERROR_INTERNAL_ERROR || attempt == kAttempts) {
            throw std::runtime_error("cannot start " + program + ": error " +
                                     std::to_string(error));
        }
    }
    // The output goes to files, not pipes, so the child cannot block on a full pipe while this
    // waits. There is no time limit.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    ProgramResult result;
    // Codes above INT_MAX turn negative: 0xC0000005 becomes -1073741819.
    result.exit_status = static_cast<int>(code);
    result.out = with_lf_line_ends(read_handle_to_end(out));
    result.err = with_lf_line_ends(read_handle_to_end(err));
    // Closing the last handle deletes a scratch file, so the output has to be read before this.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    return result;
}

// Resolves against the current directory and turns slashes into backslashes; the file need not
// exist. On failure the path comes back unchanged.
std::string native_path(const std::string& path) {
    const std::wstring wide = wide_path(path);
    std::wstring full(32768, L'\0');
    DWORD length =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) {
        return path;
    }
    full.resize(length);
    return utf8_text(full);
}

ScratchDir::ScratchDir() {
    const std::string root = temp_root();
    // CreateDirectoryA fails on a name that is taken, so the directory belongs to this object and
    // the destructor may remove it whole.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const std::string candidate = root + "\\voxa-test-" + unique_suffix();
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            path_ = candidate;
        }
    }
    if (path_.empty()) {
        throw std::runtime_error("cannot make a scratch directory");
    }
}

ScratchDir::~ScratchDir() {
    // the long form reaches the deepest files of the long-path tests
    remove_tree(L"\\\\?\\" + wide_path(path_));
}

// Slashes in the name become backslashes, because the long form of a path takes a slash literally.
std::string ScratchDir::operator/(const std::string& name) const {
    std::string native = name;
    std::replace(native.begin(), native.end(), '/', kPathSeparator);
    return path_ + kPathSeparator + native;
}

// True for directories as well; a path whose attributes cannot be read counts as absent.
bool file_exists(const std::string& path) {
    return GetFileAttributesW(fs_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<uid_t> unprivileged_user() {
    return std::nullopt;
}

bool is_superuser() {
    return false;
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    std::wstring dir = wide_path(native_path(path));
    // The prefix switches off the handling of slashes and dots, so native_path has to come first.
    // Paths that already start with two backslashes stay as they are.
    if (dir.rfind(L"\\\\", 0) != 0) {
        dir = L"\\\\?\\" + dir;
    }
    for (const std::wstring& name : names_in(dir)) {
        names.push_back(utf8_text(name));
    }
    // The search order depends on the file system; sorting by UTF-8 bytes fixes it, with "B"
    // before "a".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace voxa::testing
