// Runs a built program as a user would: its own process, given stdin, captured stdout and stderr,
// exit status, in a scratch directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
// Windows has no user ids; ProgramRun::as_user stays unset there.
using uid_t = unsigned int;
#endif

namespace voxa::testing {

// What the programs print differs by host in these: the separator before a letter file's name
// (the tests' own kPathSeparator, not the programs') and the suffix of the program names in the
// install help.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr const char* kExeSuffix = ".exe";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kExeSuffix = "";
#endif

// The last line of a program's --help: its manual page, or on Windows, which has none, the
// README that comes with the programs.
inline std::string see_manual(const std::string& page) {
#ifdef _WIN32
    static_cast<void>(page);
    return "Voir: README.md\n";
#else
    return "Voir: man " + page + "\n";
#endif
}

struct ProgramRun {
    std::string program;               // the file to execute
    std::optional<std::string> argv0;  // the invocation name it sees; the program path if unset
    std::vector<std::string> args;     // after argv[0]
    std::string input;                 // standard input; closed after it
    bool no_input = false;             // standard input at end from the start (/dev/null)
    std::string cwd;                   // working directory; the caller's if empty
    // Environment changes on top of the caller's: a value sets, nullopt unsets. VOXA is unset
    // unless given here, so a developer's own setting never leaks into a test.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // POSIX only; a run that asks for them on Windows throws.
    std::optional<uid_t> as_user;              // run as this user (needs root)
    std::optional<long long> file_size_limit;  // RLIMIT_FSIZE in bytes
    std::optional<long long> memory_limit;     // RLIMIT_AS in bytes
    // RLIMIT_NOFILE set so that this many descriptors are left free to the program
    std::optional<int> free_descriptors;
    std::optional<unsigned> file_creation_mask;  // the umask; the caller's if unset
    bool ignore_sigxfsz = false;  // so a write past the limit fails instead of killing
    // A tool of the machine the tests run on (mkfs, mount): never started under the emulator.
    bool host_program = false;
};

struct ProgramResult {
    int exit_status = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

// On Windows the programs' console text ends its lines with CR LF; it is handed back with LF.
//
// On POSIX hosts VOXA_TEST_EMULATOR, when set, is a command of blank-separated words that runs
// each program instead of the host, given "-0 ARGV0 PROGRAM ARGS..." as qemu-user takes them:
// VOXA_TEST_EMULATOR="qemu-x86_64 -cpu max,-abm" runs the tests on a processor without LZCNT.
ProgramResult run_program(const ProgramRun& run);

#ifndef _WIN32
// What to exec for a run: the file and the argument words, argv[0] first as the program must
// see it. A cross build's programs start under the emulator the tests run under (qemu-user), and
// otherwise under VOXA_TEST_EMULATOR when it is set; the emulator is told that argv[0].
struct ExecCommand {
    std::string file;
    std::vector<std::string> argv;
};
ExecCommand exec_command(const ProgramRun& run);
// True when the programs run under such an emulator.
bool programs_emulated();
// Forks, runs `in_child` in the child (plain system calls only) and execs the command, with
// `envp` or the caller's environment. Under the emulator a forked child now and then hangs before
// it gets to the exec (a deadlock of qemu-user's own): such a child is killed and the start tried
// anew, which hides nothing, since the program has not run yet. Returns the child's pid.
pid_t start_program(const ExecCommand& command, char* const* envp,
                    const std::function<void()>& in_child);

// For a forked child before it execs, plain system calls only: the run's working directory and
// file-size limit, then its user. Each ends the child (status 126, 125) when it cannot be had.
void enter_run_directory_and_limits(const ProgramRun& run);
void become_run_user(const ProgramRun& run);

// Where a program of the machine (mkfs.ext4, losetup) is installed, searched in the system's
// directories; "" when it is not there.
std::string host_program_path(const std::string& name);
#endif

// A command's words as one line, for its messages.
std::string joined(const std::vector<std::string>& words);

// The host's own form of a path: on Windows absolute with backslashes, as a user starting the
// program from the console gives it (Z:\tmp\x\HEADMARK.EXE under Wine); elsewhere as it is.
std::string native_path(const std::string& path);

// The help a dictionary tool prints after naming a letter file it cannot read; `program` is
// the tool's name without the host's program suffix.
std::string install_help(const std::string& program);

// The system's temporary directory: TMPDIR (else /tmp) on POSIX hosts, GetTempPath on Windows.
std::string temp_root();

// A fresh directory under the system's temporary directory, removed with all it holds.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    // `name` may hold '/', which becomes the host's separator.
    std::string operator/(const std::string& name) const;

  private:
    std::string path_;
};

// A path as the C++ library takes it: on Windows from UTF-8, in the long form where it is long.
std::filesystem::path fs_path(const std::string& path);
#ifdef _WIN32
std::wstring wide_path(const std::string& utf8);
std::string utf8_text(const std::wstring& wide);
// What a program shows of a UTF-8 name in the console's code page.
std::string console_form(const std::string& utf8);
// The owner, group and access rules of a file, in SDDL.
std::optional<std::string> security_text(const std::string& path);
#endif

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);
// An unprivileged user for tests of access rights when we run as root; nullopt otherwise, and
// always on Windows, where the read-only attribute binds administrators too.
std::optional<uid_t> unprivileged_user();
bool is_superuser();

}  // namespace voxa::testing
