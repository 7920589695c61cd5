#include "program_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace voxa::testing {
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

int anonymous_file() {
    char name[] = "/tmp/voxa-test-io-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    unlink(name);
    return fd;
}

}  // namespace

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

    std::vector<std::string> words;
    words.push_back(run.argv0.value_or(run.program));
    words.insert(words.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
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
        if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) {
            _exit(126);
        }
        if (run.file_size_limit) {
            struct rlimit limit = {static_cast<rlim_t>(*run.file_size_limit),
                                   static_cast<rlim_t>(*run.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        signal(SIGXFSZ, run.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
        if (run.as_user) {
            if (setgroups(0, nullptr) != 0 || setgid(*run.as_user) != 0 ||
                setuid(*run.as_user) != 0) {
                _exit(125);
            }
        }
        execv(run.program.c_str(), argv.data());
        _exit(127);
    }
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

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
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

std::optional<uid_t> unprivileged_user() {
    if (geteuid() != 0) {
        return std::nullopt;
    }
    if (const passwd* user = getpwnam("nobody")) {
        return user->pw_uid;
    }
    return 65534;
}

}  // namespace voxa::testing
