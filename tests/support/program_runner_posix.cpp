// The POSIX half of the runner: fork and exec, under the emulator where the programs need one.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "child_process.h"
#include "program_emulator.h"
#include "program_runner.h"

namespace voxa::testing {

std::string temp_root() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

namespace {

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
    if (run.file_creation_mask) {
        umask(static_cast<mode_t>(*run.file_creation_mask));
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

// The environment is built and the input written before the fork, as ChildProgram does: a
// child of a process with threads may make only plain system calls until it execs.
ProgramResult run_program(const ProgramRun& run) {
    return ChildProgram(run).wait().result;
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
    return path_ + kPathSeparator + name;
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

std::filesystem::path fs_path(const std::string& path) {
    return path;
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string host_program_path(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

}  // namespace voxa::testing
