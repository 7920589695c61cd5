#include "program_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "program_emulator.h"
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace voxa::testing {

#ifdef _WIN32

std::wstring wide_path(const std::string& utf8) {
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string utf8_text(const std::wstring& wide) {
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

std::filesystem::path fs_path(const std::string& utf8) {
    std::wstring wide = wide_path(utf8);
    if (wide.size() >= MAX_PATH - 12 && wide.size() > 2 && wide[1] == L':') {
        wide = L"\\\\?\\" + wide;
    }
    return std::filesystem::path(wide);
}

std::string console_form(const std::string& utf8) {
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

std::string temp_root() {
    char dir[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof dir, dir);
    if (length == 0 || length > MAX_PATH) {
        throw std::runtime_error("no temporary directory");
    }
    std::string root(dir, length);
    if (root.size() > 1 && root.back() == '\\') {
        root.pop_back();
    }
    return root;
}

// Six letters that differ between calls and between test processes running side by side;
// uniqueness itself comes from creating the name exclusively.
std::string unique_suffix() {
    static std::uint64_t counter = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::uint64_t bits = (static_cast<std::uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15ull) ^
                         (static_cast<std::uint64_t>(GetCurrentProcessId()) << 20) ^ ++counter;
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        suffix += "abcdefghijklmnopqrstuvwxyz0123456789"[bits % 36];
        bits /= 36;
    }
    return suffix;
}

// A file for one of the child's standard streams: inherited by it, gone when the last handle is.
HANDLE scratch_stream() {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    const std::string root = temp_root();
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

std::string with_lf_line_ends(const std::string& text) {
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            lf += text[i];
        }
    }
    return lf;
}

// As the C runtime splits a command line: backslashes are literal unless they come before a
// quote. The program name is split by simpler rules and only needs quotes around blanks.
std::string quoted_argument(const std::string& arg, bool program_name) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        return arg;
    }
    if (program_name) {
        return "\"" + arg + "\"";
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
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
        if (!later && changes[i].second) {
            entries.push_back(changes[i].first + L"=" + *changes[i].second);
        }
    }
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

}  // namespace

ProgramResult run_program(const ProgramRun& run) {
    if (run.as_user || run.file_size_limit || run.memory_limit || run.free_descriptors ||
        run.ignore_sigxfsz) {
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
        SetFilePointer(in, 0, nullptr, FILE_BEGIN);
    }
    HANDLE out = scratch_stream();
    HANDLE err = scratch_stream();

    std::string command_line = quoted_argument(run.argv0.value_or(run.program), true);
    for (const std::string& arg : run.args) {
        command_line += ' ' + quoted_argument(arg, false);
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
        if (CreateProcessW(wide_path(program).c_str(), wide_command_line.data(), nullptr, nullptr,
                           TRUE, CREATE_UNICODE_ENVIRONMENT, environment.data(),
                           cwd.empty() ? nullptr : cwd.c_str(), &startup, &process)) {
            break;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == kAttempts) {
            throw std::runtime_error("cannot start " + program + ": error " +
                                     std::to_string(error));
        }
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    ProgramResult result;
    result.exit_status = static_cast<int>(code);
    result.out = with_lf_line_ends(read_handle_to_end(out));
    result.err = with_lf_line_ends(read_handle_to_end(err));
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    return result;
}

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

std::string ScratchDir::operator/(const std::string& name) const {
    std::string native = name;
    std::replace(native.begin(), native.end(), '/', kSep);
    return path_ + kSep + native;
}

bool file_exists(const std::string& path) {
    return GetFileAttributesW(fs_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<uid_t> unprivileged_user() {
    return std::nullopt;
}

bool is_superuser() {
    return false;
}

#else  // POSIX

namespace {

std::string temp_root() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Output goes to files rather than pipes: no deadlock however much a program prints.
std::string read_fd_to_end(int fd) {
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char block[65536];
    ssize_t got;
    while ((got = read(fd, block, sizeof block)) > 0) {
        text.append(block, static_cast<std::size_t>(got));
    }
    return text;
}

// The words of VOXA_TEST_EMULATOR, none when it is unset or empty.
std::vector<std::string> emulator_command() {
    std::vector<std::string> words;
    const char* value = std::getenv("VOXA_TEST_EMULATOR");
    std::istringstream command(value != nullptr ? value : "");
    for (std::string word; command >> word;) {
        words.push_back(word);
    }
    return words;
}

int anonymous_file() {
    char name[] = "/tmp/voxa-test-io-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    unlink(name);
    return fd;
}

// The cross build's emulator, or else the one VOXA_TEST_EMULATOR names.
const std::vector<std::string>& emulator_words() {
    static const std::vector<std::string> words = [] {
        const std::vector<std::string> built = VOXA_PROGRAM_EMULATOR;
        return built.empty() ? emulator_command() : built;
    }();
    return words;
}

}  // namespace

ExecCommand exec_command(const ProgramRun& run) {
    ExecCommand command;
    const std::string argv0 = run.argv0.value_or(run.program);
    const std::vector<std::string>& emulator = emulator_words();
    if (emulator.empty() || run.host_program) {
        command.file = run.program;
        command.argv.push_back(argv0);
    } else {
        command.file = emulator[0];
        command.argv = emulator;
        command.argv.insert(command.argv.end(), {"-0", argv0, run.program});
    }
    command.argv.insert(command.argv.end(), run.args.begin(), run.args.end());
    return command;
}

bool programs_emulated() {
    return !emulator_words().empty();
}

pid_t start_program(const ExecCommand& command, char* const* envp,
                    const std::function<void()>& in_child) {
    std::vector<std::string> words = command.argv;
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // Long enough for any start on a loaded machine; a hung child waits for ever.
    constexpr int kExecWaitMs = 20000;
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        // closed by the exec (or by the child's end): the start is through
        int started[2];
        if (pipe2(started, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const pid_t child = fork();
        if (child < 0) {
            throw std::runtime_error("fork failed");
        }
        if (child == 0) {
            in_child();
            // an emulator may be named without its directory
            execvpe(command.file.c_str(), argv.data(), envp != nullptr ? envp : environ);
            _exit(127);
        }
        close(started[1]);
        pollfd through = {started[0], POLLIN, 0};
        int ready = 1;
        if (programs_emulated()) {
            while ((ready = poll(&through, 1, kExecWaitMs)) < 0 && errno == EINTR) {
            }
        }
        close(started[0]);
        if (ready != 0 || attempt == kAttempts) {
            return child;
        }
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void enter_run_directory_and_limits(const ProgramRun& run) {
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) {
        _exit(126);
    }
    if (run.file_size_limit) {
        struct rlimit limit = {static_cast<rlim_t>(*run.file_size_limit),
                               static_cast<rlim_t>(*run.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (run.memory_limit) {
        struct rlimit limit = {static_cast<rlim_t>(*run.memory_limit),
                               static_cast<rlim_t>(*run.memory_limit)};
        setrlimit(RLIMIT_AS, &limit);
    }
    if (run.free_descriptors) {
        // what stays open across the exec keeps its number; the rest is free for the program
        int free = 0;
        int limit = 0;
        while (free < *run.free_descriptors) {
            const int flags = fcntl(limit, F_GETFD);
            if (flags < 0 || (flags & FD_CLOEXEC) != 0) {
                ++free;
            }
            ++limit;
        }
        struct rlimit descriptors = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        setrlimit(RLIMIT_NOFILE, &descriptors);
    }
}

void become_run_user(const ProgramRun& run) {
    if (run.as_user) {
        if (setgroups(0, nullptr) != 0 || setgid(*run.as_user) != 0 || setuid(*run.as_user) != 0) {
            _exit(125);
        }
    }
}

ProgramResult run_program(const ProgramRun& run) {
    int in_fd = anonymous_file();
    if (!run.no_input) {
        if (write(in_fd, run.input.data(), run.input.size()) !=
            static_cast<ssize_t>(run.input.size())) {
            throw std::runtime_error("cannot write the input");
        }
        lseek(in_fd, 0, SEEK_SET);
    }
    int out_fd = anonymous_file();
    int err_fd = anonymous_file();

    const pid_t child = start_program(exec_command(run), nullptr, [&] {
        if (run.no_input) {
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
        } else {
            dup2(in_fd, 0);
        }
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        unsetenv("VOXA");
        for (const auto& [name, value] : run.env) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        enter_run_directory_and_limits(run);
        signal(SIGXFSZ, run.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
        become_run_user(run);
    });
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ProgramResult result;
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = read_fd_to_end(out_fd);
    result.err = read_fd_to_end(err_fd);
    close(in_fd);
    close(out_fd);
    close(err_fd);
    return result;
}

ScratchDir::ScratchDir() {
    std::string pattern = temp_root() + "/voxa-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
    // an unprivileged test user must be able to work in it
    chmod(path_.c_str(), 0777);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // tests make directories read-only; give the rights back so everything can go
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            chmod(it->path().c_str(), 0777);
        }
    }
    chmod(path_.c_str(), 0777);
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::operator/(const std::string& name) const {
    return path_ + kSep + name;
}

std::string native_path(const std::string& path) {
    return path;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::optional<uid_t> unprivileged_user() {
    if (geteuid() != 0) {
        return std::nullopt;
    }
    if (const passwd* user = getpwnam("nobody")) {
        return user->pw_uid;
    }
    return 65534;
}

bool is_superuser() {
    return geteuid() == 0;
}

#endif

#ifndef _WIN32
std::filesystem::path fs_path(const std::string& path) {
    return path;
}
#endif

std::string read_file(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
#ifdef _WIN32
    std::wstring dir = wide_path(native_path(path));
    if (dir.rfind(L"\\\\", 0) != 0) {
        dir = L"\\\\?\\" + dir;
    }
    for (const std::wstring& name : names_in(dir)) {
        names.push_back(utf8_text(name));
    }
#else
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
#endif
    std::sort(names.begin(), names.end());
    return names;
}

std::string install_help(const std::string& program) {
    return "\nLe dictionnaire doit etre installe par defaut dans l'un des\n"
           "repertoires suivants:\n\n"
           "    - Dans un repertoire precise par la variable\n"
           "      d'environnement nommee VOXA,\n\n"
           "    - Un sous-repertoire  'lexique' a l'endroit\n"
           "      ou se trouve le programme '" +
           program + kExeSuffix +
           "',\n\n"
           "    - Dans le repertoire /usr/local/lib/voxa par\n"
           "      compatibilite avec la version normale UN*X,\n\n"
           "    - Dans le repertoire courant.\n\n";
}

}  // namespace voxa::testing
