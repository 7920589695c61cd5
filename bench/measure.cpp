// Runs one command and prints what it cost, as
// "user sys wall max_rss_kib status warm_gib_s touch_gib_s":
//   voxa_bench_measure [--warm MIB] [--stdin FILE] [--stdout FILE] -- PROGRAM ARGS...
// The times are in seconds; the figures take in every process of the command that was waited
// for, so a shell pipeline counts whole.
//
// --warm touches MIB of fresh memory and frees it just before the command starts. A virtual
// machine whose host takes back the memory its guest frees pays a host fault for every page it
// is given afresh, the page cache's pages too: a buffered writer then runs several times slower
// than on a machine whose free memory is still backed, and the host takes it back within seconds.
// warm_gib_s is the rate of that touching, how warm the machine was before; touch_gib_s the rate
// at which a last 64 MiB of fresh memory could be touched right before the command started:
// about 10 GiB/s on a warm machine, 1 on a cold one (both 0 without --warm).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = 2 * kMiB;
constexpr std::size_t kProbeSize = 64 * kMiB;

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Touches `size` bytes of fresh memory, one write a page, in huge pages where the kernel gives
// them (a fault per 2 MiB, not per 4 KiB: the host's faults are then most of the cost), frees it
// and returns the seconds the touching took, or a negative value when no memory was had.
double touch_fresh_memory(std::size_t size) {
    const std::size_t mapped = size + kHugePage;
    void* area = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        return -1;
    }
    const auto start = (reinterpret_cast<std::uintptr_t>(area) + kHugePage - 1) & ~(kHugePage - 1);
    auto* bytes = reinterpret_cast<volatile char*>(start);
    madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
    const double begun = now();
    for (std::size_t at = 0; at < size; at += kPage) {
        bytes[at] = 1;
    }
    const double took = now() - begun;
    munmap(area, mapped);
    return took;
}

double gib_per_second(std::size_t size, double took) {
    return took > 0 ? static_cast<double>(size) / static_cast<double>(1024 * kMiB) / took : 0;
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
    std::size_t warm_mib = 0;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc) {
            break;
        }
        if (std::strcmp(argv[i], "--stdin") == 0) {
            in = argv[i + 1];
        } else if (std::strcmp(argv[i], "--stdout") == 0) {
            out = argv[i + 1];
        } else if (std::strcmp(argv[i], "--warm") == 0) {
            warm_mib = std::strtoull(argv[i + 1], nullptr, 10);
        }
    }
    if (i + 1 >= argc) {
        std::fputs(
            "usage: voxa_bench_measure [--warm MIB] [--stdin FILE] [--stdout FILE] -- PROGRAM "
            "ARGS...\n",
            stderr);
        return 2;
    }
    char** command = argv + i + 1;
    double warm_rate = 0;
    double touch_rate = 0;
    if (warm_mib > 0) {
        // freed before the fork: the child's peak memory must not count it
        warm_rate = gib_per_second(warm_mib * kMiB, touch_fresh_memory(warm_mib * kMiB));
        touch_rate = gib_per_second(kProbeSize, touch_fresh_memory(kProbeSize));
    }
    const double started = now();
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
    const double wall = now() - started;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%.6f %.6f %.6f %ld %d %.2f %.2f\n", seconds(usage.ru_utime),
                seconds(usage.ru_stime), wall, usage.ru_maxrss, code, warm_rate, touch_rate);
    return 0;
}
