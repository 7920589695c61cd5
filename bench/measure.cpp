// Runs one command and prints what it cost, as "user sys wall max_rss_kib status":
//   voxa_bench_measure [--stdin FILE] [--stdout FILE] -- PROGRAM ARGS...
// The times are in seconds; the figures take in every process of the command that was waited
// for, so a shell pipeline counts whole.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

bool redirect(const char* path, int fd, int flags) {
    const int opened = open(path, flags, 0644);
    if (opened < 0 || dup2(opened, fd) < 0) {
        std::perror(path);
        return false;
    }
    close(opened);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* in = nullptr;
    const char* out = nullptr;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc) {
            break;
        }
        if (std::strcmp(argv[i], "--stdin") == 0) {
            in = argv[i + 1];
        } else if (std::strcmp(argv[i], "--stdout") == 0) {
            out = argv[i + 1];
        }
    }
    if (i + 1 >= argc) {
        std::fputs("usage: voxa_bench_measure [--stdin FILE] [--stdout FILE] -- PROGRAM ARGS...\n",
                   stderr);
        return 2;
    }
    char** command = argv + i + 1;
    timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    const pid_t child = fork();
    if (child == 0) {
        if ((in != nullptr && !redirect(in, 0, O_RDONLY)) ||
            (out != nullptr && !redirect(out, 1, O_WRONLY | O_CREAT | O_TRUNC))) {
            _exit(126);
        }
        execvp(command[0], command);
        std::perror(command[0]);
        _exit(127);
    }
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0) {
        std::perror("wait4");
        return 2;
    }
    timespec ended;
    clock_gettime(CLOCK_MONOTONIC, &ended);
    const double wall = static_cast<double>(ended.tv_sec - started.tv_sec) +
                        static_cast<double>(ended.tv_nsec - started.tv_nsec) / 1e9;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%.6f %.6f %.6f %ld %d\n", seconds(usage.ru_utime), seconds(usage.ru_stime), wall,
                usage.ru_maxrss, code);
    return 0;
}
